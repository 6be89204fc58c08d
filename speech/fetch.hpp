#pragma once
// Fetching a speech model file into the models folder: one fetch of a model at a time across
// processes (an exclusive lock on "<file>.lock"), up to five attempts that resume the partial
// file "<file>.part" with a Range request, the SHA-256 check and the rename into place.
// Blocking: the caller runs it on a thread of its own or of the blocking pool.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "speech/models.hpp"

namespace speech {

// (downloaded bytes, total bytes); called from the fetching thread.
using ProgressFn = std::function<void(std::uint64_t downloaded, std::uint64_t total)>;

// The waits of a fetch. Tests shrink them; the application keeps these.
struct FetchTiming {
  std::chrono::milliseconds retry_unit{1000};    // the wait before attempt n is 2 × (n − 1) units
  std::chrono::milliseconds stall_limit{45000};  // the longest wait for the next piece of body
  std::chrono::milliseconds lock_poll{1000};     // while another process holds the lock
  std::chrono::seconds connect_limit{15};
};

inline constexpr std::uint32_t kFetchAttempts = 5;
inline constexpr std::string_view kUserAgent = "brindlemoorix-dictation/0.1.0";

// Fetches `base` + "/" + the row's file into the models folder of `root` unless it is installed
// already (or becomes installed by another process meanwhile). The installed model's path, or
// an error of one sentence.
base::Result<std::filesystem::path> fetch_model(const std::filesystem::path& root, const ModelInfo& model,
                                                std::string_view base, const ProgressFn& progress,
                                                const FetchTiming& timing = {});

// The partial file's SHA-256 against `expected`: a match moves it to `path`, a mismatch deletes
// it.
base::Status verify_model_digest(const std::filesystem::path& part,
                                 const std::filesystem::path& path,
                                 std::string_view expected);

// "404 Not Found"; "599 <unknown status code>" for a code without a standard reason phrase.
std::string status_display(long code);

// The built-in public root authorities (PEM), used instead of the system's trust store.
std::string_view public_roots_pem();

}  // namespace speech
