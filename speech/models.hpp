#pragma once
// The speech model table, the dictation languages, and the small files of the state root's
// `models` folder that hold this device's choices. Readers never fail: unreadable files count as
// absent.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace speech {

struct ModelInfo {
  std::string_view id;
  std::string_view label;
  std::string_view file;    // in the models folder
  std::string_view sha256;  // 64 lower-case hexadecimal digits
  std::uint64_t size = 0;   // exact length in bytes
};

inline constexpr std::array<ModelInfo, 3> MODELS{{
    {"base", "Base (multilingual)", "ggml-base.bin",
     "60ed5bc3dd14eea856493d334349b405782ddcaf0028d4b5df4088345fba2efe", 147951465},
    {"small", "Small (multilingual, more accurate)", "ggml-small.bin",
     "1be3a9b2063867b937e64e2ec7483364a79917e157fa98c5d94b5c1fffea987b", 487601967},
    {"large-v3-turbo-q5", "Large v3 Turbo (quantised, best)", "ggml-large-v3-turbo-q5_0.bin",
     "394221709cd5ad1f40c46e6031ca61bce88931e6e088c188294c6d5a55ffa7e2", 574041195},
}};

inline constexpr std::string_view kDefaultModelId = "base";

struct LanguageInfo {
  std::string_view code;  // "auto": the engine detects the language
  std::string_view label;
};

inline constexpr std::array<LanguageInfo, 15> DICTATION_LANGUAGES{{
    {"auto", "Auto-detect"}, {"en", "English"},    {"ru", "Russian"},  {"uk", "Ukrainian"},
    {"de", "German"},        {"fr", "French"},     {"es", "Spanish"},  {"it", "Italian"},
    {"pt", "Portuguese"},    {"pl", "Polish"},     {"nl", "Dutch"},    {"tr", "Turkish"},
    {"zh", "Chinese"},       {"ja", "Japanese"},   {"ko", "Korean"},
}};

// The exact id, no trimming or case folding.
std::optional<ModelInfo> find_model(std::string_view id);

// The `models` folder of a state root, and a file in it.
std::filesystem::path models_dir(const std::filesystem::path& root);
std::filesystem::path model_path(const std::filesystem::path& root, std::string_view file);

// Creates the models folder with its missing parents (0777 before the umask). The error is
// the system's error text.
base::Status ensure_models_dir(const std::filesystem::path& root);

// The row named by the `selected` file (white space around it ignored), else "base".
ModelInfo selected_model(const std::filesystem::path& root);

// The model file is there with exactly the row's size (symbolic links followed). No digest.
bool is_installed(const std::filesystem::path& root, const ModelInfo& model);

// The device language from the `language` file, lower-cased; none when absent, blank or "auto".
std::optional<std::string> read_language(const std::filesystem::path& root);

// The first of the three that is present, not blank and not "auto", trimmed and lower-cased.
std::optional<std::string> pick_language(const std::optional<std::string>& first,
                                         const std::optional<std::string>& second,
                                         const std::optional<std::string>& third);

// Writes a code of DICTATION_LANGUAGES ("auto" included) to the `language` file. The error
// is "unknown language {}" or the system's error text.
base::Status set_language(const std::filesystem::path& root, std::string_view code);

// Writes the id of a MODELS row (exact, untrimmed) to the `selected` file. The error is
// "unknown model {}" or the system's error text.
base::Status set_selected_model(const std::filesystem::path& root, std::string_view id);

}  // namespace speech
