#include "speech/models.hpp"

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>
#include <sys/stat.h>

#include "base/files.hpp"
#include "base/text.hpp"

namespace speech {

namespace {

// The whole file as text; none when it cannot be read.
std::optional<std::string> read_text(const std::filesystem::path& path) {
  base::files::Read read = base::files::read(path);
  if (!read.ok()) return std::nullopt;
  return std::move(read.bytes);
}

std::optional<std::string> normalised_language(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string code = base::ascii_lower(base::trim_ascii(*value));
  if (code.empty() || code == "auto") return std::nullopt;
  return code;
}

// The library's errors carry the system's text alone, without the error number the file helpers
// add to it.
std::string system_text(const std::string& error) {
  const std::size_t number = error.rfind(" (os error ");
  return number == std::string::npos ? error : error.substr(0, number);
}

// Replaces a choice file of the models folder with `text`, without a line end: whole, so that a
// reader sees the old choice or the new one, and never through a link planted at its path.
base::Status write_choice(const std::filesystem::path& root, std::string_view file, std::string_view text) {
  if (auto made = ensure_models_dir(root); !made) return made;
  auto written = base::files::replace(models_dir(root) / file, text);
  if (!written) return base::failure(system_text(written.error()));
  return base::success();
}

}  // namespace

std::optional<ModelInfo> find_model(std::string_view id) {
  for (const auto& model : MODELS)
    if (model.id == id) return model;
  return std::nullopt;
}

std::filesystem::path models_dir(const std::filesystem::path& root) { return root / "models"; }

std::filesystem::path model_path(const std::filesystem::path& root, std::string_view file) {
  return models_dir(root) / file;
}

base::Status ensure_models_dir(const std::filesystem::path& root) {
  std::error_code ec;
  std::filesystem::create_directories(models_dir(root), ec);  // 0777 before the umask
  if (ec) return base::failure(ec.message());
  return base::success();
}

ModelInfo selected_model(const std::filesystem::path& root) {
  const std::string text = read_text(models_dir(root) / "selected").value_or("");
  if (auto found = find_model(base::trim_ascii(text))) return *found;
  auto fallback = find_model(kDefaultModelId);
  if (!fallback) std::abort();  // the default model is in the table
  return *fallback;
}

bool is_installed(const std::filesystem::path& root, const ModelInfo& model) {
  struct stat info {};
  if (::stat(model_path(root, model.file).c_str(), &info) != 0) return false;
  return S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) == model.size;
}

std::optional<std::string> read_language(const std::filesystem::path& root) {
  const auto text = read_text(models_dir(root) / "language");
  if (!text || !base::is_valid_utf8(*text)) return std::nullopt;
  return normalised_language(text);
}

std::optional<std::string> pick_language(const std::optional<std::string>& first,
                                         const std::optional<std::string>& second,
                                         const std::optional<std::string>& third) {
  for (const auto* value : {&first, &second, &third})
    if (auto code = normalised_language(*value)) return code;
  return std::nullopt;
}

base::Status set_language(const std::filesystem::path& root, std::string_view code) {
  const std::string normalised = base::ascii_lower(base::trim_ascii(code));
  bool known = false;
  for (const auto& language : DICTATION_LANGUAGES) known = known || language.code == normalised;
  if (!known) return base::failure(fmt::format("unknown language {}", normalised));
  return write_choice(root, "language", normalised);
}

base::Status set_selected_model(const std::filesystem::path& root, std::string_view id) {
  if (!find_model(id)) return base::failure(fmt::format("unknown model {}", id));
  return write_choice(root, "selected", id);
}

}  // namespace speech
