// The whisper.cpp engine on generated tiny models: loading, transcription from several threads,
// and damaged files refused as errors inside this process (a crash would end the test run).
#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <ggml-backend.h>
#include <gtest/gtest.h>

#include "speech/engine.hpp"
#include "speech/model_file.hpp"
#include "speech/tests/server_support.hpp"
#include "speech/tests/support.hpp"
#include "speech/tools/tiny_model.hpp"

namespace speech {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Writes one tiny model for the whole suite, loads it with load_whisper and runs generated tones
// through the engine. The damage tests edit copies of that model's bytes at known offsets, save
// them under other names in the shared directory, and hand them to check_model_file and then
// load_whisper. The shared model file and its bytes must stay unchanged, since the fixture's tests
// read them in whatever order they run. The remaining tests cover transcript clean-up, UTF-8
// checking, processor requirements and the thread count; one of them runs the probe program under
// qemu.
constexpr std::string_view kLoadFailure = "the speech model could not be loaded: ";

// Samples are at 16000 a second, so tone(2.0) gives 32000 and tone(0.05) gives 800. The phase is
// computed in double and only the finished sine is narrowed, which keeps long tones accurate.
std::vector<float> tone(double seconds) {
  std::vector<float> samples(static_cast<std::size_t>(seconds * 16000));
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = 0.3F * static_cast<float>(std::sin(static_cast<double>(i) * 2 * M_PI * 440 / 16000));
  return samples;
}

// The directory and the model's bytes are static pointers, so they are made once for the suite and
// removed in its teardown, not at program exit.
class Engine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Must come before the write, because model() builds its path from dir_.
    dir_ = new TempDir();
    const base::Status written = tools::write_tiny_model(model());
    // A failure here returns before bytes_ is set; the teardown's delete accepts the null pointer
    // that remains.
    ASSERT_TRUE(written) << written.error();
    bytes_ = new std::string(read_file(model()));
  }
  static void TearDownTestSuite() {
    delete bytes_;
    delete dir_;
  }
  static std::filesystem::path model() { return *dir_ / "tiny.bin"; }
  static const std::string& bytes() { return *bytes_; }

  static TempDir* dir_;
  static std::string* bytes_;
};
TempDir* Engine::dir_ = nullptr;
std::string* Engine::bytes_ = nullptr;

TEST_F(Engine, LoadsTheTinyModelAndTranscribesWithEachLanguageChoice) {
  const auto loaded = load_whisper(model());
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_NE(*loaded, nullptr);
  const auto samples = tone(2.0);
  // Covers both paths of the optional argument: no language given, and one named by the caller.
  for (const std::optional<std::string>& language : {std::optional<std::string>{}, std::optional<std::string>{"de"}}) {
    const base::Result<std::string> result = (*loaded)->transcribe(samples, language);
    ASSERT_TRUE(result) << result.error();
    // The tiny model says " hello" to everything; the clean-up trims it.
    EXPECT_EQ(*result, "hello");
  }
}

TEST_F(Engine, TranscribesOnSeveralThreadsAtOnceWithOneEngine) {
  const auto loaded = load_whisper(model());
  ASSERT_TRUE(loaded && *loaded);
  const auto samples = tone(1.5);
  // Every slot exists before a thread starts, so each thread writes only its own element and no
  // lock is needed. The placeholder is a failure, so a slot that was never written fails the
  // checks below.
  std::vector<base::Result<std::string>> results(4, base::Failure{"not run"});
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] { results[i] = (*loaded)->transcribe(samples, "en"); });
  // The joins must precede the reads of results: they make the threads' writes visible here.
  for (auto& t : threads) t.join();
  for (const auto& result : results) {
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, "hello");
  }
}

TEST_F(Engine, RefusesInputItCannotRunAndStaysUsable) {
  const auto loaded = load_whisper(model());
  ASSERT_TRUE(loaded && *loaded);
  // The engine must answer an empty buffer with an error value, and the last call in this test
  // shows that neither refusal spoils the engine for later work.
  const auto empty = (*loaded)->transcribe({}, std::nullopt);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "Input sample buffer was empty.");
  // The explicit length 3 keeps the null byte; without it the string would end after the \"e\" and
  // become an ordinary language name.
  const auto nul = (*loaded)->transcribe(tone(1.0), std::string("e\0n", 3));
  ASSERT_FALSE(nul);
  EXPECT_NE(nul.error().find("null byte"), std::string::npos);
  const auto after = (*loaded)->transcribe(tone(1.0), std::nullopt);
  EXPECT_TRUE(after) << after.error();
}

TEST_F(Engine, WhispersWarningsGoToTheLogNotToStandardOutput) {
  const auto loaded = load_whisper(model());
  ASSERT_TRUE(loaded && *loaded);
  testing::LogLines log;
  ::testing::internal::CaptureStdout();
  (void)(*loaded)->transcribe(tone(0.05), std::nullopt);  // whisper warns below 100 ms
  // The capture redirects the file descriptor itself, so text printed by C code is caught as well
  // as text sent through std::cout.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  bool warned = false;
  // The prefix must stand at the very start of the line; a message that merely contains it does
  // not count.
  for (const auto& line : log.messages()) warned = warned || line.find("[Dictation] whisper: ") == 0;
  EXPECT_TRUE(warned);
}

TEST_F(Engine, RefusesPathsWhisperCannotTake) {
  // The byte 0xff never occurs in valid UTF-8. This refusal carries its own sentence, without the
  // kLoadFailure prefix that the two cases below have.
  const auto bad = load_whisper(std::filesystem::path(std::string("/tmp/bad\xff.bin")));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "the model path is not valid UTF-8");
  // The length 13 counts seven characters, the null byte and \"c.bin\". The null byte is therefore
  // at index 7, the number expected in the message.
  const auto nul = load_whisper(std::filesystem::path(std::string("/tmp/ab\0c.bin", 13)));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error(), std::string(kLoadFailure) + "A null byte was detected in a user-provided string. Index: 7");
  const auto missing = load_whisper(*dir_ / "missing.bin");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with(kLoadFailure)) << missing.error();
}

// Offsets in the tiny file: magic (4), hyperparameters (44), mel filters (8 + 80 × 201 × 4), then
// the vocabulary count and entries.
constexpr std::size_t kHparams = 4;
// The sum is 64376. It holds only for 80 mel bands: with 128 the vocabulary would begin at 102968,
// so these offsets do not fit the larger layout tested further down.
constexpr std::size_t kVocab = 4 + 44 + 8 + 80 * 201 * 4;

// Overwrites four bytes in the host's byte order and leaves the size alone; at + 4 must not pass
// the end. The copy goes through memcpy because vocabulary entries vary in length, so what follows
// them may start at an unaligned offset.
void put_i32(std::string& bytes, std::size_t at, std::int32_t value) { std::memcpy(&bytes[at], &value, 4); }

// The offset of the first tensor record (just past the vocabulary).
std::size_t first_tensor(const std::string& bytes) {
  // Nothing here checks bounds, so the bytes must come from the undamaged model.
  std::int32_t words = 0;
  std::memcpy(&words, &bytes[kVocab], 4);
  std::size_t at = kVocab + 4;
  for (std::int32_t i = 0; i < words; ++i) {
    std::uint32_t len = 0;
    std::memcpy(&len, &bytes[at], 4);
    // Each entry is a 4-byte length and then its text. Two words of 3 and 5 bytes after the count
    // would put the first tensor at 64376 + 4 + 7 + 9 = 64396.
    at += 4 + len;
  }
  return at;
}

// The function edits a copy of the model in place, and the name labels a failure in the test's
// trace.
struct Damage {
  std::string name;
  std::function<void(std::string&)> apply;
};

TEST_F(Engine, EveryDamagedFileIsAnErrorNeverACrash) {
  // Found once from the sound bytes, because a damaged count or length would lead the walk astray.
  const std::size_t tensors = first_tensor(bytes());
  // Offsets from kHparams step by 4 per field: + 0 is the vocabulary size, + 16 and + 32 the layer
  // counts, + 24 a state size, + 40 the ftype. The hyperparameters take 44 bytes, so + 44 is
  // already the filters' band count. Within a tensor record, + 0 is the number of dimensions, + 4
  // the name length, + 8 the type and + 12 the shape; with two dimensions the name starts at + 12
  // + 8.
  const std::vector<Damage> cases = {
      {"empty file", [](std::string& b) { b.clear(); }},
      {"header cut short", [](std::string& b) { b.resize(20); }},
      {"bad magic", [](std::string& b) { b[0] = 'x'; }},
      {"invalid ftype", [](std::string& b) { put_i32(b, kHparams + 40, 4); }},
      // whisper.cpp 1.9.1 aborts in its convolution on an all-F32 model.
      {"all-F32 weights", [](std::string& b) { put_i32(b, kHparams + 40, 0); }},
      {"negative ftype", [](std::string& b) { put_i32(b, kHparams + 40, -1); }},
      {"unknown ftype", [](std::string& b) { put_i32(b, kHparams + 40, 1077); }},
      {"absurd audio layer count", [](std::string& b) { put_i32(b, kHparams + 16, 1 << 30); }},
      {"absurd text layer count", [](std::string& b) { put_i32(b, kHparams + 32, -3); }},
      {"absurd vocabulary size", [](std::string& b) { put_i32(b, kHparams, 1 << 30); }},
      {"absurd vocabulary count", [](std::string& b) { put_i32(b, kVocab, 1 << 30); }},
      {"vocabulary entry past the end", [](std::string& b) { put_i32(b, kVocab + 4, 0x7fffffff); }},
      {"mismatched state sizes", [](std::string& b) { put_i32(b, kHparams + 24, 32); }},
      {"mel filters of another size", [](std::string& b) { put_i32(b, kHparams + 44, 81); }},
      {"cut inside the mel filters", [](std::string& b) { b.resize(kVocab - 100); }},
      {"cut inside the vocabulary", [](std::string& b) { b.resize(kVocab + 1000); }},
      {"no tensors at all", [tensors](std::string& b) { b.resize(tensors); }},
      {"cut inside a tensor record", [tensors](std::string& b) { b.resize(tensors + 7); }},
      {"cut inside tensor data", [](std::string& b) { b.resize(b.size() - 1000); }},
      {"one byte short", [](std::string& b) { b.pop_back(); }},
      {"five trailing bytes", [](std::string& b) { b.append(5, '\0'); }},
      {"a trailing garbage record", [](std::string& b) { b.append(100, '\x7f'); }},
      {"too many dimensions", [tensors](std::string& b) { put_i32(b, tensors, 9); }},
      {"zero-length name", [tensors](std::string& b) { put_i32(b, tensors + 4, 0); }},
      {"huge name", [tensors](std::string& b) { put_i32(b, tensors + 4, 1 << 30); }},
      {"unknown tensor type", [tensors](std::string& b) { put_i32(b, tensors + 8, 99); }},
      {"removed tensor type", [tensors](std::string& b) { put_i32(b, tensors + 8, 4); }},
      {"wrong shape", [tensors](std::string& b) { put_i32(b, tensors + 12, 17); }},
      {"unknown tensor name", [tensors](std::string& b) { b[tensors + 12 + 8] = 'X'; }},
  };
  for (const auto& damage : cases) {
    SCOPED_TRACE(damage.name);
    // A fresh copy for each case, so that every file has exactly one kind of damage.
    std::string broken = bytes();
    damage.apply(broken);
    const auto path = *dir_ / "damaged.bin";
    write_file(path, broken);
    // The check has to refuse the file by itself; a refusal that came only from the load would
    // fail here.
    EXPECT_FALSE(check_model_file(path));
    const auto loaded = load_whisper(path);
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().starts_with(kLoadFailure)) << loaded.error();
  }
}

// Every offset where a tensor record begins (n_dims, name length, type, shape, name).
std::vector<std::size_t> tensor_records(const std::string& bytes) {
  std::vector<std::size_t> records;
  std::size_t at = first_tensor(bytes);
  // A record does not store the size of its data, so the walk takes it from the expected tensors.
  // This relies on the file holding them in the same order as this list.
  const auto specs = expected_tensors(tools::TinyModelOptions::tiny_hparams());
  // Stops when fewer than 12 bytes are left, since the fixed part of a record could not be read.
  for (std::size_t i = 0; i < specs.size() && at + 12 <= bytes.size(); ++i) {
    records.push_back(at);
    std::int32_t dims = 0;
    std::int32_t name_len = 0;
    std::memcpy(&dims, &bytes[at], 4);
    std::memcpy(&name_len, &bytes[at + 4], 4);
    // Steps over the head: with two dimensions and a 10-byte name that is 12 + 8 + 10 = 30 bytes.
    // The next line adds the data.
    at += 12 + 4 * static_cast<std::size_t>(dims) + static_cast<std::size_t>(name_len);
    at += tensor_bytes(specs[i].type, specs[i].ne).value_or(0);
  }
  return records;
}

TEST_F(Engine, RandomDamageToTheStructureNeverCrashesTheLoad) {
  // Bytes of the header, the vocabulary's count and first entries, and every tensor record's
  // head, each overwritten with a random value; what the check lets through must load.
  std::vector<std::size_t> spots;
  // Takes offsets 0 to 55 and the 40 bytes from the vocabulary count on, 96 in all. The filter
  // values between them are left out because they are data, not structure.
  for (std::size_t i = 0; i < kVocab + 40; ++i)
    if (i < 56 || i >= kVocab) spots.push_back(i);
  // 24 bytes cover the 12 fixed ones, the shape, and at least part of what follows it.
  for (std::size_t record : tensor_records(bytes()))
    for (std::size_t i = 0; i < 24; ++i) spots.push_back(record + i);
  // The seed is fixed and the standard defines this generator's sequence, so a failing round comes
  // back on the next run.
  std::mt19937 gen(11);
  int accepted = 0;
  for (int round = 0; round < 300; ++round) {
    std::string broken = bytes();
    const std::size_t at = spots[gen() % spots.size()];
    // The new value can equal the old one, which leaves the file sound, so an accepted file is not
    // an error in itself.
    broken[at] = static_cast<char>(gen() & 0xff);
    const auto path = *dir_ / "mutated.bin";
    write_file(path, broken);
    if (!check_model_file(path)) continue;
    ++accepted;
    const auto loaded = load_whisper(path);
    // A load that returns an error passes too; a success holding a null engine does not. The
    // offset in the message tells which byte was hit.
    EXPECT_TRUE(!loaded || *loaded) << "offset " << at;
  }
  EXPECT_LT(accepted, 300);  // most damage is caught by the check itself
}

TEST_F(Engine, TheStructureCheckAcceptsWhatWhisperLoads) {
  // The large-v3 layout (128 mel bands, 51866 tokens), and a model padded to a chosen size.
  tools::TinyModelOptions large;
  large.hparams.n_mels = 128;
  large.hparams.n_vocab = 51866;
  tools::TinyModelOptions padded;
  // The size asked for is larger than the natural one, so the writer has to fill the difference
  // and the structure check has to accept the filling.
  padded.exact_size = tools::tiny_model_size() + 12345;
  // Head counts are not fixed by the tensor shapes; every divisor of the state size must run.
  tools::TinyModelOptions one_head;
  one_head.hparams.n_audio_head = one_head.hparams.n_text_head = 1;
  tools::TinyModelOptions many_heads;
  many_heads.hparams.n_audio_head = many_heads.hparams.n_text_head = 16;
  for (const auto& options : {large, padded, one_head, many_heads}) {
    const auto path = *dir_ / "variant.bin";
    const base::Status written = tools::write_tiny_model(path, options);
    ASSERT_TRUE(written) << written.error();
    if (options.exact_size) {
      EXPECT_EQ(std::filesystem::file_size(path), *options.exact_size);
    }
    // Checked before the load, so a failure shows whether the check or whisper turned the model
    // away.
    const base::Status whole = check_model_file(path);
    EXPECT_TRUE(whole) << whole.error();
    const auto loaded = load_whisper(path);
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_NE(*loaded, nullptr);
    const auto result = (*loaded)->transcribe(tone(1.0), std::nullopt);
    EXPECT_TRUE(result) << result.error();
  }
}

// Trimming comes before the bracket test: \" (music) \" becomes \"(music)\" and is then dropped.
// The brackets must be a pair of one kind on two separate characters, so \"(mixed]\" and a lone
// \"(\" stay while \"()\" goes.
TEST(Transcript, TrimsAndDropsTextWrappedWholeInBrackets) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  hello world \n", "hello world"},
      {" (music) ", ""},
      {"[BLANK_AUDIO]", ""},
      {"(a) and (b)", ""},  // only the first and the last character count
      {"(only opens", "(only opens"},
      {"closes only)", "closes only)"},
      {"(", "("},
      {"[", "["},
      {"()", ""},
      {"(mixed]", "(mixed]"},
      {"   ", ""},
  };
  for (const auto& [joined, expected] : cases) EXPECT_EQ(finish_transcript(joined), expected) << joined;
}

TEST(Transcript, FindsWhereTextStopsBeingUtf8) {
  // No index means that the text is valid. An index without a length means that the text ends
  // inside a sequence; with a length, that many bytes are wrong there. In \"\\xe2\\x82(\" the
  // first two bytes start a sequence that the bracket breaks, hence index 0 and length 2.
  struct Case {
    std::string text;
    std::optional<std::size_t> index;
    std::optional<std::size_t> length;
  };
  const std::vector<Case> cases = {
      {"plain", std::nullopt, std::nullopt},
      {"gr\xc3\xbc\xc3\x9f", std::nullopt, std::nullopt},
      {"ab\xff", 2, 1},
      {"a\xc3(", 1, 1},
      {"\xe2\x82(", 0, 2},
      {"\xed\xa0\x80", 0, 1},  // a surrogate
      {"\xf0\x9f\x98", 0, std::nullopt},  // ends inside a sequence
      {"x\xe2", 1, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto problem = utf8_problem(c.text);
    EXPECT_EQ(problem.has_value(), c.index.has_value()) << c.text;
    // There is nothing to compare when either side is empty; a disagreement about that was already
    // reported above.
    if (!problem || !c.index) continue;
    EXPECT_EQ(problem->index, *c.index);
    EXPECT_EQ(problem->length, c.length);
  }
}

#ifdef GGML_BACKEND_DL
// The shipped build's processor code comes in one module per processor generation: the one
// loaded must use what this processor has (ggml lists what its module was built with).
TEST_F(Engine, LoadsTheProcessorCodeThatUsesThisProcessorsWidestInstructions) {
  // The load comes first so that the processor module is in place when ggml is asked for its CPU
  // device.
  const auto loaded = load_whisper(model());
  ASSERT_TRUE(loaded && *loaded);
  ggml_backend_dev_t cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
  ASSERT_NE(cpu, nullptr);
  ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(cpu);
  // The function is looked up by name because the module is loaded at run time and cannot be
  // linked against.
  auto features = reinterpret_cast<ggml_backend_get_features_t>(
      ggml_backend_reg_get_proc_address(reg, "ggml_backend_get_features"));
  ASSERT_NE(features, nullptr);
  std::vector<std::string> built_with;
  // The list has no count; an entry with a null name ends it.
  for (auto* f = features(reg); f->name != nullptr; ++f) built_with.emplace_back(f->name);
  const auto has = [&](const std::string& name) {
    return std::find(built_with.begin(), built_with.end(), name) != built_with.end();
  };
  EXPECT_TRUE(has("AVX2") && has("FMA") && has("F16C"));
  // Equality works both ways: it fails for a module narrower than the processor and for one that
  // needs instructions the processor lacks.
  EXPECT_EQ(has("AVX512"), __builtin_cpu_supports("avx512f") != 0);
  EXPECT_EQ(has("AVX512_VNNI"), __builtin_cpu_supports("avx512vnni") != 0);
}
#endif

TEST(EngineProcessor, NamesEveryMissingInstructionSetAndAcceptsAFullSet) {
  struct Case {
    ProcessorFeatures features;
    std::string problem;  // empty: the engine runs
  };
  const std::string lacks = "this processor cannot run the speech engine: it lacks the ";
  // The missing sets are named in a fixed order, AVX, AVX2, FMA, F16C, BMI2, whichever of them are
  // absent.
  const Case cases[] = {
      {{.avx = true, .avx2 = true, .fma = true, .f16c = true, .bmi2 = true}, ""},
      {{.avx = true, .avx2 = false, .fma = true, .f16c = true, .bmi2 = true}, lacks + "AVX2 instructions"},
      {{.avx = true, .avx2 = true, .fma = false, .f16c = false, .bmi2 = true}, lacks + "FMA, F16C instructions"},
      {{.avx = true, .avx2 = true, .fma = true, .f16c = true, .bmi2 = false}, lacks + "BMI2 instructions"},
      {{}, lacks + "AVX, AVX2, FMA, F16C, BMI2 instructions"},
  };
  for (const Case& c : cases) {
    const base::Status runs = processor_problem(c.features);
    EXPECT_EQ(runs.ok() ? "" : runs.error(), c.problem);
  }
  // The machine that runs the tests runs the engine (every other test here loads it).
  EXPECT_TRUE(processor_problem(this_processor()));
}

// The probe program on processors emulated by qemu's user mode: where the instructions are
// missing the load is refused with the sentence and the process goes on; where they are there,
// the same binary transcribes. (qemu checks what the processor reports, not every instruction.)
TEST(EngineProcessor, AnOlderProcessorRefusesTheLoadWithoutEndingTheProcess) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The skip returns from the test, so nothing below it runs in such a build.
  GTEST_SKIP() << "sanitizer runtimes do not run under qemu's user mode";
#endif
  TempDir dir;
  const auto model = dir / "tiny.bin";
  const base::Status written = tools::write_tiny_model(model);
  ASSERT_TRUE(written) << written.error();
  const std::string lacks = "refused: this processor cannot run the speech engine: it lacks the ";
  // The outputs are compared whole, with the probe's own prefix and newline. Westmere has none of
  // the five sets, SandyBridge adds AVX, and Haswell has them all.
  const struct {
    const char* cpu;
    std::string output;
  } cases[] = {
      {"Westmere", lacks + "AVX, AVX2, FMA, F16C, BMI2 instructions\n"},
      {"SandyBridge", lacks + "AVX2, FMA, F16C, BMI2 instructions\n"},
      {"Haswell", "transcribed: hello\n"},
  };
  for (const auto& c : cases) {
    int code = -1;
    const std::string output = testing::capture(
        fmt::format("qemu-x86_64 -cpu {} {} {} 2>/dev/null", c.cpu, BM_ENGINE_PROBE, testing::quote(model.string())),
        &code);
    // The probe exits 0 for a refusal as well as for a transcript, so another code means that it
    // did not reach its normal end.
    EXPECT_EQ(code, 0) << c.cpu;
    EXPECT_EQ(output, c.output) << c.cpu;
  }
}

}  // namespace
}  // namespace speech

TEST(TranscriptionThreads, FollowTheCpusThisProcessMayUseCappedAtEight) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  // The allowed CPUs are collected by number because the process may already be confined to some
  // of them, and CPU 0 need not be among those.
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &saved)) cpus.push_back(cpu);
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs to restrict to one";

  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpus[0], &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  // The result is kept and the old mask restored before anything is compared, so a wrong count
  // cannot leave the later tests pinned to one CPU.
  const int restricted = speech::transcription_threads();
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);

  EXPECT_EQ(restricted, 1) << "a process pinned to one CPU runs one thread";
  // Asking again after the restore shows that the count follows the current mask and is not
  // remembered from the first call: 4 allowed CPUs give 4 threads, 16 give 8.
  EXPECT_EQ(speech::transcription_threads(), std::min<int>(static_cast<int>(cpus.size()), 8));
}
