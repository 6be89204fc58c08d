/*
 * Drives the `Segmenter` with synthetic frames whose loudness is known, then with real speech, and
 * checks which segments come out and what state is left. Most inputs come from `tone`, joined by
 * `concat` where loud and quiet stretches must follow each other in one push. Unless a test passes
 * its own config, the expected numbers rest on the default one, so changing a default means
 * working them out again. The last test needs espeak-ng and sox and writes its files to a
 * temporary folder.
 */
#include "speech/vad.hpp"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "speech/audio.hpp"
#include "speech/tests/support.hpp"
#include "speech/wav.hpp"

namespace speech {
namespace {

// Must equal the default `frame_len`; at 16 kHz, 480 samples are 30 ms.
constexpr std::size_t kFrame = 480;

// `frames` frames of a square wave of amplitude `level`: each frame's RMS is exactly `level`.
std::vector<float> tone(std::size_t frames, float level) {
  std::vector<float> v(frames * kFrame);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = i % 2 == 0 ? level : -level;
  return v;
}

std::vector<float> concat(std::initializer_list<std::vector<float>> parts) {
  std::vector<float> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The 480th sample completes the frame, which is judged at once and opens a segment. 479 samples
// decide nothing, however loud they are.
TEST(Segmenter, ShortPushIsKeptPendingUntilAFrameIsWhole) {
  Segmenter s;
  const auto loud = tone(1, 0.5f);
  EXPECT_TRUE(s.push(std::span<const float>(loud).first(479)).empty());
  EXPECT_EQ(s.pending().size(), 479u);
  EXPECT_FALSE(s.in_speech());
  EXPECT_TRUE(s.push(std::span<const float>(loud).subspan(479)).empty());
  EXPECT_TRUE(s.pending().empty());
  EXPECT_TRUE(s.in_speech());
  EXPECT_EQ(s.speech_frames(), 1u);
}

// Nine loud frames are one too few, so their segment is dropped, yet the state resets just as it
// does for an emitted one. With ten, the segment holds 10 + 20 frames, 14400 samples: the silence
// that ended it is part of it.
TEST(Segmenter, EmitsOnlySegmentsWithEnoughSpeechAndEndsOnTheTwentiethSilentFrame) {
  for (const std::size_t loud_frames : {9u, 10u, 25u}) {
    Segmenter s;
    const auto input = concat({tone(loud_frames, 0.5f), tone(19, 0.001f)});
    EXPECT_TRUE(s.push(input).empty());
    EXPECT_TRUE(s.in_speech());
    EXPECT_EQ(s.silence_frames(), 19u);
    const auto out = s.push(tone(1, 0.001f));
    EXPECT_FALSE(s.in_speech());
    EXPECT_TRUE(s.open_segment().empty());
    if (loud_frames < 10) {
      EXPECT_TRUE(out.empty()) << loud_frames;
    } else {
      ASSERT_EQ(out.size(), 1u) << loud_frames;
      EXPECT_EQ(out[0].size(), (loud_frames + 20) * kFrame);
    }
  }
}

TEST(Segmenter, NoiseFloorFollowsSilentFramesAndTheThresholdIsStrict) {
  // A frame length of 4 with power-of-two levels keeps every RMS exact.
  SegmenterConfig config;
  config.frame_len = 4;
  // High enough that the first frame, at 0.25, is silent and sets the floor.
  config.min_threshold = 0.5f;
  Segmenter s(config);
  (void)s.push(std::vector<float>{0.25f, -0.25f, 0.25f, -0.25f});
  EXPECT_EQ(s.noise_floor(), 0.25f);
  // The threshold is now 0.75: a frame of exactly that level is silent and moves the floor.
  (void)s.push(std::vector<float>{0.75f, -0.75f, 0.75f, -0.75f});
  EXPECT_FALSE(s.in_speech());
  // 0.0375 + 0.2375 gives a floor of about 0.275, so the next threshold is about 0.825. The
  // expression repeats the segmenter's own arithmetic, because the comparison is exact.
  EXPECT_EQ(s.noise_floor(), 0.05f * 0.75f + 0.95f * 0.25f);
  // The smallest float above the threshold, to show that the least excess counts as speech.
  const float above = std::nextafter(3.0f * s.noise_floor(), 1.0f);
  (void)s.push(std::vector<float>{above, -above, above, -above});
  EXPECT_TRUE(s.in_speech());
  // Speech frames leave the floor alone.
  EXPECT_EQ(s.noise_floor(), 0.05f * 0.75f + 0.95f * 0.25f);
}

// Both levels lie above the fixed minimum of 0.01, so only a threshold derived from the floor can
// call 0.0119 silent.
TEST(Segmenter, QuietStreamSetsFloorAndThreshold) {
  // After one frame at 0.004 the threshold is 0.012.
  for (const auto& [level, speech] : {std::pair{0.0119f, false}, std::pair{0.0121f, true}}) {
    Segmenter s;
    (void)s.push(tone(1, 0.004f));
    // Not an exact comparison, since summing 480 squares of 0.004 rounds.
    EXPECT_NEAR(s.noise_floor(), 0.004f, 1e-8f);
    (void)s.push(tone(1, level));
    EXPECT_EQ(s.in_speech(), speech) << level;
  }
}

// Frames of zeros leave the floor at 0, and three times that is 0. The minimum of 0.01 then
// decides, and the two levels sit just either side of it.
TEST(Segmenter, DigitalSilenceKeepsTheMinimumThreshold) {
  for (const auto& [level, speech] : {std::pair{0.0099f, false}, std::pair{0.0101f, true}}) {
    Segmenter s;
    (void)s.push(std::vector<float>(10 * kFrame, 0.0f));
    EXPECT_EQ(s.noise_floor(), 0.0f);
    (void)s.push(tone(1, level));
    EXPECT_EQ(s.in_speech(), speech) << level;
  }
}

TEST(Segmenter, SegmentStartsWithSevenFramesOfPreroll) {
  for (const std::size_t silent_frames : {3u, 7u, 12u}) {
    Segmenter s;
    std::vector<float> silence(silent_frames * kFrame);
    // The values cycle from 0 to 0.004, so a preroll shifted by one sample would not match. The
    // RMS is about 0.0024, and three times that is still under the minimum threshold, so every
    // frame stays silent.
    for (std::size_t i = 0; i < silence.size(); ++i) silence[i] = 0.001f * static_cast<float>(i % 5);
    (void)s.push(silence);
    (void)s.push(tone(1, 0.5f));
    // 3 silent frames are all kept, while of 12 only the latest 7 are; the loud frame itself adds
    // one more.
    const std::size_t kept = std::min<std::size_t>(silent_frames, 7) * kFrame;
    ASSERT_EQ(s.open_segment().size(), kept + kFrame) << silent_frames;
    const auto head = s.open_segment().first(kept);
    EXPECT_TRUE(std::equal(head.begin(), head.end(), silence.end() - static_cast<long>(kept)));
    EXPECT_TRUE(s.preroll().empty());
  }
}

TEST(Segmenter, ContinuousSpeechIsCutAtThirtySecondsWithoutPreroll) {
  Segmenter s;
  // 2107 frames in all. The first segment takes the 7 quiet frames and 993 loud ones, the second
  // 1000 loud ones, and 107 stay in the open segment.
  std::vector<float> input = concat({std::vector<float>(7 * kFrame, 0.001f), tone(2100, 0.3f)});
  // Scaling by 1, 2 and 3 in turn exposes a shift by two samples, which the plain square wave
  // would hide.
  for (std::size_t i = 0; i < input.size(); ++i) input[i] *= 1.0f + static_cast<float>(i % 3);
  // One push can finish several segments.
  const auto out = s.push(input);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].size(), 480000u);
  EXPECT_EQ(out[1].size(), 480000u);
  EXPECT_TRUE(std::equal(out[0].begin(), out[0].end(), input.begin()));
  EXPECT_TRUE(std::equal(out[1].begin(), out[1].end(), input.begin() + 480000));
  EXPECT_TRUE(s.in_speech());
  EXPECT_EQ(s.open_segment().size(), input.size() - 960000);
}

TEST(Segmenter, FlushAppendsThePendingTailOrDropsIt) {
  Segmenter speaking;
  const auto loud = tone(12, 0.5f);
  (void)speaking.push(loud);
  // Shorter than a frame, so it stays pending until `flush` adds it to the segment unmeasured.
  const std::vector<float> tail(100, 0.25f);
  (void)speaking.push(tail);
  const auto last = speaking.flush();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->size(), loud.size() + tail.size());
  EXPECT_EQ(last->back(), 0.25f);
  EXPECT_TRUE(speaking.pending().empty());

  Segmenter short_speech;
  (void)short_speech.push(tone(5, 0.5f));
  EXPECT_FALSE(short_speech.flush().has_value());

  // 700 samples are one silent frame and 220 pending samples. With no segment open, `flush`
  // discards those 220 and leaves nothing behind.
  Segmenter silent;
  (void)silent.push(std::vector<float>(700, 0.0f));
  EXPECT_FALSE(silent.flush().has_value());
  EXPECT_TRUE(silent.open_segment().empty());
}

// A frame length of 0 would never end the frame loop: it counts as 1.
TEST(Segmenter, FrameLengthZeroCountsAsOne) {
  SegmenterConfig config;
  config.frame_len = 0;
  config.min_speech_frames = 1;
  Segmenter s(config);
  (void)s.push(std::vector<float>{0.5f, 0.5f});
  EXPECT_EQ(s.config().frame_len, 1u);
  EXPECT_TRUE(s.in_speech());
  // Each of the two samples is a frame of its own.
  EXPECT_EQ(s.speech_frames(), 2u);
}

// Real speech: three spoken sentences with pauses of a second and a half, under steady noise,
// read through the WAV reader and the resampler as the server and the capture path do.
TEST(Segmenter, CutsSpokenSentencesUnderNoiseIntoOneSegmentEach) {
  testing::TempDir dir;
  const std::vector<std::string> sentences = {"Please open the quarterly report.",
                                              "The weather is lovely this afternoon.",
                                              "Send the results to the whole team."};
  std::string parts;
  for (std::size_t i = 0; i < sentences.size(); ++i) {
    const auto wav = dir / ("s" + std::to_string(i) + ".wav");
    ASSERT_TRUE(testing::speak(wav, sentences[i]));
    // Only builds the argument list; `pause.wav` is made after the loop, before sox reads it. With
    // the pause put in front below, every sentence has silence on both sides.
    parts += " " + testing::quote(wav.string()) + " " +
             testing::quote((dir / "pause.wav").string());
  }
  ASSERT_TRUE(testing::run("sox -n -r 22050 -c 1 -b 16 " + testing::quote((dir / "pause.wav").string()) +
                           " trim 0 1.5"));
  const auto speech = dir / "speech.wav";
  const auto noise = dir / "noise.wav";
  const auto mixed = dir / "mixed.wav";
  ASSERT_TRUE(testing::run("sox " + testing::quote((dir / "pause.wav").string()) + parts + " " +
                           testing::quote(speech.string())));
  // Reading the speech file gives the noise the same length as the speech.
  ASSERT_TRUE(testing::run("sox " + testing::quote(speech.string()) + " " +
                           testing::quote(noise.string()) + " synth whitenoise vol 0.02"));
  ASSERT_TRUE(testing::run("sox -m " + testing::quote(speech.string()) + " " +
                           testing::quote(noise.string()) + " -b 16 " +
                           testing::quote(mixed.string())));

  const auto wav = read_wav(testing::read_file(mixed));
  ASSERT_TRUE(wav.ok()) << wav.error();
  ASSERT_EQ(wav.value().sample_rate, 22050u);
  Resampler resampler(wav.value().sample_rate);
  Segmenter segmenter;
  std::vector<Segment> segments;
  const auto& samples = wav.value().samples;
  for (std::size_t at = 0; at < samples.size(); at += 2205) {  // 100 ms chunks
    const auto chunk = std::span<const float>(samples).subspan(at, std::min<std::size_t>(2205, samples.size() - at));
    for (auto& seg : segmenter.push(resampler.resample(chunk))) segments.push_back(std::move(seg));
  }
  // Returns a segment only if speech is still open when the samples run out.
  if (auto last = segmenter.flush()) segments.push_back(std::move(*last));

  // A pause of 1.5 s is 50 frames, well over the 20 that end a segment. A gap of 600 ms inside a
  // sentence would split it and break this count.
  ASSERT_EQ(segments.size(), sentences.size());
  for (std::size_t i = 0; i < sentences.size(); ++i) {
    const auto spoken = read_wav(testing::read_file(dir / ("s" + std::to_string(i) + ".wav")));
    ASSERT_TRUE(spoken.ok());
    const double spoken_seconds = static_cast<double>(spoken.value().samples.size()) / 22050.0;
    const double segment_seconds = static_cast<double>(segments[i].size()) / 16000.0;
    // The sentence, at most 210 ms ahead of it and the 600 ms of silence that ended it.
    EXPECT_GT(segment_seconds, spoken_seconds * 0.6) << i;
    // 210 ms and 600 ms make 0.81 s, which leaves 90 ms of slack.
    EXPECT_LT(segment_seconds, spoken_seconds + 0.9) << i;
  }
}

}  // namespace
}  // namespace speech
