// The model table, the device's choice files and the language rules, on real files.
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/tests/file_size_limit.hpp"
#include "speech/models.hpp"
#include "speech/tests/support.hpp"

namespace speech {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Gives each test an empty device root of its own. The models folder does not exist until put() or
// the code under test creates it, which lets tests begin from the state of a device never used
// before.
class Models : public ::testing::Test {
 protected:
  void put(std::string_view name, std::string_view text) {
    std::filesystem::create_directories(models_dir(dir_.path()));
    write_file(models_dir(dir_.path()) / name, text);
  }
  TempDir dir_;
};

TEST(ModelTable, HoldsTheThreeModelsInOrderWithTheirSizesAndDigests) {
  ASSERT_EQ(MODELS.size(), 3U);
  EXPECT_EQ(MODELS[0].id, "base");
  EXPECT_EQ(MODELS[1].id, "small");
  EXPECT_EQ(MODELS[2].id, "large-v3-turbo-q5");
  // These hold for every row, so a new one must bring a digest of 64 lower-case hex digits and a
  // .bin file name.
  for (const auto& model : MODELS) {
    EXPECT_EQ(model.sha256.size(), 64U);
    EXPECT_EQ(model.sha256.find_first_not_of("0123456789abcdef"), std::string_view::npos);
    EXPECT_TRUE(model.file.ends_with(".bin"));
  }
  EXPECT_EQ(find_model("small")->file, "ggml-small.bin");
  // The lookup is exact. Trimming is left to the callers that read files, and case is not folded
  // anywhere for model ids.
  EXPECT_FALSE(find_model("Small").has_value());
  EXPECT_FALSE(find_model(" small").has_value());
  EXPECT_EQ(DICTATION_LANGUAGES.front().code, "auto");
  EXPECT_EQ(DICTATION_LANGUAGES.back().code, "ko");
}

// The file's text is trimmed but not lower-cased: " small\n" is found, "Small" is not. Anything
// that matches no row, an empty file included, quietly gives "base", so a caller always has a
// model to work with.
TEST_F(Models, TheSelectedFileNamesTheModelElseBase) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" small\n", "small"}, {"Small", "base"}, {"medium", "base"}, {"", "base"}, {"large-v3-turbo-q5", "large-v3-turbo-q5"},
  };
  EXPECT_EQ(selected_model(dir_.path()).id, "base");  // no file at all
  for (const auto& [text, id] : cases) {
    put("selected", text);
    EXPECT_EQ(selected_model(dir_.path()).id, id) << text;
  }
}

// No value means "detect the language", which is how a missing file, a blank one, "auto" and bytes
// that are not UTF-8 all read. Unlike the model choice, an unknown code such as "xx" comes back as
// it is.
TEST_F(Models, TheLanguageFileIsReadTrimmedAndLowerCased) {
  EXPECT_EQ(read_language(dir_.path()), std::nullopt);
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"  DE \n", "de"}, {"auto", std::nullopt}, {" \t\n", std::nullopt}, {"xx", "xx"}, {"\xff\xfe", std::nullopt},
  };
  for (const auto& [text, code] : cases) {
    put("language", text);
    EXPECT_EQ(read_language(dir_.path()), code) << text;
  }
}

// The arguments stand in order of precedence. Each is trimmed and lower-cased before the test, and
// blank or "auto" counts as no choice: {"auto", "fr", none} passes over the first and gives "fr".
TEST(PickLanguage, TakesTheFirstRealChoice) {
  using L = std::optional<std::string>;
  EXPECT_EQ(pick_language(L{}, L{"  "}, L{"EN"}), "en");
  EXPECT_EQ(pick_language(L{"auto"}, L{"fr"}, L{}), "fr");
  EXPECT_EQ(pick_language(L{}, L{}, L{}), std::nullopt);
  EXPECT_EQ(pick_language(L{" De "}, L{"fr"}, L{"en"}), "de");
  EXPECT_EQ(pick_language(L{"AUTO"}, L{}, L{"xx"}), "xx");  // not checked against the table
}

TEST_F(Models, SetLanguageWritesKnownCodesOnly) {
  const auto file = models_dir(dir_.path()) / "language";
  EXPECT_TRUE(set_language(dir_.path(), " EN "));  // also creates the folder
  EXPECT_EQ(read_file(file), "en");
  // Reading lets unknown codes through, writing does not. The error quotes the code after
  // lower-casing, and the file keeps its earlier value.
  const base::Status unknown = set_language(dir_.path(), "XY");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "unknown language xy");
  EXPECT_EQ(read_file(file), "en");
  EXPECT_TRUE(set_language(dir_.path(), "auto"));
  // "auto" is stored as a word and does not delete the file; reading turns it back into no value.
  EXPECT_EQ(read_file(file), "auto");
  EXPECT_EQ(read_language(dir_.path()), std::nullopt);

  // A models folder that cannot be created gives the system's text.
  write_file(dir_ / "plain-file", "x");
  // A folder cannot be made beneath a regular file, whatever rights the user has, so this fails
  // even when the tests run as root. The system words the message, so it is only required not to
  // be empty.
  const base::Status refused = set_language(dir_ / "plain-file", "en");
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().empty());
}

// Each choice file is replaced whole: a link planted at its path is replaced, not written
// through, and a write cut short leaves the earlier choice.
TEST_F(Models, TheChoiceFilesAreReplacedWholeNeverThroughALink) {
  std::filesystem::create_directories(models_dir(dir_.path()));
  write_file(dir_ / "victim", "precious");
  for (const char* name : {"language", "selected"}) {
    const auto file = models_dir(dir_.path()) / name;
    std::filesystem::create_symlink(dir_ / "victim", file);
  }
  EXPECT_TRUE(set_language(dir_.path(), "de"));
  EXPECT_TRUE(set_selected_model(dir_.path(), "small"));
  EXPECT_EQ(read_file(dir_ / "victim"), "precious");
  for (const char* name : {"language", "selected"}) {
    const auto file = models_dir(dir_.path()) / name;
    // symlink_status looks at the link itself; status would follow it and report a regular file
    // either way.
    EXPECT_FALSE(std::filesystem::is_symlink(std::filesystem::symlink_status(file))) << name;
  }
  EXPECT_EQ(read_language(dir_.path()), "de");
  EXPECT_EQ(selected_model(dir_.path()).id, "small");

  // Declared outside the block so that the results are checked after the limit is gone, when the
  // test framework can write its own output again.
  base::Status language_saved;
  base::Status model_saved;
  {
    // Even the two letters of "en" go past a limit of 1, so the write fails partway, as it would
    // on a full disk.
    const base::testing::FileSizeLimit limit(1);
    language_saved = set_language(dir_.path(), "en");
    model_saved = set_selected_model(dir_.path(), "base");
  }
  ASSERT_FALSE(language_saved);
  ASSERT_FALSE(model_saved);
  EXPECT_EQ(language_saved.error(), "File too large");
  EXPECT_EQ(read_file(models_dir(dir_.path()) / "language"), "de");
  EXPECT_EQ(read_file(models_dir(dir_.path()) / "selected"), "small");
  // Exactly the two choice files: a failed write must also remove whatever temporary file it
  // began.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(models_dir(dir_.path())),
                          std::filesystem::directory_iterator()), 2);
}

// Only the size counts; the row's digest is empty here and is not consulted. One byte less or more
// is not installed, which also rules out a file still being copied.
TEST_F(Models, InstalledMeansExactlyTheRowsSize) {
  ModelInfo row{"t", "T", "t.bin", "", 1000};
  EXPECT_FALSE(is_installed(dir_.path(), row));
  for (const auto& [size, installed] : std::vector<std::pair<std::size_t, bool>>{{999, false}, {1000, true}, {1001, false}}) {
    put("t.bin", std::string(size, 'x'));
    EXPECT_EQ(is_installed(dir_.path(), row), installed) << size;
  }
  // Through a symbolic link to a file of the right size.
  put("real.bin", std::string(1000, 'y'));
  std::filesystem::remove(models_dir(dir_.path()) / "t.bin");
  // The target is relative to the link's own folder. The link itself is only 8 bytes long, the
  // length of "real.bin", so a true answer means that the size was taken from the file behind it.
  std::filesystem::create_symlink("real.bin", models_dir(dir_.path()) / "t.bin");
  EXPECT_TRUE(is_installed(dir_.path(), row));
}

}  // namespace
}  // namespace speech
