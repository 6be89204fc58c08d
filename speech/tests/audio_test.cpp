/*
 * Checks the channel mixing and the conversion to 16000 Hz that come before transcription. The
 * resampler tests feed signals whose right output can be worked out by hand, then compare values,
 * output lengths and the state carried between calls: the position of the next output and the last
 * input sample. Calls on one resampler therefore form a single stream, and their order matters.
 */
#include "speech/audio.hpp"

#include <cmath>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

namespace speech {
namespace {

// With step 1 a sample's value equals its index, so an interpolated output reads directly as the
// input position it was taken from.
std::vector<float> ramp(std::size_t n, float step = 1.0f) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i) * step;
  return v;
}

TEST(Downmix, AveragesWholeFramesAndDropsAnIncompleteOne) {
  struct Case {
    std::vector<float> in;
    unsigned channels;
    std::vector<float> out;
  };
  // A count of 0 behaves like mono. With three channels, (3+6+9)/3 = 6 and (1+1+1)/3 = 1, and the
  // lone 5 is dropped.
  const std::vector<Case> cases = {
      {{1, 3, 5, 7, 9}, 2, {2, 6}},
      {{1, 3, 5, 7, 9}, 1, {1, 3, 5, 7, 9}},
      {{1, 3, 5, 7, 9}, 0, {1, 3, 5, 7, 9}},
      {{3, 6, 9, 1, 1, 1, 5}, 3, {6, 1}},
      {{1, 2}, 3, {}},
      {{}, 2, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(downmix(c.in, c.channels), c.out) << "channels " << c.channels;
  }
}

TEST(Resampler, EqualRateIsACopyAndLeavesTheStateAlone) {
  Resampler r(16000);
  const auto in = ramp(333, 0.001f);
  EXPECT_EQ(r.resample(in), in);
  EXPECT_EQ(r.resample(in), in);
  EXPECT_EQ(r.pos(), 0.0);
  EXPECT_EQ(r.last(), 0.0f);
}

TEST(Resampler, Downsampling48kTakesEveryThirdSampleAcrossAnyChunking) {
  const auto in = ramp(480);
  Resampler whole(48000);
  const auto out = whole.resample(in);
  ASSERT_EQ(out.size(), 160u);
  for (std::size_t k = 0; k < out.size(); ++k) EXPECT_EQ(out[k], static_cast<float>(3 * k));
  EXPECT_EQ(whole.pos(), 0.0);

  Resampler split(48000);
  std::vector<float> joined;
  std::size_t at = 0;
  for (const std::size_t len : {1u, 7u, 472u}) {
    const auto part = split.resample(std::span<const float>(in).subspan(at, len));
    joined.insert(joined.end(), part.begin(), part.end());
    at += len;
    // An output needs the input sample after its position too: one sample gives nothing, eight so
    // far give positions 0, 3 and 6, and the rest give 9 to 477.
    EXPECT_EQ(part.size(), len == 1 ? 0u : (len == 7 ? 3u : 157u)) << "chunk of " << len;
  }
  EXPECT_EQ(joined, out);
}

TEST(Resampler, Upsampling8kInterpolatesFromThePreviousChunksLastSample) {
  Resampler r(8000);
  const auto first = ramp(480);
  const auto out = r.resample(first);
  // Positions advance by 0.5 and stop below 479, giving 958. Position 479 waits for its right
  // neighbour, so it becomes 479 - 480 = -1 relative to the next chunk.
  ASSERT_EQ(out.size(), 958u);
  for (std::size_t k = 0; k < out.size(); ++k) EXPECT_EQ(out[k], 0.5f * static_cast<float>(k));
  EXPECT_EQ(r.pos(), -1.0);
  EXPECT_EQ(r.last(), 479.0f);

  const std::vector<float> next = {1000.0f, 1002.0f, 1004.0f};
  const auto more = r.resample(next);
  ASSERT_GE(more.size(), 2u);
  EXPECT_EQ(more[0], 479.0f);
  EXPECT_EQ(more[1], (479.0f + 1000.0f) / 2.0f);
}

TEST(Resampler, EmptyChunkYieldsNothingAndChangesNothing) {
  Resampler r(44100);
  (void)r.resample(ramp(100));
  // The position is about -0.775 and the last sample 99 here, so a reset to zero would show.
  const double pos = r.pos();
  const float last = r.last();
  EXPECT_TRUE(r.resample({}).empty());
  EXPECT_EQ(r.pos(), pos);
  EXPECT_EQ(r.last(), last);
}

// An uneven ratio in uneven chunks: the same number of samples as one call, equal up to the last
// bits of the carried position.
TEST(Resampler, ChunkedStreamMatchesOneCallForCommonRates) {
  for (const std::uint32_t rate : {8000u, 11025u, 22050u, 44100u, 48000u, 96000u, 192000u}) {
    std::vector<float> in(rate);  // one second of a 440 Hz tone
    for (std::size_t i = 0; i < in.size(); ++i) {
      in[i] = static_cast<float>(std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / rate));
    }
    Resampler once(rate);
    const auto whole = once.resample(in);
    Resampler chunked(rate);
    std::vector<float> joined;
    std::size_t at = 0;
    std::size_t len = 1;
    while (at < in.size()) {
      const std::size_t n = std::min(len, in.size() - at);
      const auto part = chunked.resample(std::span<const float>(in).subspan(at, n));
      joined.insert(joined.end(), part.begin(), part.end());
      at += n;
      // Repeatable uneven lengths from 1 to 1013: 1, 8, 57, 400, 775 and so on.
      len = len * 7 % 1013 + 1;
    }
    // Must stop the test on a mismatch, since the loop below indexes both vectors by one size.
    ASSERT_EQ(joined.size(), whole.size()) << rate;
    for (std::size_t k = 0; k < whole.size(); ++k) ASSERT_NEAR(joined[k], whole[k], 1e-4) << rate;
    // About one second at 16 kHz, and the tone is still a 440 Hz tone.
    EXPECT_NEAR(static_cast<double>(whole.size()), 16000.0, 2.0) << rate;
    for (std::size_t k = 0; k < whole.size(); k += 97) {
      const double expected = std::sin(2.0 * M_PI * 440.0 * static_cast<double>(k) / 16000.0);
      // Linear interpolation strays most between widely spaced samples: up to about 0.015 at 8000
      // Hz, but 0.002 at 22050.
      ASSERT_NEAR(whole[k], expected, rate < 16000 ? 0.05 : 0.01) << rate << " at " << k;
    }
  }
}

// A device that reports a rate of 0 must not hang its capture thread.
TEST(Resampler, RateZeroYieldsNothing) {
  Resampler r(0);
  EXPECT_TRUE(r.resample(ramp(480)).empty());
}

}  // namespace
}  // namespace speech
