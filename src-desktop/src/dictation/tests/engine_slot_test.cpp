// The engine slot with the real whisper engine on a generated tiny model that has exactly the
// base row's size, so that it counts as installed.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "speech/engine.hpp"
#include "dictation/engine_slot.hpp"
#include "speech/models.hpp"
#include "dictation/tests/fixture.hpp"
#include "speech/tools/tiny_model.hpp"

namespace bm::dictation {
namespace {

constexpr std::string_view kNotDownloaded =
    "model: The Base (multilingual) speech model is not downloaded yet — Settings → Dictation → Download.";

class EngineSlot : public testing::DictationFixture {
 protected:
  // ASSERT_TRUE returns only from this helper, which is why it is void: when writing the model
  // fails, the test is marked failed but its body still goes on.
  void install_base(std::uint64_t size = speech::MODELS[0].size) {
    std::filesystem::create_directories(models());
    speech::tools::TinyModelOptions options;
    options.exact_size = size;
    const base::Status written = speech::tools::write_tiny_model(models() / "ggml-base.bin", options);
    ASSERT_TRUE(written) << written.error();
  }
};

TEST_F(EngineSlot, AModelOneByteShortIsNotDownloaded) {
  // Only the size differs from the installed case, by one byte, so the refusal comes from the size
  // check and not from the contents.
  install_base(speech::MODELS[0].size - 1);
  const auto loaded = load_engine(state_);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), kNotDownloaded);
}

TEST_F(EngineSlot, TwoLoadsAtOnceLoadTheFileOnceAndShareTheEngine) {
  install_base();
  std::atomic<int> loads{0};
  // A state of its own, with a loader that counts its calls before loading for real; the fixture's
  // state_ takes no part here.
  DictationState counting([&loads](const std::filesystem::path& file) {
    ++loads;
    return speech::load_whisper(file);
  });
  // Each thread writes only its own result, and both are read after the joins, so they need no
  // lock. A result never assigned would show up as "not run".
  base::Result<std::shared_ptr<const speech::Transcriber>> first = base::Failure{"not run"};
  base::Result<std::shared_ptr<const speech::Transcriber>> second = base::Failure{"not run"};
  std::thread a([&] { first = load_engine(counting); });
  std::thread b([&] { second = load_engine(counting); });
  a.join();
  b.join();
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  ASSERT_NE(*first, nullptr);
  // Compares the pointers: both callers must hold the same engine object, not two equal ones.
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(loads.load(), 1);
  EXPECT_EQ(counting.loaded->id, "base");

  // Another selection that is not installed fails without touching the slot; back to base, the
  // same engine is handed out again.
  speech::testing::write_file(models() / "selected", "small");
  const auto small = load_engine(counting);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error(),
            "model: The Small (multilingual, more accurate) speech model is not downloaded yet — Settings → "
            "Dictation → Download.");
  // The trailing newline is deliberate: the selection must be recognised with it, as "small" was
  // without one.
  speech::testing::write_file(models() / "selected", "base\n");
  const auto again = load_engine(counting);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *first);
  // Still 1 after four calls: the refused selection neither evicted the engine nor caused a
  // reload.
  EXPECT_EQ(loads.load(), 1);
  // One second of audio at 16 kHz.
  const auto said = (*first)->transcribe(std::vector<float>(16000, 0.1F), std::nullopt);
  ASSERT_TRUE(said) << said.error();
  EXPECT_EQ(*said, "hello");
}

TEST_F(EngineSlot, ADamagedFileOfTheRightSizeIsAModelError) {
  std::filesystem::create_directories(models());
  // All zero bytes at the full size get past the size check, so the failure has to come from the
  // loader reading the header.
  speech::testing::write_file(models() / "ggml-base.bin", std::string(speech::MODELS[0].size, '\0'));
  const auto loaded = load_engine(state_);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "model: the speech model could not be loaded: the file is not a whisper model (bad magic)");
  // A failed load must leave the slot empty.
  EXPECT_FALSE(state_.loaded.has_value());
}

TEST_F(EngineSlot, OnceStoppingNoEngineIsHandedOutEvenWhenInstalled) {
  install_base();
  const auto loaded = load_engine(state_);
  ASSERT_TRUE(loaded && *loaded);
  {
    // What the exit sequence does, in one hold of the lock.
    std::lock_guard lock(state_.loaded_mutex);
    state_.stopping = true;
    // Drops only the slot's share; the local result above still keeps the engine alive.
    state_.loaded.reset();
  }
  // The model file is still in place, so the flag alone causes this refusal.
  const auto refused = load_engine(state_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "disabled: on-device dictation is shutting down");
}

}  // namespace
}  // namespace bm::dictation
