#include "platform/audio.hpp"

#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/thread_name.hpp"

namespace bm::platform::audio {

namespace {

// The device's own configuration, not what ALSA's plug layer could convert to: what the layer
// reports as the default is what the hardware (or the server behind "default") really delivers.
constexpr int kOpenMode =
    SND_PCM_NONBLOCK | SND_PCM_NO_AUTO_RESAMPLE | SND_PCM_NO_AUTO_CHANNELS | SND_PCM_NO_AUTO_FORMAT;
// Ten periods fit in the buffer: at 48000 Hz a period is 960 frames and the buffer 9600, so the
// worker may fall behind by several periods before samples are lost.
constexpr unsigned kPeriodMicros = 20000;
constexpr unsigned kBufferMicros = 200000;

struct FormatEntry {
  SampleFormat format;
  snd_pcm_format_t alsa;
  std::string_view name;
};

// In the order the default configuration prefers them; the formats capture can read come first,
// so a device that also offers something else is read in a format it can use.
constexpr std::array<FormatEntry, 13> kFormats{{
    {SampleFormat::F32, SND_PCM_FORMAT_FLOAT, "F32"},
    {SampleFormat::I16, SND_PCM_FORMAT_S16, "I16"},
    {SampleFormat::I32, SND_PCM_FORMAT_S32, "I32"},
    {SampleFormat::I24, SND_PCM_FORMAT_S24, "I24"},
    {SampleFormat::U16, SND_PCM_FORMAT_U16, "U16"},
    {SampleFormat::F64, SND_PCM_FORMAT_FLOAT64, "F64"},
    {SampleFormat::U8, SND_PCM_FORMAT_U8, "U8"},
    {SampleFormat::I8, SND_PCM_FORMAT_S8, "I8"},
    {SampleFormat::U24, SND_PCM_FORMAT_U24, "U24"},
    {SampleFormat::U32, SND_PCM_FORMAT_U32, "U32"},
    {SampleFormat::DsdU8, SND_PCM_FORMAT_DSD_U8, "DsdU8"},
    {SampleFormat::DsdU16, SND_PCM_FORMAT_DSD_U16_LE, "DsdU16"},
    {SampleFormat::DsdU32, SND_PCM_FORMAT_DSD_U32_LE, "DsdU32"},
}};

// Null for I64 and U64, which have no row in the table; callers have to check.
const FormatEntry* entry_of(SampleFormat format) {
  for (const auto& entry : kFormats)
    if (entry.format == format) return &entry;
  return nullptr;
}

// ALSA returns negated errno values, hence the minus signs.
ErrorKind kind_of(int code) {
  if (code == -EBUSY) return ErrorKind::device_busy;
  if (code == -EACCES || code == -EPERM) return ErrorKind::permission_denied;
  return ErrorKind::other;
}

AudioError alsa_error(int code, std::string text) {
  return {kind_of(code), fmt::format("{}: {}", text, snd_strerror(code))};
}

// ALSA writes its own complaints to stderr; the errors we return already say what failed.
void quiet_alsa_lines(const char*, int, const char*, int, const char*, ...) {}

// The handler is global to the process, so it is installed just once, whichever thread opens a
// device first.
void keep_alsa_quiet() {
  static std::once_flag once;
  std::call_once(once, [] { snd_lib_error_set_handler(&quiet_alsa_lines); });
}

struct PcmClose {
  void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};
using Pcm = std::unique_ptr<snd_pcm_t, PcmClose>;

struct HwParamsFree {
  void operator()(snd_pcm_hw_params_t* params) const { snd_pcm_hw_params_free(params); }
};
using HwParams = std::unique_ptr<snd_pcm_hw_params_t, HwParamsFree>;

// Opened without blocking, since a busy device would otherwise make the open wait for it; then
// switched to blocking reads.
base::Result<Pcm, AudioError> open_capture(const std::string& name) {
  keep_alsa_quiet();
  snd_pcm_t* raw = nullptr;
  if (int code = snd_pcm_open(&raw, name.c_str(), SND_PCM_STREAM_CAPTURE, kOpenMode); code < 0)
    return alsa_error(code, fmt::format("the audio device \"{}\" could not be opened", name));
  Pcm pcm(raw);
  if (int code = snd_pcm_nonblock(pcm.get(), 0); code < 0)
    return alsa_error(code, fmt::format("the audio device \"{}\" could not be set to blocking reads", name));
  return pcm;
}

base::Result<HwParams, AudioError> any_params(snd_pcm_t* pcm, const std::string& name) {
  snd_pcm_hw_params_t* raw = nullptr;
  if (int code = snd_pcm_hw_params_malloc(&raw); code < 0) return alsa_error(code, "out of memory");
  HwParams params(raw);
  if (int code = snd_pcm_hw_params_any(pcm, params.get()); code < 0)
    return alsa_error(code, fmt::format("the audio device \"{}\" reports no configuration", name));
  return params;
}

class AlsaInputStream final : public InputStream {
 public:
  // The buffer size is computed from pcm_, not from the moved-from parameter, so the hardware
  // parameters must already be installed on the PCM. A period of 960 stereo F32 frames takes 960 *
  // 2 * 4 = 7680 bytes.
  AlsaInputStream(std::string name, Pcm pcm, StreamConfig config, snd_pcm_uframes_t period, int wake_fd,
                  DataCallback on_data, ErrorCallback on_error)
      : name_(std::move(name)),
        pcm_(std::move(pcm)),
        config_(config),
        period_(period),
        wake_fd_(wake_fd),
        on_data_(std::move(on_data)),
        on_error_(std::move(on_error)),
        buffer_(static_cast<std::size_t>(snd_pcm_frames_to_bytes(pcm_.get(), static_cast<snd_pcm_sframes_t>(period)))) {}

  // The order matters: wake the worker, join it, and only then stop the PCM and close the eventfd,
  // since the worker uses both to its last step. A stream that was never played has no worker and
  // goes straight to closing.
  ~AlsaInputStream() override {
    if (worker_.joinable()) {
      // The worker never reads the counter back, so the descriptor stays readable and a wake seen
      // in pause_one_period cannot be lost to the main poll.
      const std::uint64_t one = 1;
      (void)!::write(wake_fd_, &one, sizeof one);
      worker_.join();
      snd_pcm_drop(pcm_.get());
    }
    ::close(wake_fd_);
  }

  base::Result<base::Done, AudioError> play() override {
    if (worker_.joinable()) return base::Done{};
    if (int code = snd_pcm_start(pcm_.get()); code < 0)
      return alsa_error(code, fmt::format("the audio device \"{}\" could not start capturing", name_));
    try {
      worker_ = named_thread("bm-audio", [this] { run(); });
    } catch (const std::system_error& error) {
      snd_pcm_drop(pcm_.get());
      return AudioError{ErrorKind::other, fmt::format("the capture worker could not be started: {}", error.what())};
    }
    return base::Done{};
  }

 private:
  void run() {
    const int count = snd_pcm_poll_descriptors_count(pcm_.get());
    if (count < 0) {
      on_error_(alsa_error(count, fmt::format("the audio device \"{}\" cannot be waited for", name_)));
      return;
    }
    // One slot more than ALSA asks for: the last one holds the eventfd.
    std::vector<pollfd> fds(static_cast<std::size_t>(count) + 1);
    snd_pcm_poll_descriptors(pcm_.get(), fds.data(), static_cast<unsigned>(count));
    pollfd& wake = fds.back();
    wake = {wake_fd_, POLLIN, 0};
    for (;;) {
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        on_error_({ErrorKind::other, fmt::format("waiting for the audio device failed: {}", std::strerror(errno))});
        return;
      }
      // Checked before the audio descriptors, so a stop request wins even when samples are
      // waiting.
      if (wake.revents != 0) return;
      // The raw poll results of ALSA's descriptors need not mean what they say, since a plugin may
      // use them its own way; ALSA translates them into the events that count.
      unsigned short revents = 0;
      if (int code = snd_pcm_poll_descriptors_revents(pcm_.get(), fds.data(), static_cast<unsigned>(count), &revents);
          code < 0) {
        // A device (or sound server) that cannot say what its descriptors mean will not recover;
        // polling again would only spin on them.
        on_error_(alsa_error(code, fmt::format("waiting for the audio device \"{}\" failed", name_)));
        return;
      }
      // A hang-up or an invalid descriptor is a reason to read too: the read tells what went wrong.
      if ((revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) == 0) continue;
      if (!read_block()) return;
    }
  }

  // One period's worth (or what the device has); false when capture cannot go on.
  bool read_block() {
    // The PCM is in blocking mode, so this can wait until the full period has arrived.
    const snd_pcm_sframes_t frames = snd_pcm_readi(pcm_.get(), buffer_.data(), period_);
    if (frames > 0) {
      deliver(static_cast<std::size_t>(frames));
      return true;
    }
    // Waiting here keeps the loop from spinning on a source that polls as ready but delivers
    // nothing.
    if (frames == 0) return pause_one_period();  // a source that has nothing more right now
    if (frames == -EAGAIN) return true;
    const int code = static_cast<int>(frames);
    if (code == -EPIPE) {
      on_error_({ErrorKind::other, fmt::format("overrun on the audio device \"{}\": samples were lost", name_)});
      return restart(code);
    }
    if (code == -ESTRPIPE) {
      on_error_({ErrorKind::other, fmt::format("the audio device \"{}\" was suspended", name_)});
      int resumed;
      // -EAGAIN means the device is still suspended. It is asked again once per period, and a stop
      // request ends the wait.
      while ((resumed = snd_pcm_resume(pcm_.get())) == -EAGAIN)
        if (!pause_one_period()) return false;
      return restart(resumed);
    }
    on_error_(alsa_error(code, fmt::format("reading from the audio device \"{}\" failed", name_)));
    return false;
  }

  // A negative code, such as -EPIPE after an overrun, means the PCM has to be prepared before it
  // can start. A failure in either step is reported and ends the worker.
  bool restart(int code) {
    if (code < 0) code = snd_pcm_prepare(pcm_.get());
    if (code >= 0) code = snd_pcm_start(pcm_.get());
    if (code >= 0) return true;
    on_error_(alsa_error(code, fmt::format("the audio device \"{}\" could not be restarted", name_)));
    return false;
  }

  // False when the stream is being dropped meanwhile.
  bool pause_one_period() {
    pollfd wake{wake_fd_, POLLIN, 0};
    // The added millisecond makes up for the division rounding down and keeps the timeout above
    // zero: 960 frames at 48000 Hz give 20 + 1 = 21 ms.
    const int millis = static_cast<int>(period_ * 1000 / config_.sample_rate) + 1;
    return ::poll(&wake, 1, millis) == 0;
  }

  void deliver(std::size_t frames) {
    const std::size_t samples = frames * config_.channels;
    if (config_.sample_format == SampleFormat::I24) {
      // 24 bits in the low bytes of 32: the top byte is not guaranteed to carry the sign.
      auto* values = reinterpret_cast<std::int32_t*>(buffer_.data());
      // Shifting up as unsigned drops the top byte, and shifting back as signed fills it with the
      // sign: 0x00FFFFFF becomes 0xFFFFFF00 and then -1.
      for (std::size_t i = 0; i < samples; ++i)
        values[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(values[i]) << 8) >> 8;
    }
    on_data_(InputData{config_.sample_format, buffer_.data(), samples});
  }

  const std::string name_;
  // Must stay declared before buffer_, whose initializer asks this handle for the frame size.
  Pcm pcm_;
  const StreamConfig config_;
  const snd_pcm_uframes_t period_;
  const int wake_fd_;
  DataCallback on_data_;
  ErrorCallback on_error_;
  std::vector<unsigned char> buffer_;
  std::thread worker_;
};

}  // namespace

// I64 and U64 have no ALSA entry here but still need a name for error messages, so they are
// answered before the table lookup.
std::string_view format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I64: return "I64";
    case SampleFormat::U64: return "U64";
    default: break;
  }
  const FormatEntry* entry = entry_of(format);
  return entry ? entry->name : "unknown";
}

base::Result<StreamConfig, AudioError> Device::default_input_config() const {
  auto pcm = open_capture(name_);
  if (!pcm) return pcm.error();
  auto params = any_params(pcm.value().get(), name_);
  if (!params) return params.error();
  snd_pcm_t* handle = pcm.value().get();
  snd_pcm_hw_params_t* hw = params.value().get();

  const FormatEntry* chosen = nullptr;
  for (const auto& entry : kFormats) {
    if (snd_pcm_hw_params_test_format(handle, hw, entry.alsa) == 0) {
      chosen = &entry;
      break;
    }
  }
  if (!chosen)
    return AudioError{ErrorKind::other, fmt::format("the audio device \"{}\" offers no sample format that can be read", name_)};
  if (int code = snd_pcm_hw_params_set_format(handle, hw, chosen->alsa); code < 0)
    return alsa_error(code, fmt::format("the audio device \"{}\" refused its own sample format", name_));
  unsigned channels = 2;
  if (int code = snd_pcm_hw_params_set_channels_near(handle, hw, &channels); code < 0)
    return alsa_error(code, fmt::format("the audio device \"{}\" reports no channel count", name_));
  unsigned rate = 48000;
  int dir = 0;
  if (int code = snd_pcm_hw_params_set_rate_near(handle, hw, &rate, &dir); code < 0)
    return alsa_error(code, fmt::format("the audio device \"{}\" reports no sample rate", name_));
  return StreamConfig{chosen->format, static_cast<std::uint16_t>(channels), rate};
}

base::Result<std::unique_ptr<InputStream>, AudioError> Device::build_input_stream(const StreamConfig& config,
                                                                                  DataCallback on_data,
                                                                                  ErrorCallback on_error) const {
  const FormatEntry* format = entry_of(config.sample_format);
  if (!format)
    return AudioError{ErrorKind::other, fmt::format("the sample format {} cannot be read from ALSA",
                                                    format_name(config.sample_format))};
  auto pcm = open_capture(name_);
  if (!pcm) return pcm.error();
  auto params = any_params(pcm.value().get(), name_);
  if (!params) return params.error();
  snd_pcm_t* handle = pcm.value().get();
  snd_pcm_hw_params_t* hw = params.value().get();

  const std::string refused = fmt::format("the audio device \"{}\" does not take {} {} channel(s) at {} Hz", name_,
                                          format->name, config.channels, config.sample_rate);
  unsigned buffer_time = kBufferMicros;
  unsigned period_time = kPeriodMicros;
  int dir = 0;
  int code = snd_pcm_hw_params_set_access(handle, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
  if (code >= 0) code = snd_pcm_hw_params_set_format(handle, hw, format->alsa);
  if (code >= 0) code = snd_pcm_hw_params_set_channels(handle, hw, config.channels);
  if (code >= 0) code = snd_pcm_hw_params_set_rate(handle, hw, config.sample_rate, 0);
  if (code < 0) return alsa_error(code, refused);
  // The sizes are wishes: a device that cannot meet them keeps its own.
  (void)snd_pcm_hw_params_set_buffer_time_near(handle, hw, &buffer_time, &dir);
  (void)snd_pcm_hw_params_set_period_time_near(handle, hw, &period_time, &dir);
  if (code = snd_pcm_hw_params(handle, hw); code < 0) return alsa_error(code, refused);

  snd_pcm_uframes_t period = 0;
  if (code = snd_pcm_hw_params_get_period_size(hw, &period, &dir); code < 0 || period == 0)
    period = config.sample_rate / 50;

  const int wake_fd = ::eventfd(0, EFD_CLOEXEC);
  if (wake_fd < 0)
    return AudioError{ErrorKind::other, fmt::format("the capture worker cannot be woken: {}", std::strerror(errno))};
  std::unique_ptr<InputStream> stream = std::make_unique<AlsaInputStream>(
      name_, std::move(pcm.value()), config, period, wake_fd, std::move(on_data), std::move(on_error));
  return stream;
}

Device default_input_device() {
  return Device("default");
}

}  // namespace bm::platform::audio
