/* An ALSA capture device for tests that, like a sound card's hardware device, only one stream at
 * a time may hold: it takes an exclusive lock on a file of the configuration's choice when it is
 * opened and refuses a second open with -EBUSY. It records silence, 16 kHz mono S16_LE, paced by
 * a timer of one period, and overruns when its reader falls more than a buffer behind. With
 * `vanish_after` (milliseconds) it behaves like a device unplugged that long after the start:
 * every read fails with -ENODEV. With `hangup_after` it is gone that long after the start in the
 * way a sound server that went away shows it: its poll reports a hang-up (`hangup_as "hangup"`)
 * or fails (`hangup_as "poll-error"`), and every read fails with -ENODEV.
 *
 *   pcm_type.bmexclusive { lib "/path/libasound_module_pcm_bmexclusive.so" }
 *   pcm.default { type bmexclusive lock "/path/to/lock" [vanish_after 1000]
 *                 [hangup_after 300 hangup_as "hangup"|"poll-error"] }
 */
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

typedef struct {
  snd_pcm_ioplug_t io;
  int lock_fd;
  int timer_fd;
  struct timespec started;
  long vanish_after_ms; /* 0: never */
  long hangup_after_ms; /* 0: never */
  int hangup_poll_error; /* the hang-up shows as a failing poll, not as POLLHUP */
  int hung_up;           /* a poll has shown the hang-up; reads fail from then on */
} exclusive_mic;

static snd_pcm_uframes_t elapsed_frames(const exclusive_mic* mic) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const double seconds = (double)(now.tv_sec - mic->started.tv_sec) + (double)(now.tv_nsec - mic->started.tv_nsec) / 1e9;
  return (snd_pcm_uframes_t)(seconds * mic->io.rate);
}

static int past(const exclusive_mic* mic, long after_ms) {
  return after_ms > 0 && elapsed_frames(mic) > (snd_pcm_uframes_t)(after_ms * (long)mic->io.rate / 1000);
}

static int mic_start(snd_pcm_ioplug_t* io) {
  exclusive_mic* mic = io->private_data;
  clock_gettime(CLOCK_MONOTONIC, &mic->started);
  const long period_ns = (long)((double)io->period_size * 1e9 / io->rate);
  struct itimerspec tick = {{period_ns / 1000000000L, period_ns % 1000000000L},
                            {period_ns / 1000000000L, period_ns % 1000000000L}};
  return timerfd_settime(mic->timer_fd, 0, &tick, NULL) < 0 ? -errno : 0;
}

static int mic_stop(snd_pcm_ioplug_t* io) {
  exclusive_mic* mic = io->private_data;
  struct itimerspec off = {{0, 0}, {0, 0}};
  timerfd_settime(mic->timer_fd, 0, &off, NULL);
  return 0;
}

/* A reader more than a buffer behind has lost samples: an overrun, as on real hardware. */
static snd_pcm_sframes_t mic_pointer(snd_pcm_ioplug_t* io) {
  const snd_pcm_uframes_t elapsed = elapsed_frames(io->private_data);
  if (elapsed > io->appl_ptr + io->buffer_size) return -EPIPE;
  return (snd_pcm_sframes_t)(elapsed % io->buffer_size);
}

static snd_pcm_sframes_t mic_transfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                                      snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
  const exclusive_mic* mic = io->private_data;
  /* A hang-up is seen first by a poll, as with a sound server that went away, never first by a
   * read that a poll just before let through. */
  if (past(mic, mic->vanish_after_ms) || mic->hung_up) return -ENODEV;
  snd_pcm_areas_silence(areas, offset, io->channels, size, io->format);
  return (snd_pcm_sframes_t)size;
}

static int mic_poll_revents(snd_pcm_ioplug_t* io, struct pollfd* fds, unsigned int count, unsigned short* revents) {
  exclusive_mic* mic = io->private_data;
  uint64_t ticks;
  if (count > 0 && (fds[0].revents & POLLIN)) (void)!read(fds[0].fd, &ticks, sizeof ticks);
  *revents = count > 0 ? (fds[0].revents & POLLIN) : 0;
  if (past(mic, mic->hangup_after_ms)) mic->hung_up = 1;
  if (mic->hung_up) *revents = mic->hangup_poll_error ? 0 : POLLHUP;
  if (mic->hung_up && mic->hangup_poll_error) return -ENODEV;
  return 0;
}

static int mic_close(snd_pcm_ioplug_t* io) {
  exclusive_mic* mic = io->private_data;
  close(mic->timer_fd);
  close(mic->lock_fd);  /* releases the device */
  free(mic);
  return 0;
}

static const snd_pcm_ioplug_callback_t callbacks = {
    .start = mic_start,
    .stop = mic_stop,
    .pointer = mic_pointer,
    .transfer = mic_transfer,
    .poll_revents = mic_poll_revents,
    .close = mic_close,
};

SND_PCM_PLUGIN_DEFINE_FUNC(bmexclusive) {
  (void)root;
  const char* lock_path = NULL;
  long vanish_after_ms = 0;
  long hangup_after_ms = 0;
  const char* hangup_as = "hangup";
  snd_config_iterator_t i, next;
  snd_config_for_each(i, next, conf) {
    snd_config_t* n = snd_config_iterator_entry(i);
    const char* id;
    if (snd_config_get_id(n, &id) < 0) continue;
    if (strcmp(id, "comment") == 0 || strcmp(id, "type") == 0 || strcmp(id, "hint") == 0) continue;
    if (strcmp(id, "lock") == 0 && snd_config_get_string(n, &lock_path) >= 0) continue;
    if (strcmp(id, "vanish_after") == 0 && snd_config_get_integer(n, &vanish_after_ms) >= 0) continue;
    if (strcmp(id, "hangup_after") == 0 && snd_config_get_integer(n, &hangup_after_ms) >= 0) continue;
    if (strcmp(id, "hangup_as") == 0 && snd_config_get_string(n, &hangup_as) >= 0) continue;
    return -EINVAL;
  }
  if (lock_path == NULL || stream != SND_PCM_STREAM_CAPTURE) return -EINVAL;

  const int lock_fd = open(lock_path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (lock_fd < 0) return -errno;
  if (flock(lock_fd, LOCK_EX | LOCK_NB) < 0) {
    const int error = errno == EWOULDBLOCK ? EBUSY : errno;
    close(lock_fd);
    return -error;
  }
  exclusive_mic* mic = calloc(1, sizeof *mic);
  const int timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (mic == NULL || timer_fd < 0) {
    close(lock_fd);
    if (timer_fd >= 0) close(timer_fd);
    free(mic);
    return -ENOMEM;
  }
  mic->lock_fd = lock_fd;
  mic->timer_fd = timer_fd;
  mic->vanish_after_ms = vanish_after_ms;
  mic->hangup_after_ms = hangup_after_ms;
  mic->hangup_poll_error = strcmp(hangup_as, "poll-error") == 0;
  mic->io.version = SND_PCM_IOPLUG_VERSION;
  mic->io.name = "exclusive test microphone";
  mic->io.callback = &callbacks;
  mic->io.private_data = mic;
  mic->io.poll_fd = timer_fd;
  mic->io.poll_events = POLLIN;
  mic->io.mmap_rw = 0;
  int err = snd_pcm_ioplug_create(&mic->io, name, stream, mode);
  if (err < 0) {
    close(timer_fd);
    close(lock_fd);
    free(mic);
    return err;
  }
  const unsigned int access[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
  const unsigned int formats[] = {SND_PCM_FORMAT_S16_LE};
  if ((err = snd_pcm_ioplug_set_param_list(&mic->io, SND_PCM_IOPLUG_HW_ACCESS, 1, access)) < 0 ||
      (err = snd_pcm_ioplug_set_param_list(&mic->io, SND_PCM_IOPLUG_HW_FORMAT, 1, formats)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&mic->io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 1)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&mic->io, SND_PCM_IOPLUG_HW_RATE, 16000, 16000)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&mic->io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 640, 64000)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&mic->io, SND_PCM_IOPLUG_HW_PERIODS, 2, 64)) < 0) {
    snd_pcm_ioplug_delete(&mic->io);
    return err;
  }
  *pcmp = mic->io.pcm;
  return 0;
}

SND_PCM_PLUGIN_SYMBOL(bmexclusive);
