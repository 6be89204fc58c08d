#pragma once
// An energy voice-activity detector that cuts a 16 kHz stream into utterances for transcription.
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace speech {

struct SegmenterConfig {
  std::size_t frame_len = 480;               // samples per analysis frame (at least 1)
  std::size_t end_silence_frames = 20;       // consecutive silent frames that end a segment
  std::size_t min_speech_frames = 10;        // speech frames a segment needs to be emitted
  std::size_t max_segment_samples = 480000;  // length at which an open segment is cut
  std::size_t preroll_frames = 7;            // silent frames put ahead of the next segment
  float min_threshold = 0.01f;               // lowest speech threshold (frame RMS)
  float threshold_ratio = 3.0f;              // multiple of the noise floor that is the threshold
};

using Segment = std::vector<float>;

class Segmenter {
 public:
  explicit Segmenter(SegmenterConfig config = {});

  // Feeds samples; returns the segments finished by them, oldest first.
  std::vector<Segment> push(std::span<const float> samples);
  // Ends the stream: the pending tail joins the open segment, which is closed.
  std::optional<Segment> flush();
  // Closes the open segment; returns it when it held enough speech.
  std::optional<Segment> finish_segment();

  bool in_speech() const { return in_speech_; }
  std::size_t speech_frames() const { return speech_frames_; }
  std::size_t silence_frames() const { return silence_frames_; }
  float noise_floor() const { return noise_floor_; }
  const SegmenterConfig& config() const { return config_; }
  std::span<const float> open_segment() const { return segment_; }
  std::span<const float> pending() const { return pending_; }
  std::span<const float> preroll() const { return preroll_; }

 private:
  void take_frame(std::span<const float> frame, std::vector<Segment>& finished);
  void end_test(std::vector<Segment>& finished);

  SegmenterConfig config_;
  std::vector<float> pending_;
  std::vector<float> preroll_;
  std::vector<float> segment_;
  std::size_t speech_frames_ = 0;
  std::size_t silence_frames_ = 0;
  // 0.0 until the first silent frame has been measured.
  float noise_floor_ = 0.0f;
  bool in_speech_ = false;
};

}  // namespace speech
