#include "supervisor/release_notice.hpp"

#include <system_error>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/text.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "supervisor/http.hpp"

namespace bm::supervisor {

namespace {

// A JSON integer above 0 (a number written with a fraction or exponent is not one).
std::optional<std::uint64_t> positive_integer(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > 0) return n;
  } else if (value.is_number_integer()) {
    // Parsed text stores non-negative integers as unsigned; this branch rejects negatives and
    // covers values built in code from a signed integer.
    const auto n = value.get<std::int64_t>();
    if (n > 0) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> non_negative_integer(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// expanded again. `from` must not be empty, as it would match without end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds wait) {
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

std::string default_install_command() {
  return fmt::format("curl -fsSL {} | bash", kInstallScriptUrl);
}

std::optional<ReleaseNotice> release_notice(const nlohmann::json& answer, std::uint64_t notified,
                                            std::string_view heading) {
  if (!answer.is_object()) return std::nullopt;
  if (const auto enabled = answer.find("enabled");
      enabled != answer.end() && enabled->is_boolean() && !enabled->get<bool>())
    return std::nullopt;
  if (const auto available = answer.find("available");
      available == answer.end() || !available->is_boolean() || !available->get<bool>())
    return std::nullopt;
  const auto latest = answer.find("latest");
  if (latest == answer.end() || !latest->is_object()) return std::nullopt;
  const auto build_field = latest->find("build");
  if (build_field == latest->end()) return std::nullopt;
  const std::optional<std::uint64_t> build = positive_integer(*build_field);
  if (!build) return std::nullopt;
  if (const auto dismissed = answer.find("dismissed_build"); dismissed != answer.end()) {
    if (const auto n = non_negative_integer(*dismissed); n && *n >= *build) return std::nullopt;
  }
  if (notified >= *build) return std::nullopt;

  std::string version = fmt::format("build {}", *build);
  if (const auto tag = latest->find("ci_tag");
      tag != latest->end() && tag->is_string() && !tag->get_ref<const std::string&>().empty())
    version = fmt::format("build {} ({})", *build, tag->get_ref<const std::string&>());

  std::string text(heading);
  replace_all(text, "{v}", version);

  std::string install = default_install_command();
  if (const auto block = answer.find("install"); block != answer.end() && block->is_object()) {
    if (const auto unix_command = block->find("unix");
        unix_command != block->end() && unix_command->is_string() &&
        !base::trim_ascii(unix_command->get_ref<const std::string&>()).empty())
      install = unix_command->get<std::string>();
  }
  return ReleaseNotice{*build, fmt::format("{}\n{}", text, install)};
}

std::uint64_t read_release_notified(const std::filesystem::path& file) {
  const base::files::Read read = base::files::read(file);
  if (!read.ok()) return 0;
  std::uint64_t value = 0;
  if (!base::parse_unsigned(base::trim_ascii(read.bytes), UINT64_MAX, value)) return 0;
  return value;
}

base::Status write_release_notified(const std::filesystem::path& file,
                                    std::uint64_t build) {
  std::error_code ignored;
  std::filesystem::create_directories(file.parent_path(), ignored);
  auto written = base::files::replace(file, std::to_string(build));
  if (!written) return base::failure(fmt::format("cannot write {}: {}", file.string(), written.error()));
  return base::success();
}

asio::awaitable<void> release_check(const ReleaseNoticeHost& host, const ReleaseTiming& timing) {
  const std::optional<ReleaseTarget> target = host.target ? host.target() : std::nullopt;
  if (!target) co_return;

  LocalRequest request{timing.request, target->worker_port, "GET", "/internal/update/status", {}, {}};
  if (target->token) request.headers.emplace_back("X-Internal-Token", *target->token);
  const std::optional<HttpResponse> response = co_await http_request(request);
  if (!response || response->status < 200 || response->status > 299) co_return;
  const nlohmann::json answer = nlohmann::json::parse(response->body, nullptr, false);
  if (answer.is_discarded()) co_return;

  const std::filesystem::path file = target->run_dir / "release_notified";
  auto read = [file] { return read_release_notified(file); };
  std::uint64_t notified = 0;
  if (host.blocking)
    notified = co_await platform::run_blocking(*host.blocking, std::move(read));
  else
    notified = read();

  const std::optional<ReleaseNotice> notice =
      release_notice(answer, notified, host.heading ? host.heading() : std::string());
  if (!notice) co_return;

  log::info(kReleaseLogTarget, "[Release] Build {} is available; announcing the install command",
            notice->build);
  if (host.notify) host.notify(notice->text);

  auto write = [file, build = notice->build] { return write_release_notified(file, build); };
  base::Status recorded;
  if (host.blocking)
    recorded = co_await platform::run_blocking(*host.blocking, std::move(write));
  else
    recorded = write();
  if (!recorded) log::warn(kReleaseLogTarget, "[Release] Cannot record the announced build: {}", recorded.error());
}

// Host and timing are taken by value so that they live in the coroutine's own frame, as each check
// holds references to them. The interval counts from the end of one check to the start of the
// next, so a slow answer shifts the later ones.
asio::awaitable<void> release_notice_loop(ReleaseNoticeHost host, ReleaseTiming timing) {
  co_await sleep_for(timing.first);
  for (;;) {
    co_await release_check(host, timing);
    co_await sleep_for(timing.interval);
  }
}

}  // namespace bm::supervisor
