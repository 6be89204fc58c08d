/*
 * Checks `read_wav` against WAV bytes built by hand and against files that sox writes. The
 * builders nest: `pcm16` and `fmt_body` make chunk bodies, `chunk` puts an id and a size in front
 * of them, and `riff` wraps the result in the file header. Hand-made files pin down odd layouts
 * and exact error texts, the sox files cover real formats and rates, and the last test cuts a real
 * file at each possible length. The latter two need sox.
 */
#include "speech/wav.hpp"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "speech/audio.hpp"
#include "speech/tests/support.hpp"

namespace speech {
namespace {

// Low byte first, as WAV stores its numbers: 16000 is 0x3E80 and becomes 80 3E.
std::string le16(std::uint16_t v) {
  return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
}
std::string le32(std::uint32_t v) { return le16(static_cast<std::uint16_t>(v & 0xFFFF)) + le16(static_cast<std::uint16_t>(v >> 16)); }

// Writes `size_field` as given, even when it disagrees with the body, and adds no pad byte. Tests
// use it for chunks that claim more than they hold.
std::string chunk(std::string_view id, std::string_view body, std::uint32_t size_field) {
  std::string out(id);
  out += le32(size_field);
  out += body;
  return out;
}
// The well-formed variant. An odd body gets a pad byte that the size does not count: "abc" is
// stored as four bytes with a size of 3.
std::string chunk(std::string_view id, std::string_view body) {
  std::string out = chunk(id, body, static_cast<std::uint32_t>(body.size()));
  if (body.size() % 2 == 1) out += '\0';
  return out;
}

// The plain body is 16 bytes long. `extra` must be 0 or at least 2, because its first two bytes
// hold the length of the rest: 24 gives a 40-byte body whose extension length is 22.
std::string fmt_body(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate,
                     std::uint16_t bits, std::size_t extra = 0) {
  std::string b = le16(tag) + le16(channels) + le32(rate) + le32(rate * channels * bits / 8) +
                  le16(static_cast<std::uint16_t>(channels * bits / 8)) + le16(bits);
  if (extra > 0) b += le16(static_cast<std::uint16_t>(extra - 2)) + std::string(extra - 2, '\x11');
  return b;
}

std::string pcm16(std::initializer_list<std::int16_t> samples) {
  std::string out;
  // The cast keeps the two's complement bits, so -32768 is written as 00 80.
  for (const auto s : samples) out += le16(static_cast<std::uint16_t>(s));
  return out;
}

// The size covers the form name and the chunks, but not the 8 bytes before them.
std::string riff(std::string_view chunks) { return "RIFF" + le32(static_cast<std::uint32_t>(4 + chunks.size())) + "WAVE" + std::string(chunks); }

struct Case {
  const char* name;
  std::string bytes;
  std::string error;                 // empty: accepted
  std::vector<float> samples = {};   // when accepted
};

TEST(ReadWav, HandMadeFilesGiveTheirAnswer) {
  const std::string mono16 = fmt_body(1, 1, 16000, 16);
  // Samples are expected as the integer divided by 32768, so 16384 gives 0.5. The stereo case
  // averages 16384 and 0 to 0.25 and drops the lone 8192, which has no partner. The format is
  // judged when the data chunk is reached, by the latest complete fmt chunk: a 24-bit one may come
  // first if a 16-bit one follows, while data with no usable fmt chunk before it reports 0/0. A
  // chunk size of 0xFFFFFFFF carries the walk past the end, so the data chunk behind it is not
  // found.
  const std::vector<Case> cases = {
      {"eleven bytes", "RIFF\x04\0\0\0WAV", "not a RIFF/WAVE file"},
      {"empty", "", "not a RIFF/WAVE file"},
      {"wrong form", "RIFF\x04\0\0\0AVI " + chunk("data", pcm16({1})), "not a RIFF/WAVE file"},
      {"wrong magic", "RIFX\x04\0\0\0WAVE" + chunk("data", pcm16({1})), "not a RIFF/WAVE file"},
      {"header only", riff(""), "no data chunk"},
      {"header and half a chunk header", riff("fmt \x10\0"), "no data chunk"},
      {"fmt only", riff(chunk("fmt ", mono16)), "no data chunk"},
      {"data before fmt", riff(chunk("data", pcm16({1, 2})) + chunk("fmt ", mono16)),
       "unsupported WAV format 0/0 bit"},
      {"plain pcm16", riff(chunk("fmt ", mono16) + chunk("data", pcm16({0, 16384, -32768, 32767}))), "",
       {0.0f, 0.5f, -1.0f, 32767.0f / 32768.0f}},
      {"40-byte fmt chunk", riff(chunk("fmt ", fmt_body(1, 1, 16000, 16, 24)) + chunk("data", pcm16({8192}))), "",
       {0.25f}},
      {"odd LIST chunk and its pad byte", riff(chunk("fmt ", mono16) + chunk("LIST", "abc") + chunk("data", pcm16({-16384}))),
       "", {-0.5f}},
      {"short fmt chunk is skipped", riff(chunk("fmt ", mono16.substr(0, 14)) + chunk("data", pcm16({1}))),
       "unsupported WAV format 0/0 bit"},
      {"later fmt chunk wins", riff(chunk("fmt ", fmt_body(1, 1, 16000, 24)) + chunk("fmt ", mono16) + chunk("data", pcm16({16384}))),
       "", {0.5f}},
      {"data size beyond the file", riff(chunk("fmt ", mono16) + chunk("data", pcm16({16384, 8192}), 1000)), "",
       {0.5f, 0.25f}},
      {"odd data length loses the half sample", riff(chunk("fmt ", mono16) + chunk("data", pcm16({16384}) + "\x01", 3)), "",
       {0.5f}},
      {"stereo with an incomplete frame", riff(chunk("fmt ", fmt_body(1, 2, 16000, 16)) + chunk("data", pcm16({16384, 0, 8192}))), "",
       {0.25f}},
      {"zero channels count as one", riff(chunk("fmt ", fmt_body(1, 0, 16000, 16)) + chunk("data", pcm16({16384, 8192}))), "",
       {0.5f, 0.25f}},
      {"empty data chunk", riff(chunk("fmt ", mono16) + chunk("data", "")), "", {}},
      {"format reported before rate", riff(chunk("fmt ", fmt_body(1, 1, 4000, 8)) + chunk("data", "ab")),
       "unsupported WAV format 1/8 bit"},
      {"16-bit float", riff(chunk("fmt ", fmt_body(3, 1, 16000, 16)) + chunk("data", "ab")),
       "unsupported WAV format 3/16 bit"},
      {"rate 0", riff(chunk("fmt ", fmt_body(1, 1, 0, 16)) + chunk("data", pcm16({1}))),
       "unsupported sample rate 0 Hz"},
      {"chunk size near 4 GiB before data", riff(chunk("fmt ", mono16) + chunk("JUNK", "", 0xFFFFFFFF) + chunk("data", pcm16({1}))),
       "no data chunk"},
  };
  for (const auto& c : cases) {
    const auto result = read_wav(c.bytes);
    if (c.error.empty()) {
      ASSERT_TRUE(result.ok()) << c.name << ": " << result.error();
      // Exact equality works because the expected values are all fractions that a float holds
      // without rounding.
      EXPECT_EQ(result.value().samples, c.samples) << c.name;
      // Each accepted case must therefore be built with a rate of 16000.
      EXPECT_EQ(result.value().sample_rate, 16000u) << c.name;
    } else {
      ASSERT_FALSE(result.ok()) << c.name;
      EXPECT_EQ(result.error(), c.error) << c.name;
    }
  }
}

TEST(ReadWav, FloatSamplesAreTakenUnchanged) {
  // 1.5 and -2.25 lie outside the usual range and must not be clamped, nor may the tiny value
  // become zero.
  const std::vector<float> values = {0.0f, 1.5f, -2.25f, 1e-30f};
  std::string data(values.size() * 4, '\0');
  std::memcpy(data.data(), values.data(), data.size());
  // The two extra bytes are less than a sample and must be dropped.
  const auto result = read_wav(riff(chunk("fmt ", fmt_body(3, 1, 44100, 32)) + chunk("data", data + "xy")));
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value().samples, values);
  EXPECT_EQ(result.value().sample_rate, 44100u);
}

// Files as sox writes them, in the formats and rates an upload may come in.
TEST(ReadWav, FilesWrittenBySox) {
  struct SoxCase {
    const char* options;  // sox output options
    std::uint32_t rate;
    unsigned channels;
    std::string error;
  };
  // 8000 and 192000 Hz are accepted and their neighbours 7999 and 192001 refused, so both limits
  // are inclusive. Format 65534 is the extensible header, which sox writes for more than 16 bits
  // or more than two channels; `-t wavpcm` makes it write plain format 1 instead. The 8-bit file
  // at 1000 Hz breaks both rules and must report the format.
  const std::vector<SoxCase> cases = {
      {"-b 16 -e signed-integer", 16000, 1, ""},
      {"-b 16 -e signed-integer", 8000, 1, ""},
      {"-b 16 -e signed-integer", 7999, 1, "unsupported sample rate 7999 Hz"},
      {"-b 16 -e signed-integer", 44100, 2, ""},
      {"-b 16 -e signed-integer", 192001, 1, "unsupported sample rate 192001 Hz"},
      {"-b 32 -e floating-point", 192000, 1, ""},
      {"-b 32 -e floating-point", 48000, 2, ""},
      {"-b 32 -e floating-point", 192001, 1, "unsupported sample rate 192001 Hz"},
      {"-b 32 -e floating-point", 7999, 2, "unsupported sample rate 7999 Hz"},
      {"-b 8 -e unsigned-integer", 16000, 1, "unsupported WAV format 1/8 bit"},
      {"-t wavpcm -b 24 -e signed-integer", 16000, 1, "unsupported WAV format 1/24 bit"},
      {"-t wavpcm -b 32 -e signed-integer", 16000, 1, "unsupported WAV format 1/32 bit"},
      {"-b 24 -e signed-integer", 16000, 1, "unsupported WAV format 65534/24 bit"},
      {"-b 32 -e signed-integer", 16000, 1, "unsupported WAV format 65534/32 bit"},
      {"-b 16 -e signed-integer", 16000, 3, "unsupported WAV format 65534/16 bit"},
      {"-b 8 -e unsigned-integer", 1000, 1, "unsupported WAV format 1/8 bit"},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    const auto path = dir / "tone.wav";
    const std::string options = c.options;
    // Cases that name their own file type must not get a second one.
    const std::string type = options.find("-t ") == std::string::npos ? "-t wav " : "";
    ASSERT_TRUE(testing::run(fmt::format("sox -n -r {} -c {} {}{} {} synth 0.25 sine 440 2>/dev/null", c.rate,
                                         c.channels, type, options, testing::quote(path.string()))));
    const auto result = read_wav(testing::read_file(path));
    const std::string label = fmt::format("{} {} Hz {} ch", c.options, c.rate, c.channels);
    if (!c.error.empty()) {
      ASSERT_FALSE(result.ok()) << label;
      EXPECT_EQ(result.error(), c.error) << label;
      continue;
    }
    ASSERT_TRUE(result.ok()) << label << ": " << result.error();
    EXPECT_EQ(result.value().sample_rate, c.rate) << label;
    // sox's own float reading of the same file, down-mixed, is the reference.
    const auto reference = downmix(testing::sox_float_samples(path), c.channels);
    ASSERT_EQ(result.value().samples.size(), reference.size()) << label;
    // A quarter of a second of sound. Without this check, two empty readings would agree and pass;
    // the accepted rates all divide by 4.
    ASSERT_EQ(reference.size(), static_cast<std::size_t>(c.rate / 4)) << label;
    for (std::size_t i = 0; i < reference.size(); ++i) {
      // Leaves room for rounding in the conversion and the down-mix.
      ASSERT_NEAR(result.value().samples[i], reference[i], 1e-6) << label << " sample " << i;
    }
  }
}

// Every prefix of a real file: never a crash, and the answer follows from where the cut falls.
TEST(ReadWav, TruncatedFilesReadAsFarAsTheyGo) {
  testing::TempDir dir;
  const auto path = dir / "float.wav";
  ASSERT_TRUE(testing::run("sox -n -r 22050 -c 2 -b 32 -e floating-point " + testing::quote(path.string()) +
                           " synth 0.05 sine 300 2>/dev/null"));
  const std::string full = testing::read_file(path);
  // Takes the first match as the chunk id, so these four letters must not occur earlier in the
  // header.
  const std::size_t data_at = full.find("data");
  ASSERT_NE(data_at, std::string::npos);
  // Skips the chunk's id and size, 4 bytes each.
  const std::size_t samples_at = data_at + 8;
  // A frame is two channels of 4 bytes.
  const std::size_t full_frames = (full.size() - samples_at) / 8;
  for (std::size_t len = 0; len <= full.size(); ++len) {
    const auto result = read_wav(std::string_view(full).substr(0, len));
    if (len < 12) {
      ASSERT_EQ(result.error(), "not a RIFF/WAVE file") << len;
    } else if (len < samples_at) {
      ASSERT_FALSE(result.ok()) << len;
      // Before the format is read the walk finds no data; a cut fmt chunk is skipped likewise.
      ASSERT_EQ(result.error(), "no data chunk") << len;
    } else {
      ASSERT_TRUE(result.ok()) << len << ": " << result.error();
      // The size field still states the full length, so the reader has to go by the bytes present.
      // A cut 15 bytes into the samples gives one frame, and a cut right after the chunk header
      // gives an accepted file with no samples.
      ASSERT_EQ(result.value().samples.size(), (len - samples_at) / 8) << len;
    }
  }
  EXPECT_EQ(read_wav(full).value().samples.size(), full_frames);
}

}  // namespace
}  // namespace speech
