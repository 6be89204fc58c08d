#include "speech/fetch.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <strings.h>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "speech/log.hpp"

namespace speech {

namespace {

constexpr std::string_view kLogTarget = "brindlemoorix_dictation::models";

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// A file descriptor closed on every way out.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void adopt(int fd) {
    reset();
    fd_ = fd;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// ---- TLS and the HTTP client ----

// Counts the certificates of the built-in list; a list that does not parse is a setup failure.
base::Status check_roots() {
  const std::string_view pem = public_roots_pem();
  std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return base::failure("cannot read the built-in root authorities");
  int count = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    X509_free(cert);
    ++count;
  }
  if (count == 0) return base::failure("the built-in list of root authorities is empty");
  return base::success();
}

struct CurlFree {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using Client = std::unique_ptr<CURL, CurlFree>;

// curl reads every proxy variable in both cases except upper-case HTTP_PROXY; honour it too when
// its lower-case form is not set.
void apply_http_proxy(CURL* curl, std::string_view url) {
  if (!url.starts_with("http://")) return;
  if (const char* lower = std::getenv("http_proxy"); lower != nullptr && *lower != '\0') return;
  if (const char* upper = std::getenv("HTTP_PROXY"); upper != nullptr && *upper != '\0')
    curl_easy_setopt(curl, CURLOPT_PROXY, upper);
}

base::Status build_client(Client& client, const FetchTiming& timing) {
  static std::once_flag once;
  static CURLcode global = CURLE_OK;
  std::call_once(once, [] { global = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (global != CURLE_OK) return base::failure(curl_easy_strerror(global));
  client.reset(curl_easy_init());
  if (!client) return base::failure("the HTTP client could not be created");
  CURL* curl = client.get();

  curl_blob roots{};
  roots.data = const_cast<char*>(public_roots_pem().data());
  roots.len = public_roots_pem().size();
  roots.flags = CURL_BLOB_NOCOPY;  // the list lives as long as the program
  // CURL_SSLVERSION_MAX_TLSv1_3, spelt out: the macro shifts an enumerator out of its range.
  const long tls = static_cast<long>(CURL_SSLVERSION_TLSv1_2) | (static_cast<long>(CURL_SSLVERSION_TLSv1_3) << 16);
  if (curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &roots) != CURLE_OK ||
      curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr) != CURLE_OK ||
      curl_easy_setopt(curl, CURLOPT_SSLVERSION, tls) != CURLE_OK)
    return base::failure("TLS setup failed: the TLS layer refused the settings");
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(timing.connect_limit.count()));
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // A proxy tunnel's own answer is not the server's: only the server's headers reach the callback.
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Larger pieces: fewer writes and progress calls for a file of hundreds of megabytes.
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 262144L);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  return base::success();
}

// ---- one attempt ----

// Whether another attempt may get through.
enum class Outcome { retryable, final };

struct AttemptError {
  Outcome outcome = Outcome::final;
  std::string message;
};

// A body that went on past the expected size: the bytes past it that came in. The file is wrong
// whatever its first bytes are; the digest check says so in its own words.
using Overflow = std::optional<std::string>;

// The transfer ended with the whole size in the .part file (and perhaps an overflow), or failed.
using Attempt = base::Result<Overflow, AttemptError>;

// What the callbacks of one transfer share.
struct Transfer {
  CURL* curl = nullptr;
  const std::filesystem::path* part = nullptr;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  const ProgressFn* progress = nullptr;
  std::chrono::milliseconds stall_limit{};

  long status = 0;
  long head_status = 0;  // the status line of the response whose headers are arriving
  bool head_redirects = false;  // that response names a Location
  bool decided = false;  // the answer's status has been acted on
  bool writing = false;  // 200 or 206: the body goes into the .part file
  Fd file;
  std::uint64_t downloaded = 0;
  // The start of what came past the expected size: the file is wrong, and these bytes take part
  // in its digest without ever reaching the disk.
  Overflow overflow;
  base::Status part_written;  // a failure ends the fetch
  bool stalled = false;
  // The stall clock: restarted by every header line and every body piece, so neither a slow
  // answer nor a redirect eats into the wait for the next piece.
  std::chrono::steady_clock::time_point last_data = std::chrono::steady_clock::now();

  void report() const {
    if (*progress) (*progress)(std::min(downloaded, size), size);
  }

  // Acts on the answer's status once, as soon as its headers are in (or at its end when no header
  // block got through): the .part file is open and the first report out before any body arrives.
  void decide() {
    decided = true;
    if (status != 200 && status != 206) return;
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
    if (status == 200 || offset == 0) {
      offset = 0;
      flags |= O_TRUNC;
    } else {
      flags |= O_APPEND;
    }
    file.adopt(::open(part->c_str(), flags, 0666));
    if (file.get() < 0) {
      part_written = base::failure(fmt::format("cannot write {}: {}", part->string(), errno_text(errno)));
      return;
    }
    writing = true;
    downloaded = offset;
    report();
  }

  // False stops the transfer.
  bool write(const char* data, std::size_t n) {
    last_data = std::chrono::steady_clock::now();
    if (!decided) {
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
      decide();
    }
    if (!writing) return false;  // an error answer's body is not wanted
    // A body longer than the model is a wrong file: reading on would only fill the disk.
    const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(n, size - downloaded));
    if (!write_all(data, room)) return false;
    downloaded += room;
    if (room > 0) report();
    if (room == n) return true;
    overflow = std::string(data + room, n - room);
    return false;
  }

  bool write_all(const char* data, std::size_t n) {
    for (std::size_t done = 0; done < n;) {
      const ssize_t w = ::write(file.get(), data + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        part_written =
            base::failure(fmt::format("cannot write {}: {}", part->string(), errno_text(w < 0 ? errno : EIO)));
        return false;
      }
      done += static_cast<std::size_t>(w);
    }
    return true;
  }

  // One header line. At the end of a header block the status is acted on, unless the block is
  // an interim answer or a redirect that the client follows.
  void header(std::string_view line) {
    last_data = std::chrono::steady_clock::now();
    if (line.starts_with("HTTP/")) {
      const auto space = line.find(' ');
      head_status = space == std::string_view::npos ? 0 : std::atol(std::string(line.substr(space + 1, 3)).c_str());
      head_redirects = false;
      return;
    }
    if (line.size() > 9 && strncasecmp(line.data(), "location:", 9) == 0) head_redirects = true;
    if (decided || (line != "\r\n" && line != "\n")) return;
    if (head_status >= 100 && head_status <= 199) return;
    // The client follows it; whether the next hop gets through is seen at the transfer's end.
    if (head_status >= 300 && head_status <= 399 && head_redirects) return;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    decide();
  }
};

std::size_t on_header(char* data, std::size_t, std::size_t n, void* user) {
  static_cast<Transfer*>(user)->header(std::string_view(data, n));
  return n;
}

std::size_t on_body(char* data, std::size_t, std::size_t n, void* user) {
  return static_cast<Transfer*>(user)->write(data, n) ? n : 0;
}

// Called about once a second even while nothing arrives: the stall clock.
int on_tick(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (std::chrono::steady_clock::now() - t->last_data < t->stall_limit) return 0;
  t->stalled = true;
  return 1;
}

std::optional<std::uint64_t> file_length(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

Attempt download_attempt(CURL* curl, const std::string& url, const std::filesystem::path& part,
                         std::uint64_t size, const ProgressFn& progress, const FetchTiming& timing) {
  Transfer t;
  t.curl = curl;
  t.part = &part;
  t.size = size;
  t.progress = &progress;
  t.stall_limit = timing.stall_limit;

  const std::uint64_t have = file_length(part).value_or(0);
  if (have == size) return Overflow();  // the digest check decides
  if (have > size) {
    std::error_code ignored;
    std::filesystem::remove(part, ignored);
  } else {
    t.offset = have;
  }

  const std::string range = fmt::format("{}-", t.offset);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_RANGE, t.offset > 0 ? range.c_str() : nullptr);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &on_tick);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  apply_http_proxy(curl, url);
  std::array<char, CURL_ERROR_SIZE> detail{};
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail.data());

  const CURLcode rc = curl_easy_perform(curl);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  const std::string why = detail[0] != '\0' ? std::string(detail.data()) : std::string(curl_easy_strerror(rc));

  if (!t.part_written) return AttemptError{Outcome::final, t.part_written.error()};
  if (t.overflow) return std::move(t.overflow);
  if (t.stalled)
    return AttemptError{Outcome::retryable, fmt::format("no data for {}s", timing.stall_limit.count() / 1000)};
  if (!t.decided) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &t.status);
    // A redirect that could not be followed (its target unreachable, or too many hops) leaves the
    // redirect's own status behind: that is a request that did not get through, not an answer.
    const bool redirect_failed = rc != CURLE_OK && t.status >= 300 && t.status <= 399;
    if (t.status == 0 || redirect_failed)
      return AttemptError{Outcome::retryable, fmt::format("could not reach {}: {}", url, why)};
    t.decide();
    if (!t.part_written) return AttemptError{Outcome::final, t.part_written.error()};
  }
  if (!t.writing) {
    if (t.status == 416) {
      std::error_code ignored;
      std::filesystem::remove(part, ignored);
      return AttemptError{Outcome::retryable, "the server refused to resume; starting over"};
    }
    const std::string text = fmt::format("{} answered {}", url, status_display(t.status));
    const bool retry = t.status == 429 || (t.status >= 500 && t.status <= 599);
    return AttemptError{retry ? Outcome::retryable : Outcome::final, text};
  }
  t.file.reset();
  // A body cut short (curl's "partial file") is the connection closing early, like a clean end.
  if (rc != CURLE_OK && rc != CURLE_PARTIAL_FILE)
    return AttemptError{Outcome::retryable, fmt::format("interrupted: {}", why)};
  if (t.downloaded < size)
    return AttemptError{Outcome::retryable, fmt::format("the connection closed at {} of {} bytes", t.downloaded, size)};
  return Overflow();
}

// Takes the lock, waiting while another process holds it. True in `installed` when that process
// finished the model meanwhile (the lock is then not taken).
base::Status take_lock(const Fd& lock, const std::filesystem::path& root,
                       const ModelInfo& model, const FetchTiming& timing, bool& installed) {
  for (;;) {
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) return base::success();
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK)
      return base::failure(fmt::format("cannot lock the model download: {}", errno_text(errno)));
    if (is_installed(root, model)) {
      installed = true;
      return base::success();
    }
    std::this_thread::sleep_for(timing.lock_poll);
  }
}

// The digest of the .part file followed by `tail` (bytes that were never written).
base::Status check_digest(const std::filesystem::path& part, const std::filesystem::path& path,
                          std::string_view expected, std::string_view tail) {
  Fd in(::open(part.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return base::failure(errno_text(errno));
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> sha(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1)
    return base::failure("SHA-256 is not available");
  std::array<char, 8192> block{};
  for (;;) {
    const ssize_t n = ::read(in.get(), block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::failure(errno_text(errno));
    if (n == 0) break;
    EVP_DigestUpdate(sha.get(), block.data(), static_cast<std::size_t>(n));
  }
  in.reset();
  EVP_DigestUpdate(sha.get(), tail.data(), tail.size());
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(sha.get(), digest.data(), &length);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);

  if (hex != expected) {
    std::error_code ignored;
    std::filesystem::remove(part, ignored);
    return base::failure(fmt::format(
        "The downloaded model failed its sha256 check and was discarded (expected {}, got {}).", expected, hex));
  }
  if (::rename(part.c_str(), path.c_str()) != 0) return base::failure(errno_text(errno));
  return base::success();
}

}  // namespace

std::string status_display(long code) {
  static constexpr std::pair<long, std::string_view> kReasons[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {200, "OK"},
      {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"},
      {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"}, {304, "Not Modified"},
      {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"},
      {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
      {413, "Payload Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"}, {417, "Expectation Failed"}, {418, "I'm a teapot"},
      {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
      {424, "Failed Dependency"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"},
      {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
      {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  for (const auto& [number, reason] : kReasons)
    if (number == code) return fmt::format("{} {}", code, reason);
  return fmt::format("{} <unknown status code>", code);
}

base::Status verify_model_digest(const std::filesystem::path& part,
                                 const std::filesystem::path& path,
                                 std::string_view expected) {
  return check_digest(part, path, expected, {});
}

base::Result<std::filesystem::path> fetch_model(const std::filesystem::path& root, const ModelInfo& model,
                                                std::string_view base, const ProgressFn& progress,
                                                const FetchTiming& timing) {
  auto fail = [](std::string text) { return base::Result<std::filesystem::path>(base::Failure{std::move(text)}); };
  if (auto made = ensure_models_dir(root); !made) return fail(made.error());
  const std::filesystem::path path = model_path(root, model.file);
  const std::filesystem::path part = path.string() + ".part";
  const std::filesystem::path lock_path = path.string() + ".lock";
  const std::string url = fmt::format("{}/{}", base, model.file);

  if (auto roots = check_roots(); !roots) return fail(fmt::format("TLS setup failed: {}", roots.error()));
  Client client;
  if (auto built = build_client(client, timing); !built) return fail(built.error());

  const Fd lock(::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  if (lock.get() < 0) return fail(errno_text(errno));
  bool installed_meanwhile = false;
  if (auto locked = take_lock(lock, root, model, timing, installed_meanwhile); !locked) return fail(locked.error());
  if (installed_meanwhile || is_installed(root, model)) return path;

  std::string last_error;
  bool digest_failed = false;
  for (std::uint32_t n = 1; n <= kFetchAttempts; ++n) {
    if (n >= 2) {
      log_info(kLogTarget, "[Dictation] Model download attempt {}/{} after: {}", n, kFetchAttempts, last_error);
      std::this_thread::sleep_for(timing.retry_unit * (2 * (n - 1)));
    }
    const Attempt attempt = download_attempt(client.get(), url, part, model.size, progress, timing);
    if (!attempt && attempt.error().outcome == Outcome::final) return fail(attempt.error().message);
    if (!attempt) {
      last_error = attempt.error().message;
      continue;
    }
    const base::Status digest = check_digest(part, path, model.sha256, attempt->value_or(""));
    if (digest) return path;
    if (digest_failed) return fail(digest.error());
    digest_failed = true;
    last_error = digest.error();
  }
  return fail(fmt::format(
      "The speech model download did not finish after {} attempts ({}); it resumes on the next try.",
      kFetchAttempts, last_error));
}

}  // namespace speech
