/*
 * Cuts a stream of samples into speech segments by loudness, with a threshold that follows the
 * background noise. `push` collects samples and passes whole frames to `take_frame`, which adds
 * each to the open segment or to the preroll. Segments close in `finish_segment`, reached through
 * `end_test` or `flush`. State carries over between calls, so a stream must be pushed in order.
 */
#include "speech/vad.hpp"

#include <cmath>
#include <utility>

namespace speech {
namespace {

float frame_rms(std::span<const float> frame) {
  float sum = 0.0f;
  for (const float s : frame) sum += s * s;
  return std::sqrt(sum / static_cast<float>(frame.size()));
}

// The larger of the two; when one is NaN, the other.
float larger(float a, float b) { return std::fmax(a, b); }

}  // namespace

Segmenter::Segmenter(SegmenterConfig config) : config_(config) {
  // A frame of no samples would never end the frame loop.
  if (config_.frame_len == 0) config_.frame_len = 1;
}

std::vector<Segment> Segmenter::push(std::span<const float> samples) {
  pending_.insert(pending_.end(), samples.begin(), samples.end());
  std::vector<Segment> finished;
  const std::size_t len = config_.frame_len;
  const std::size_t whole = pending_.size() / len * len;
  // Points into `pending_`, which must not change until the loop is done; hence the single erase
  // afterwards.
  const std::span<const float> frames(pending_.data(), whole);
  for (std::size_t at = 0; at < whole; at += len) take_frame(frames.subspan(at, len), finished);
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(whole));
  return finished;
}

void Segmenter::take_frame(std::span<const float> frame, std::vector<Segment>& finished) {
  const float rms = frame_rms(frame);
  const float threshold = larger(config_.min_threshold, config_.threshold_ratio * noise_floor_);
  if (rms > threshold) {
    if (in_speech_) {
      segment_.insert(segment_.end(), frame.begin(), frame.end());
      ++speech_frames_;
      silence_frames_ = 0;
      end_test(finished);
    } else {
      in_speech_ = true;
      speech_frames_ = 1;
      silence_frames_ = 0;
      // Silence inside a segment goes to the segment, so after one ends the preroll refills from
      // empty.
      segment_ = std::move(preroll_);
      preroll_.clear();
      segment_.insert(segment_.end(), frame.begin(), frame.end());
    }
    return;
  }
  // Zero means no floor yet, so the first silent frame that is not all zeros sets it outright.
  // Silent frames within speech move it too.
  noise_floor_ = noise_floor_ == 0.0f ? rms : 0.05f * rms + 0.95f * noise_floor_;
  if (in_speech_) {
    segment_.insert(segment_.end(), frame.begin(), frame.end());
    ++silence_frames_;
    end_test(finished);
    return;
  }
  preroll_.insert(preroll_.end(), frame.begin(), frame.end());
  const std::size_t keep = config_.frame_len * config_.preroll_frames;
  if (preroll_.size() > keep) {
    preroll_.erase(preroll_.begin(),
                   preroll_.begin() + static_cast<std::ptrdiff_t>(preroll_.size() - keep));
  }
}

void Segmenter::end_test(std::vector<Segment>& finished) {
  if (silence_frames_ >= config_.end_silence_frames ||
      segment_.size() >= config_.max_segment_samples) {
    if (auto segment = finish_segment()) finished.push_back(std::move(*segment));
  }
}

std::optional<Segment> Segmenter::finish_segment() {
  // Read before the reset. Without it, a `min_speech_frames` of 0 would let `flush` return a tail
  // of silence.
  const bool was_in_speech = in_speech_;
  const bool enough_speech = speech_frames_ >= config_.min_speech_frames;
  in_speech_ = false;
  speech_frames_ = 0;
  silence_frames_ = 0;
  Segment taken = std::move(segment_);
  segment_.clear();
  if (was_in_speech && enough_speech) return taken;
  return std::nullopt;
}

std::optional<Segment> Segmenter::flush() {
  // Added even outside speech, where `finish_segment` then discards it. The noise floor and the
  // preroll survive a flush.
  segment_.insert(segment_.end(), pending_.begin(), pending_.end());
  pending_.clear();
  return finish_segment();
}

}  // namespace speech
