// The inline dictation commands: the status object, and the model and language choices with the
// files they write, the loaded-model slot and the tray's mark.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dictation/commands.hpp"
#include "speech/models.hpp"
#include "dictation/tests/fixture.hpp"

namespace bm::dictation {
namespace {

using json = nlohmann::ordered_json;

// Adds a recorder in the tray's place: marks_ collects, in order, the codes that the language
// command reports.
class Commands : public testing::DictationFixture {
 protected:
  void SetUp() override {
    DictationFixture::SetUp();
    app_.on_language_selected = [this](const std::string& code) { marks_.push_back(code); };
  }
  // Writes a choice file directly, past the commands, so that tests can also try text with blanks
  // or capitals that a command would not have written.
  void write_choice(const std::string& file, const std::string& text) {
    std::filesystem::create_directories(models());
    speech::testing::write_file(models() / file, text);
  }
  std::vector<std::string> marks_;
};

TEST_F(Commands, StatusListsKeysTablesAndSizesInOrder) {
  const json status = json::parse(dictation_status(app_));
  std::vector<std::string> keys;
  // The json alias is ordered_json, which keeps keys in the order of the text; the plain json type
  // would sort them and hide a change of order.
  for (const auto& item : status.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"state", "model", "language", "device_language", "languages", "models"}));
  ASSERT_EQ(status["languages"].size(), 15U);
  EXPECT_EQ(status["languages"][0], json({{"code", "auto"}, {"label", "Auto-detect"}}));
  EXPECT_EQ(status["languages"][14], json({{"code", "ko"}, {"label", "Korean"}}));
  // Compared as text, so the order of the keys and of the models counts too.
  EXPECT_EQ(status["models"].dump(),
            R"j([{"id":"base","label":"Base (multilingual)","size_mb":141,"installed":false},)j"
            R"j({"id":"small","label":"Small (multilingual, more accurate)","size_mb":465,"installed":false},)j"
            R"j({"id":"large-v3-turbo-q5","label":"Large v3 Turbo (quantised, best)","size_mb":547,"installed":false}])j");
}

TEST_F(Commands, StatusOfTheChoicesAndSettings) {
  // An empty optional means that the file is not written or the variable is not set. The expected
  // `language` is a json value because it may be null.
  struct Case {
    std::string name;
    std::optional<std::string> language_file;
    std::optional<std::string> selected_file;
    std::optional<std::string> env_language;
    std::string model;
    json language;
    std::string device_language;
  };
  // `language` is the one in force, the device's choice before the setting, while
  // `device_language` shows the device's file alone. With "auto" in the file and "fr" in the
  // setting they are "fr" and "auto". Language codes are trimmed and lower-cased; a model id is
  // only trimmed, so "Small" matches no model and "base" is reported.
  const std::vector<Case> cases{
      {"nothing chosen", {}, {}, {}, "base", nullptr, "auto"},
      {"the setting alone", {}, {}, "FR", "base", "fr", "auto"},
      {"the device language", " DE\n", {}, {}, "base", "de", "de"},
      {"the device language over the setting", "de", {}, "fr", "base", "de", "de"},
      {"auto on the device, the setting counts", "auto", {}, "fr", "base", "fr", "auto"},
      {"a selected model", {}, " small\n", {}, "small", nullptr, "auto"},
      {"a selected model written otherwise", {}, "Small", {}, "base", nullptr, "auto"},
  };
  for (const Case& c : cases) {
    // Clears the files of the case before, which would otherwise count for this one.
    std::filesystem::remove_all(models());
    if (c.language_file) write_choice("language", *c.language_file);
    if (c.selected_file) write_choice("selected", *c.selected_file);
    if (c.env_language)
      setenv("DICTATION_LANGUAGE", c.env_language->c_str(), 1);
    else
      unsetenv("DICTATION_LANGUAGE");
    const json status = json::parse(dictation_status(app_));
    EXPECT_EQ(status["state"], "idle") << c.name;
    EXPECT_EQ(status["model"], c.model) << c.name;
    EXPECT_EQ(status["language"], c.language) << c.name;
    EXPECT_EQ(status["device_language"], c.device_language) << c.name;
  }
  unsetenv("DICTATION_LANGUAGE");
}

TEST_F(Commands, StatusShowsWhichModelsAreInstalled) {
  std::filesystem::create_directories(models());
  speech::testing::write_file(models() / "ggml-small.bin", "");
  // The file holds nothing but zeros and still counts as installed, so the status goes by the size
  // and not by the content. It must be exactly the size in the table; the 9 bytes written for the
  // base model below are not enough.
  std::filesystem::resize_file(models() / "ggml-small.bin", speech::MODELS[1].size);  // sparse
  speech::testing::write_file(models() / "ggml-base.bin", "too short");
  const json status = json::parse(dictation_status(app_));
  EXPECT_EQ(status["models"][0]["installed"], false);
  EXPECT_EQ(status["models"][1]["installed"], true);
  EXPECT_EQ(status["models"][2]["installed"], false);
}

TEST_F(Commands, SelectingAModelWritesItsIdAndEmptiesTheLoadedSlot) {
  // The slot only has to hold something for the test to see it emptied, so no engine is loaded.
  state_.loaded = LoadedModel{"base", nullptr};
  EXPECT_TRUE(dictation_select_model(state_, "small"));
  EXPECT_EQ(speech::testing::read_file(models() / "selected"), "small");
  EXPECT_FALSE(state_.loaded.has_value());

  // The same model again still empties the slot.
  state_.loaded = LoadedModel{"small", nullptr};
  EXPECT_TRUE(dictation_select_model(state_, "small"));
  EXPECT_FALSE(state_.loaded.has_value());
}

TEST_F(Commands, AnUnknownModelIsRefusedAndChangesNothing) {
  write_choice("selected", "small");
  state_.loaded = LoadedModel{"small", nullptr};
  // Ids are compared exactly, so a capital or a leading blank is enough for a refusal. It comes
  // before anything is written: both the file and the loaded slot stay as they were.
  for (const std::string id : {"Base", " base", "tiny", ""}) {
    EXPECT_EQ(dictation_select_model(state_, id).error(), "unknown model " + id);
    EXPECT_EQ(speech::testing::read_file(models() / "selected"), "small");
    EXPECT_TRUE(state_.loaded.has_value());
  }
}

TEST_F(Commands, AModelsFolderThatCannotBeMadeGivesTheSystemsText) {
  std::filesystem::create_directories(root());
  // A plain file at the folder's path makes the creation fail even for root, which permission bits
  // would not stop.
  speech::testing::write_file(models(), "a file where the folder should be");
  const auto selected = dictation_select_model(state_, "small");
  ASSERT_FALSE(selected);
  // The system's wording may differ, so the test only rules out the refusal of an unknown id.
  EXPECT_FALSE(selected.error().starts_with("unknown")) << selected.error();
}

TEST_F(Commands, SelectingALanguageSavesItAndMovesTheTraysMark) {
  // The file and the tray both get the trimmed, lower-case code, not the text as it was passed.
  // Choosing "auto" is saved as a word of its own and does not remove the file.
  EXPECT_TRUE(dictation_select_language(app_, " DE "));
  EXPECT_EQ(speech::testing::read_file(models() / "language"), "de");
  EXPECT_TRUE(dictation_select_language(app_, "auto"));
  EXPECT_EQ(speech::testing::read_file(models() / "language"), "auto");
  EXPECT_EQ(marks_, (std::vector<std::string>{"de", "auto"}));
}

TEST_F(Commands, AnUnknownLanguageLeavesTheFileAndTheMarks) {
  write_choice("language", "fr");
  // The error shows the code in lower case, so it is normalised before it is looked up.
  EXPECT_EQ(dictation_select_language(app_, "XX").error(), "unknown language xx");
  EXPECT_EQ(speech::testing::read_file(models() / "language"), "fr");
  EXPECT_TRUE(marks_.empty());
  // Without a tray the choice is still saved.
  app_.on_language_selected = nullptr;
  EXPECT_TRUE(dictation_select_language(app_, "it"));
  EXPECT_EQ(speech::testing::read_file(models() / "language"), "it");
}

// The generation is a counter and not a flag: two stops take it from 0 to 2 even though there is
// no session to end.
TEST_F(Commands, AStopWithoutASessionOnlyRaisesTheGeneration) {
  dictation_stop(state_);
  dictation_stop(state_);
  EXPECT_EQ(state_.stop_generation.load(), 2U);
  EXPECT_FALSE(state_.session.has_value());
}

}  // namespace
}  // namespace bm::dictation
