#include "prepare/admin.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/text.hpp"
#include "platform/log.hpp"

namespace bm::prepare {
namespace {

constexpr std::string_view kLibTarget = "brindlemoorix_desktop_lib";
constexpr std::string_view kTokenKey = "global/INTERNAL_API_TOKEN";

// The last line of standard error that is not blank, as the tool wrote it.
std::string last_nonblank_line(std::string_view err) {
  const auto all = base::lines(err);
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (!base::trim_unicode(*it).empty()) return std::string(*it);
  }
  return {};
}

bool printable_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

std::optional<std::string> read_token(const ShellContext& context, bool create) {
  auto get = run_admin(context, {"vault", "get", std::string(kTokenKey), "--reveal"},
                       std::nullopt, 30);
  if (!get) return std::nullopt;
  if (get->code == 0) {
    const std::string_view out = get->stdout_text;
    const std::string_view token = base::trim_unicode(out.substr(0, out.find('\n')));
    if (token.empty()) return std::nullopt;
    // The token travels in a header: a line break in it would start headers of its own there.
    if (!printable_ascii(token)) {
      log::warn(kLibTarget,
                "[Shell] The INTERNAL_API_TOKEN in the secrets store is not one line of printable "
                "characters; it is not used");
      return std::nullopt;
    }
    return std::string(token);
  }
  if (!create || get->stderr_line.find("no such secret") == std::string::npos) {
    return std::nullopt;
  }
  const auto bytes = random_bytes(32);
  if (!bytes) return std::nullopt;
  std::string token = hex_lower(*bytes);
  // The new token travels on standard input only, never in the arguments.
  auto set = run_admin(context,
                       {"vault", "set", std::string(kTokenKey), "--stdin", "--backend=file"},
                       token, 30);
  if (!set || set->code != 0) return std::nullopt;
  return token;
}

}  // namespace

base::Result<AdminOutput> run_admin(const ShellContext& context, const std::vector<std::string>& args,
                              const std::optional<std::string>& input, std::uint64_t limit_secs) {
  const Paths& paths = context.shell_paths;
  Command command;
  command.program = admin_bin(paths.runtime);
  command.args = args;
  command.cwd = paths.child_root;
  apply_env(command, admin_env(context));
  command.in = input ? Stdio::piped() : Stdio::null();
  command.out = Stdio::piped();
  command.err = Stdio::piped();

  auto child = spawn(command);
  if (!child) return base::Failure{fmt::format("cannot run brindlemoorix-admin: {}", child.error())};
  if (input) {
    child->write_stdin(*input);
    child->close_stdin();
  }
  auto run = wait_with_timeout(std::move(child.value()), limit_secs);
  if (!run) {
    return base::Failure{fmt::format("brindlemoorix-admin {}: {}", base::join(args, " "), run.error())};
  }
  AdminOutput output;
  output.stdout_text = base::utf8_lossy(run->out);
  output.code = run->status.code;
  output.stderr_line = redact_urls(last_nonblank_line(base::utf8_lossy(run->err)));
  return output;
}

EnvMap admin_env(const ShellContext& context) {
  EnvMap env = context.child_env;
  const Paths& paths = context.shell_paths;
  if (!env.count("DATABASE_URL") && paths.pg) {
    // Read afresh: a cluster created after start-up is seen by the next run.
    if (auto postgres = read_postgres_env(paths.pg->env_file)) {
      const EnvMap shared = read_env_map(paths.env_file);
      if (auto url = child_database_url(shared, postgres)) env["DATABASE_URL"] = *url;
    }
  }
  return env;
}

void apply_env(Command& command, const EnvMap& env) {
  for (const auto& [key, value] : env) command.env[key] = value;
}

std::optional<std::string> internal_token(const ShellContext& context) {
  return context.internal_api_token.get();
}

void ensure_internal_token(const ShellContext& context, bool create) {
  if (internal_token(context)) return;
  // The slot's lock is not held while the tool runs.
  std::optional<std::string> token = read_token(context, create);
  if (!token) {
    log::warn(kLibTarget,
              "[Shell] No INTERNAL_API_TOKEN available; queue calls go unauthenticated and the "
              "window gets the ordinary login gate");
  }
  context.internal_api_token.set(std::move(token));
}

std::string hex_lower(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::optional<std::vector<unsigned char>> random_bytes(std::size_t count) {
  std::vector<unsigned char> out(count);
  std::size_t filled = 0;
  while (filled < count) {
    const ssize_t n = ::getrandom(out.data() + filled, count - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    filled += static_cast<std::size_t>(n);
  }
  return out;
}

std::string redact_urls(std::string_view input) {
  // Each "://" starts an address of its own, even inside the run of an earlier one (a list
  // "a://…,b://…", an address in a query). Its authority ends at the first "/", "?" or "#",
  // at white space or a quote, or at the end; the user information ends at the authority's
  // last "@" (a password may hold a raw "@"), and the password follows its first ":".
  std::string out;
  out.reserve(input.size());
  std::size_t copied = 0;
  std::size_t from = 0;
  while (true) {
    const auto scheme_end = input.find("://", from);
    if (scheme_end == std::string_view::npos) break;
    const std::size_t start = scheme_end + 3;
    std::size_t end = start;
    while (end < input.size()) {
      const char c = input[end];
      if (c == '/' || c == '?' || c == '#' || c == '\'' || c == '"') break;
      const std::string_view tail = input.substr(end);
      if (base::trim_start_unicode(tail).size() != tail.size()) break;
      const auto lead = static_cast<unsigned char>(c);
      end += lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    }
    end = std::min(end, input.size());
    const std::string_view authority = input.substr(start, end - start);
    const auto at = authority.rfind('@');
    const auto colon = at == std::string_view::npos ? at : authority.substr(0, at).find(':');
    if (colon != std::string_view::npos) {
      out.append(input.substr(copied, start + colon + 1 - copied));
      out.append("[redacted]");
      copied = start + at;
    }
    from = start;  // the next address may begin at the last character of this authority
  }
  out.append(input.substr(copied));
  return out;
}

}  // namespace bm::prepare
