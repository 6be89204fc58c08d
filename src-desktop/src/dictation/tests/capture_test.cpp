// Microphone capture from real ALSA devices made for the tests: a file-backed "default" behind a
// plug with one native configuration per case, read through the audio layer into 16 kHz chunks.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "dictation/capture.hpp"
#include "dictation/tests/alsa_device.hpp"
#include "platform/log.hpp"
#include "testing/eventually.hpp"

namespace bm::dictation {
namespace {

using namespace std::chrono_literals;
using bm::test::eventually;
using platform::audio::SampleFormat;

// What one capture thread gave: its start message and the first `wanted` samples it queued.
struct Captured {
  // Set when the start message reports a failure or when none came within 30 seconds; samples is
  // then empty.
  std::optional<MicError> error;
  std::vector<float> samples;
};

// Runs run_capture on a thread of its own, waits for its start message, then collects chunks until
// `wanted` samples are there or 30 seconds have passed. Whole chunks are appended, so the result
// may hold more than `wanted`; it holds fewer when the deadline comes first.
Captured capture_samples(std::size_t wanted) {
  auto [audio_sender, audio] = make_audio_channel();
  auto [start_sender, start] = platform::make_oneshot<CaptureStart>();
  auto [stop_sender, stop] = platform::make_oneshot<StopMessage>();
  std::thread thread(run_capture, std::move(start_sender), std::move(audio_sender), std::move(stop));
  Captured result;
  const auto started = start.wait_for(30s);
  // An empty `started` means that no message came in time; an error inside it is what the capture
  // thread sent.
  if (!started || !*started) {
    result.error = started ? started->error() : MicError{"test", "no start message"};
    // No CaptureHandle owns the thread yet, and destroying a std::thread that is still joinable
    // would end the whole test program.
    thread.join();
    return result;
  }
  {
    // The handle takes over the stop sender and the thread, so leaving this block is what ends the
    // capture.
    CaptureHandle handle(std::move(stop_sender), std::move(thread));
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Waits in slices of 100 ms, so the deadline is looked at even when no chunk arrives.
    while (result.samples.size() < wanted && std::chrono::steady_clock::now() < deadline)
      if (auto chunk = audio.receive_for(100ms)) result.samples.insert(result.samples.end(), chunk->begin(), chunk->end());
  }
  // Once the handle is gone, the callback is too: the channel closes after its last chunk.
  while (audio.try_receive()) {
  }
  // A sender still held by the capture side would show here as a queue that is empty but open.
  EXPECT_TRUE(audio.is_closed());
  return result;
}

// Copies the values' memory as it stands, so the bytes are in the host's order; they fit the _LE
// format names used below on a little-endian host.
template <class T>
std::string raw_bytes(const std::vector<T>& values) {
  std::string bytes(values.size() * sizeof(T), '\0');
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

// One device format: the bytes its file holds, ALSA's name for them and the samples that capture
// must give back.
struct FormatCase {
  std::string name;
  std::string alsa_format;
  // The device's samples and what each must become.
  std::string bytes;
  // One value per frame, compared for exact equality, so each is computed in float with the
  // format's own scale.
  std::vector<float> expected;
};

// 4000 frames of a ramp through the format's whole range, so sign and scale both show.
FormatCase format_case(const std::string& name) {
  constexpr int kFrames = 4000;
  FormatCase c{name, "", "", {}};
  // Frame 0 gives -1, frame 2000 gives 0 and frame 3999 gives 0.9995.
  auto ramp = [](int i) { return -1.0 + 2.0 * i / kFrames; };  // -1 up to just below 1
  if (name == "I16") {
    std::vector<std::int16_t> v;
    // Written with a scale of 32767 but expected with 32768: frame 0 is stored as -32767 and must
    // come back as about -0.99997, not -1.
    for (int i = 0; i < kFrames; ++i) v.push_back(static_cast<std::int16_t>(std::lround(ramp(i) * 32767)));
    for (auto x : v) c.expected.push_back(static_cast<float>(x) / 32768.0F);
    c.alsa_format = "S16_LE";
    c.bytes = raw_bytes(v);
  } else if (name == "I24") {
    // 24 bits in the low three bytes; the top byte left 0, as many devices deliver it.
    std::vector<std::uint32_t> v;
    for (int i = 0; i < kFrames; ++i) {
      const auto x = static_cast<std::int32_t>(std::lround(ramp(i) * 8388607));
      // The mask drops the sign bits above bit 23. Frame 0 is -8388607 and is stored as 0x800001,
      // which a plain 32-bit read would take for a positive number; the expected value comes from
      // the signed x, so the reader has to extend the sign itself.
      v.push_back(static_cast<std::uint32_t>(x) & 0xFFFFFFU);
      c.expected.push_back(static_cast<float>(x) * 0x1p-23F);
    }
    c.alsa_format = "S24_LE";
    c.bytes = raw_bytes(v);
  } else if (name == "I32") {
    std::vector<std::int32_t> v;
    // Scaled in double, because a float cannot hold 2147483647. The narrowing comes in the
    // expected value: frame 0 is -2147483647, which rounds to -2^31 as a float and so becomes
    // exactly -1.
    for (int i = 0; i < kFrames; ++i) v.push_back(static_cast<std::int32_t>(std::llround(ramp(i) * 2147483647.0)));
    for (auto x : v) c.expected.push_back(static_cast<float>(x) * 0x1p-31F);
    c.alsa_format = "S32_LE";
    c.bytes = raw_bytes(v);
  } else if (name == "U16") {
    std::vector<std::uint16_t> v;
    // Integer steps over the whole unsigned range: frame 0 is 0 and must become -1, frame 3999 is
    // 65535 and must become about 0.99997. Silence lies at 32768, not at 0. The largest product,
    // 3999 * 65535, still fits an int.
    for (int i = 0; i < kFrames; ++i) v.push_back(static_cast<std::uint16_t>(i * 65535 / (kFrames - 1)));
    for (auto x : v) c.expected.push_back((static_cast<float>(x) - 32768.0F) * 0x1p-15F);
    c.alsa_format = "U16_LE";
    c.bytes = raw_bytes(v);
  } else if (name == "F32") {
    std::vector<float> v;
    for (int i = 0; i < kFrames; ++i) v.push_back(static_cast<float>(ramp(i)) * 0.9F);
    c.expected = v;  // passed through unchanged
    c.alsa_format = "FLOAT_LE";
    c.bytes = raw_bytes(v);
  } else if (name == "F64") {
    std::vector<double> v;
    // Near 0.9 the added 1e-9 is smaller than the step between neighbouring floats (about 6e-8),
    // so these doubles have digits that the conversion to float must round away.
    for (int i = 0; i < kFrames; ++i) v.push_back(ramp(i) * 0.9 + 1e-9);
    for (auto x : v) c.expected.push_back(static_cast<float>(x));
    c.alsa_format = "FLOAT64_LE";
    c.bytes = raw_bytes(v);
  }
  return c;
}

class Capture : public ::testing::Test {
 protected:
  // The configuration writers set this variable for the whole process; left in place, it would
  // point a later test at an earlier test's device.
  void TearDown() override { unsetenv("ALSA_CONFIG_PATH"); }
  speech::testing::TempDir dir_;
};

class CaptureFormat : public Capture, public ::testing::WithParamInterface<std::string> {};

// One channel at 16 kHz leaves nothing to mix or resample, so output sample i is input frame i
// converted, and the comparison can be exact.
TEST_P(CaptureFormat, A16kHzMonoDeviceGivesItsSamplesConverted) {
  const FormatCase c = format_case(GetParam());
  speech::testing::write_file(dir_ / "in.raw", c.bytes);
  testing::write_alsa_config(dir_.path(), dir_ / "in.raw", c.alsa_format, 16000, 1);
  const Captured got = capture_samples(c.expected.size());
  // The streamed text is evaluated only when the assertion fails, which is when `error` holds a
  // value to dereference.
  ASSERT_EQ(got.error, std::nullopt) << got.error->text();
  ASSERT_GE(got.samples.size(), c.expected.size());
  for (std::size_t i = 0; i < c.expected.size(); ++i) ASSERT_EQ(got.samples[i], c.expected[i]) << "sample " << i;
}

INSTANTIATE_TEST_SUITE_P(Formats, CaptureFormat, ::testing::Values("I16", "I24", "I32", "U16", "F32", "F64"),
                         [](const auto& test) { return test.param; });

TEST_F(Capture, A48kHzStereoDeviceIsMixedDownAndResampledAcrossBlocks) {
  // Left and right ramps that mix to one ramp; each output sample is the mix at every third frame.
  constexpr int kFrames = 48000;
  std::vector<std::int16_t> frames;
  for (int i = 0; i < kFrames; ++i) {
    const int mix = i - kFrames / 2;  // -24000 .. 23999
    // The right channel takes what the left one leaves, so the two add up to `mix` even when
    // halving an odd number truncates. For i = 0 they are -8000 and -16000, together -24000. The
    // offset of 4000 keeps the channels apart, so taking only one of them would fail.
    frames.push_back(static_cast<std::int16_t>(mix / 2 + 4000));
    frames.push_back(static_cast<std::int16_t>(mix - mix / 2 - 4000));
  }
  speech::testing::write_file(dir_ / "in.raw", raw_bytes(frames));
  testing::write_alsa_config(dir_.path(), dir_ / "in.raw", "S16_LE", 48000, 2);
  const Captured got = capture_samples(kFrames / 3);
  ASSERT_EQ(got.error, std::nullopt) << got.error->text();
  ASSERT_GE(got.samples.size(), static_cast<std::size_t>(kFrames / 3));
  for (int k = 0; k < kFrames / 3; ++k) {
    // Output k is input frame 3k, halved because the mix is an average: k = 1 is frame 3 with mix
    // -23997, so about -0.36617. Being one frame off changes the value by about 1.5e-5, well above
    // the tolerance, so a frame lost or repeated between blocks shows.
    const float want = static_cast<float>(3 * k - kFrames / 2) / 32768.0F / 2.0F;
    ASSERT_NEAR(got.samples[k], want, 1e-6) << "output sample " << k;
  }
}

// The channels stand for 0.5 and -0.5, so their average is exactly 0, while reading one channel
// alone would give half of full scale.
TEST_F(Capture, AStereoFrameOfOppositeValuesMixesToSilence) {
  std::vector<std::int16_t> frames;
  for (int i = 0; i < 1600; ++i) {
    frames.push_back(16384);
    frames.push_back(-16384);
  }
  speech::testing::write_file(dir_ / "in.raw", raw_bytes(frames));
  testing::write_alsa_config(dir_.path(), dir_ / "in.raw", "S16_LE", 16000, 2);
  const Captured got = capture_samples(1600);
  ASSERT_EQ(got.error, std::nullopt) << got.error->text();
  for (std::size_t i = 0; i < 1600; ++i) ASSERT_EQ(got.samples[i], 0.0F) << i;
}

// Each pair is ALSA's name for the format and the name the error must use; signed 8-bit is S8 to
// ALSA but I8 in the message.
TEST_F(Capture, UnsupportedFormatsAreRefusedByTheirNames) {
  for (const auto& [alsa, name] : std::vector<std::pair<std::string, std::string>>{
           {"U8", "U8"}, {"S8", "I8"}, {"U32_LE", "U32"}}) {
    speech::testing::write_file(dir_ / "in.raw", std::string(4000, '\x80'));
    testing::write_alsa_config(dir_.path(), dir_ / "in.raw", alsa, 16000, 1);
    const Captured got = capture_samples(1);
    ASSERT_TRUE(got.error.has_value()) << alsa;
    EXPECT_EQ(got.error->text(), "mic-failed: unsupported sample format " + name);
  }
}

// The configuration itself is well formed and only the file behind it is missing, so the failure
// arises when the device is opened. Just the system's part of the message is looked for.
TEST_F(Capture, ADeviceThatCannotBeOpenedFailsTheStart) {
  testing::write_alsa_config(dir_.path(), dir_ / "missing.raw", "S16_LE", 16000, 1);
  const Captured got = capture_samples(1);
  ASSERT_TRUE(got.error.has_value());
  EXPECT_EQ(got.error->code, "mic-failed");
  EXPECT_NE(got.error->message.find("No such file or directory"), std::string::npos) << got.error->message;
}

// The exclusive test device: one stream at a time, like a sound card's own device.
std::filesystem::path write_exclusive_config(const std::filesystem::path& dir) {
  const auto path = dir / "exclusive.conf";
  // Declares an ALSA plugin type from the library that the build names in BM_EXCLUSIVE_MIC. The
  // lock path given here is the one Holder watches, so the two must agree.
  speech::testing::write_file(
      path, fmt::format("pcm_type.bmexclusive {{ lib \"{}\" }}\npcm.default {{ type bmexclusive lock \"{}\" }}\n",
                        BM_EXCLUSIVE_MIC, (dir / "mic.lock").string()));
  setenv("ALSA_CONFIG_PATH", path.c_str(), 1);
  return path;
}

// Another program that holds the device: arecord, in a process group of its own.
class Holder {
 public:
  // The child inherits ALSA_CONFIG_PATH, so write_exclusive_config must have run before a Holder
  // is made. The constructor returns once the lock is seen, arecord has ended or 30 seconds have
  // passed.
  explicit Holder(const std::filesystem::path& lock) {
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      execlp("arecord", "arecord", "-q", "-D", "default", "-f", "S16_LE", "-r", "16000", "-c", "1", "-t", "raw",
             "/dev/null", static_cast<char*>(nullptr));
      // Reached only when arecord could not be started. _exit leaves without running the exit
      // handlers copied from the test program, and the wait below then ends through alive().
      _exit(127);
    }
    // Set by parent and child alike, since either may run first; the group exists by the time the
    // destructor signals it.
    setpgid(pid_, pid_);
    // Held once the kernel lists a lock on the file (looked up without taking it, so that the
    // holder's own open cannot meet a lock of ours).
    EXPECT_TRUE(eventually([&] { return locked(lock) || !alive(); }, 30s, "arecord's hold on the device"));
  }

  // waitpid with WNOHANG gives 0 while the child runs and its pid once it has ended. That second
  // answer comes only once, as it also reaps the child, so it is remembered in exited_.
  bool alive() {
    if (exited_) return false;
    int status = 0;
    exited_ = waitpid(pid_, &status, WNOHANG) == pid_;
    return !exited_;
  }
  // Signals the whole group, then waits, so that the process and its hold on the device are gone
  // before the test opens the device again. A child that alive() has already reaped is not waited
  // for.
  ~Holder() {
    kill(-pid_, SIGKILL);
    if (!exited_) waitpid(pid_, nullptr, 0);
  }

  static bool locked(const std::filesystem::path& file) {
    struct stat info {};
    if (stat(file.c_str(), &info) != 0) return false;
    const std::string locks = speech::testing::read_file("/proc/locks");
    // A line of /proc/locks names the file as major:minor:inode followed by a blank. The colon and
    // the blank keep inode 123 from matching 4123 or 1234.
    return locks.find(fmt::format(":{} ", info.st_ino)) != std::string::npos;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
};

TEST_F(Capture, ADeviceHeldByAnotherProgramIsInUse) {
  write_exclusive_config(dir_.path());
  {
    Holder holder(dir_ / "mic.lock");
    // The constructor's wait also ends when arecord dies, so this tells a held device from a
    // holder that never got it.
    ASSERT_TRUE(holder.alive()) << "arecord could not hold the test device";
    const Captured got = capture_samples(1);
    ASSERT_TRUE(got.error.has_value());
    EXPECT_EQ(got.error->code, "mic-in-use");
    EXPECT_EQ(got.error->message, "the audio device \"default\" could not be opened: Device or resource busy");
  }
  // Released, the same device records (silence, at its own pace).
  const Captured got = capture_samples(1600);
  EXPECT_EQ(got.error, std::nullopt) << got.error->text();
  EXPECT_GE(got.samples.size(), 1600U);
}

TEST_F(Capture, ADeviceTheAccountMayNotReadIsRefusedPermission) {
  // Run as the test account when we are root (root may read anything).
  speech::testing::write_file(dir_ / "in.raw", std::string(3200, '\0'));
  // Only the sample file is closed to the test account; the folder and the configuration are
  // opened to it below, so the refusal can come from nothing else.
  chmod((dir_ / "in.raw").c_str(), 0600);
  chmod(dir_.path().c_str(), 0755);
  const auto config = testing::write_alsa_config(dir_.path(), dir_ / "in.raw", "S16_LE", 16000, 1);
  chmod(config.c_str(), 0644);
  const std::string as_user = geteuid() == 0 ? "setpriv --reuid=bmuser --regid=bmuser --init-groups " : "";
  // Without root the probe runs as the file's owner, whose own read right has to go too.
  if (geteuid() != 0) chmod((dir_ / "in.raw").c_str(), 0);
  // A separate process, since the test program would have to give up its own account to try this
  // itself. The probe prints the start message and a newline.
  const std::string out = speech::testing::capture(
      "ALSA_CONFIG_PATH=" + speech::testing::quote(config.string()) + " " + as_user + BM_CAPTURE_PROBE);
  EXPECT_EQ(out, "mic-permission: the audio device \"default\" could not be opened: Permission denied\n");
}

TEST_F(Capture, TheAudioLayerRecoversAnOverrunWithOneErrorCallback) {
  write_exclusive_config(dir_.path());
  const platform::audio::Device device = platform::audio::default_input_device();
  auto config = device.default_input_config();
  ASSERT_TRUE(config.ok()) << config.error().description;
  std::atomic<int> calls{0};
  std::atomic<std::size_t> after_overrun{0};
  std::vector<std::string> errors;  // written by the worker only; read after the stream is gone
  // Declared after the variables its callbacks capture by reference, so an early return destroys
  // the stream before them.
  auto stream = device.build_input_stream(
      config.value(),
      [&](const platform::audio::InputData& data) {
        if (++calls == 3) std::this_thread::sleep_for(600ms);  // more than the device's buffer
        if (!errors.empty()) after_overrun += data.samples;
      },
      [&](const platform::audio::AudioError& error) { errors.push_back(error.description); });
  ASSERT_TRUE(stream.ok()) << stream.error().description;
  const auto playing = stream.value()->play();
  ASSERT_TRUE(playing) << playing.error().description;
  const auto went_on = eventually([&] { return after_overrun >= 8000; }, 30s, "8000 samples after the overrun");
  stream.value().reset();
  // Compared as a whole list, so a second report of the same overrun would fail as well.
  EXPECT_EQ(errors, (std::vector<std::string>{"overrun on the audio device \"default\": samples were lost"}));
  EXPECT_TRUE(went_on) << "capture went on after the overrun";
}

TEST(ClassifyMicError, KindsFirstThenTheWordsOfTheMessage) {
  using platform::audio::ErrorKind;
  struct Case {
    ErrorKind kind;
    std::string message;
    std::string code;
  };
  // The kind decides first: device_busy stays mic-in-use although its text says "Permission
  // denied". For kind other the words count, in upper or lower case, and those of refusal win over
  // busy: "Access DENIED and busy" gives mic-permission. With no known word the code is
  // mic-failed.
  for (const Case& c : std::vector<Case>{
           {ErrorKind::device_busy, "whatever", "mic-in-use"},
           {ErrorKind::permission_denied, "whatever", "mic-permission"},
           {ErrorKind::device_busy, "Permission denied", "mic-in-use"},
           {ErrorKind::other, "Access DENIED and busy", "mic-permission"},
           {ErrorKind::other, "Not Authorized", "mic-permission"},
           {ErrorKind::other, "PERMISSION missing", "mic-permission"},
           {ErrorKind::other, "Device or resource busy", "mic-in-use"},
           {ErrorKind::other, "the device is In Use", "mic-in-use"},
           {ErrorKind::other, "No such device", "mic-failed"},
       }) {
    const MicError error = classify_mic_error({c.kind, c.message});
    EXPECT_EQ(error.code, c.code) << c.message;
    EXPECT_EQ(error.message, c.message) << "kept as the layer gave it";
  }
}

TEST(CaptureError, EachErrorIsOneWarningLine) {
  log::Capture capture;
  on_capture_error({platform::audio::ErrorKind::other, "overrun: samples were lost"});
  on_capture_error({platform::audio::ErrorKind::other, "second"});
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 2U);
  EXPECT_EQ(records[0].level, log::Level::warn);
  EXPECT_EQ(records[0].target, "brindlemoorix_desktop_lib::dictation::capture");
  EXPECT_EQ(records[0].message, "[Dictation] capture error: overrun: samples were lost");
  EXPECT_EQ(records[1].message, "[Dictation] capture error: second");
}

}  // namespace
}  // namespace bm::dictation
