// brindlemoorix-worker, the stand-in: answers the worker's local calls of the desktop application
// (health, stepping down, update status) on WORKER_HOST:WORKER_PORT, and migrates the database at
// start when MIGRATE_ON_START is "true". A program of its own (not a node script) so that the
// process table names it as the worker. Logs go to standard output.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

// run_admin hands this to posix_spawn, so the administration tool sees the same variables as the
// worker.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxHead = 16384;
// Compared with the declared Content-Length before the body is read: 65536 passes, 65537 ends in a
// 400.
constexpr std::size_t kMaxBody = 65536;
constexpr auto kRequestTime = std::chrono::seconds(5);
// The default install command announced with a newer build.
constexpr std::string_view kInstallCommand = "curl -fsSL https://brindlemoorix.ai/install.sh | bash";

// Written by the signal handler (1) or by a connection that asked the worker to step down (2).
int g_stop_pipe[2] = {-1, -1};
// The byte only chooses which line main logs; either value ends the process.
constexpr char kStopSignal = 1;
constexpr char kStepDown = 2;

// Connection threads and main both log, so the mutex keeps their lines apart. std::endl flushes
// each line, which matters because main leaves through _Exit, and that flushes no streams.
void log_line(std::string_view line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::cout << "[worker] " << line << std::endl;
}

// A variable that is set but empty counts as unset: WORKER_PORT="" still gives 8000.
std::string env_or(const char* key, std::string_view fallback) {
  const char* v = std::getenv(key);
  return v && *v ? std::string(v) : std::string(fallback);
}

// Drops the file name, then its directory: /opt/w/bin/worker gives /opt/w. If the link cannot be
// read, the current directory stands in.
fs::path runtime_dir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path(".") : exe.parent_path().parent_path();
}

// The code stays -1 when the tool could not be started or was ended by a signal, so testing for a
// code other than 0 catches those cases too.
struct Ran {
  int code = -1;
  std::string out;
};

// Runs the console's administration tool with null input and discarded errors.
Ran run_admin(const std::vector<std::string>& args) {
  const std::string program = (runtime_dir() / "bin" / "brindlemoorix-admin").string();
  // These pointers borrow from program and args, which must stay unchanged until posix_spawn
  // returns; the null pointer ends the list.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int out[2];
  // Without O_CLOEXEC a child spawned by another thread at the same moment could inherit the write
  // end and hold back end of file below. The copy that dup2 makes on descriptor 1 does not carry
  // the flag, so the tool keeps its output.
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int err = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  Ran ran;
  // posix_spawn returns its error instead of setting errno. There is no child to wait for in that
  // case.
  if (err != 0) {
    ::close(out[0]);
    return ran;
  }
  char buf[4096];
  // End of file comes only once every write end is closed, so the parent's own copy has to be
  // closed before this loop. Reading comes before waitpid because a tool with more output than the
  // pipe holds would block, and both sides would wait for each other.
  for (;;) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n > 0) ran.out.append(buf, static_cast<std::size_t>(n));
    else if (n == 0 || errno != EINTR) break;
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) ran.code = WEXITSTATUS(status);
  return ran;
}

std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// The internal API token, asked from the secrets store until it has one.
std::optional<std::string> internal_token() {
  static std::mutex mutex;
  static std::optional<std::string> cached;
  // Held while the tool runs, so requests arriving together wait for one answer instead of each
  // starting the tool.
  std::lock_guard lock(mutex);
  if (cached) return cached;
  const Ran ran = run_admin({"vault", "get", "global/INTERNAL_API_TOKEN", "--reveal"});
  // Failures are not cached: the next request that needs the token runs the tool again.
  if (ran.code != 0) return std::nullopt;
  std::string first = trim(ran.out.substr(0, ran.out.find('\n')));
  if (first.empty()) return std::nullopt;
  cached = std::move(first);
  log_line("internal API token loaded");
  return cached;
}

// A request counts only when complete is true; on every early return the other fields may be empty
// or half filled.
struct Request {
  std::string method;
  std::string path;
  std::string token;  // X-Internal-Token, empty when absent
  bool complete = false;
};

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values other than EOF, hence the cast through unsigned char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Reads one request (head and body) within the request time.
Request read_request(int fd) {
  Request request;
  std::string data;
  // One deadline for the whole request: each poll gets only the time left, so sending a byte now
  // and then does not extend it.
  const auto deadline = Clock::now() + kRequestTime;
  std::size_t head_end = std::string::npos;
  std::size_t body_length = 0;
  char buf[4096];
  for (;;) {
    // The head is parsed once. After that head_end stays set and further passes only wait for the
    // rest of the body.
    if (head_end == std::string::npos) {
      head_end = data.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const std::string head = data.substr(0, head_end);
        const auto line_end = head.find("\r\n");
        const std::string first = head.substr(0, line_end);
        const auto sp1 = first.find(' ');
        // For "GET /health HTTP/1.1" the blanks are at 3 and 11, so the path is the 7 characters
        // from 4. A first line without two blanks is refused.
        const auto sp2 = first.find(' ', sp1 == std::string::npos ? 0 : sp1 + 1);
        if (sp1 == std::string::npos || sp2 == std::string::npos) return request;
        request.method = first.substr(0, sp1);
        request.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
        std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
        while (pos < head.size()) {
          auto end = head.find("\r\n", pos);
          if (end == std::string::npos) end = head.size();
          const std::string line = head.substr(pos, end - pos);
          // After the last header this lies beyond head.size(), which ends the loop.
          pos = end + 2;
          const auto colon = line.find(':');
          if (colon == std::string::npos) continue;
          const std::string name = lower(line.substr(0, colon));
          const std::string value = trim(line.substr(colon + 1));
          // Header names are compared in lower case, and a repeated header overwrites the earlier
          // value. A Content-Length that is not a number counts as 0.
          if (name == "x-internal-token") request.token = value;
          if (name == "content-length") body_length = std::strtoull(value.c_str(), nullptr, 10);
        }
        if (body_length > kMaxBody) return request;
      } else if (data.size() > kMaxHead) {
        return request;
      }
    }
    // The 4 is the blank line's "\r\n\r\n": with head_end 40 and a body of 10, 54 bytes are
    // needed. The body is only waited for; its content is not kept.
    if (head_end != std::string::npos && data.size() >= head_end + 4 + body_length) {
      request.complete = true;
      return request;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return request;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      if (errno == EINTR) continue;
      return request;
    }
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return request;
    data.append(buf, static_cast<std::size_t>(n));
  }
}

void respond(int fd, int status, std::string_view reason, const nlohmann::json& body) {
  const std::string text = body.dump();
  const std::string out = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      status, reason, text.size(), text);
  std::size_t done = 0;
  // send may take only part of the data, so the loop goes on from done. On an error the rest is
  // dropped and the caller is not told.
  while (done < out.size()) {
    const ssize_t n = ::send(fd, out.data() + done, out.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

bool token_ok(const Request& request) {
  // Refused before internal_token, so a request without a token never starts the administration
  // tool.
  if (request.token.empty()) return false;
  const auto known = internal_token();
  // CRYPTO_memcmp needs equal lengths, so the size is compared first; its time does not depend on
  // where the bytes differ. If no token could be loaded, the result is false and the caller
  // answers 401.
  return known && known->size() == request.token.size() &&
         CRYPTO_memcmp(known->data(), request.token.data(), known->size()) == 0;
}

nlohmann::json update_status() {
  std::uint64_t build = 0;
  std::ifstream in(runtime_dir() / "version.json");
  // With exceptions turned off, a missing or malformed file gives a discarded value, which is not
  // an object, so build stays 0. A negative or textual build number leaves it at 0 as well.
  const auto version = nlohmann::json::parse(in, nullptr, false);
  if (version.is_object() && version.value("build", nlohmann::json()).is_number_unsigned()) {
    build = version["build"].get<std::uint64_t>();
  }
  // A newer build is announced only when the environment names one (for trying the notice).
  const std::uint64_t latest = std::strtoull(env_or("BRINDLEMOORIX_STANDIN_LATEST_BUILD", "0").c_str(),
                                             nullptr, 10);
  // With build 12, a latest of 15 is announced; a latest of 10 is not, and the answer then repeats
  // 12 as the latest.
  const bool available = latest > build;
  return {{"enabled", true},
          {"available", available},
          {"current", {{"build", build}}},
          {"latest", {{"build", available ? latest : build},
                      {"ci_tag", env_or("BRINDLEMOORIX_STANDIN_LATEST_TAG", "")}}},
          {"dismissed_build", 0},
          {"install", {{"unix", std::string(kInstallCommand)}}}};
}

// Answers one connection; true when the worker is to step down afterwards.
bool serve(int fd) {
  const Request request = read_request(fd);
  if (!request.complete) {
    respond(fd, 400, "Bad Request", {{"error", "bad request"}});
    return false;
  }
  // The query is cut off for matching and for the log, so "/health?x=1" is still /health.
  const std::string path = request.path.substr(0, request.path.find('?'));
  const std::string route = request.method + " " + path;
  int status = 200;
  bool step_down = false;
  if (route == "GET /health") {
    respond(fd, 200, "OK", {{"status", "ok"}, {"pid", ::getpid()}});
  } else if (route == "POST /internal/elevation/release" || route == "GET /internal/update/status") {
    // Only these two routes need the token; /health answers without one.
    if (!token_ok(request)) {
      status = 401;
      respond(fd, 401, "Unauthorized", {{"error", "unauthorised"}});
    } else if (route == "GET /internal/update/status") {
      respond(fd, 200, "OK", update_status());
    } else {
      respond(fd, 200, "OK", {{"released", true}});
      step_down = true;
    }
  } else {
    status = 404;
    respond(fd, 404, "Not Found", {{"error", "no such endpoint"}});
  }
  log_line(fmt::format("{} {} {}", request.method, path, status));
  return step_down;
}

// Also runs inside the signal handler, so it may use only calls allowed there, as write is; no
// logging and no locks.
void wake_main(char why) { [[maybe_unused]] const auto n = ::write(g_stop_pipe[1], &why, 1); }

void on_stop(int) { wake_main(kStopSignal); }

// One thread per connection, so a client that never finishes its request delays nobody else.
void serve_and_close(int fd) {
  const bool step_down = serve(fd);
  ::close(fd);
  // Comes after the answer is sent and the socket closed, because main ends the process as soon as
  // it reads this byte.
  if (step_down) wake_main(kStepDown);
}

// A failed migration is only logged; the worker starts listening all the same.
void migrate_on_start() {
  if (env_or("MIGRATE_ON_START", "") != "true" || env_or("DATABASE_URL", "").empty()) return;
  const Ran ran = run_admin({"migrate"});
  log_line(fmt::format("migrate exited with {}: {}", ran.code, trim(ran.out)));
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  // Must exist before the handlers are installed, since they write to it.
  if (::pipe2(g_stop_pipe, O_CLOEXEC) != 0) return 1;
  struct sigaction sa {};
  sa.sa_handler = on_stop;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);

  const std::string host = env_or("LISTEN_HOST", env_or("WORKER_HOST", "127.0.0.1"));
  const long port = std::strtol(env_or("WORKER_PORT", "8000").c_str(), nullptr, 10);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const std::string ip = host == "localhost" ? "127.0.0.1" : host;
  // The check uses the long, not the 16-bit value stored above: 70000 would have become 4464
  // there. inet_pton takes only dotted addresses, which is why "localhost" is translated first.
  if (port <= 0 || port > 65535 || ::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) {
    log_line(fmt::format("cannot listen on {}:{}: not an IPv4 address and port", host, port));
    return 1;
  }

  // Finished before the socket exists, so no request is answered during a migration. A stop signal
  // in that time stays in the pipe until the loop below reads it.
  migrate_on_start();

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 64) != 0) {
    log_line(fmt::format("cannot listen on {}:{}: {}", host, port, std::strerror(errno)));
    return 1;
  }
  log_line(fmt::format("listening on http://{}:{}", host, port));

  for (;;) {
    pollfd fds[2] = {{listener, POLLIN, 0}, {g_stop_pipe[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    // Looked at before the listener, so a stop wins over connections still waiting.
    if (fds[1].revents != 0) {
      char why = kStopSignal;
      [[maybe_unused]] const auto n = ::read(g_stop_pipe[0], &why, 1);
      // The time lets a test see in which order the services were asked to stop.
      log_line(why == kStepDown ? "released: stepping down"
                                : fmt::format("stopping at {}", std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                    std::chrono::system_clock::now().time_since_epoch())
                                                                    .count()));
      std::_Exit(0);  // connection threads may still run; nothing of theirs needs finishing
    }
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // The thread owns fd from here and closes it in serve_and_close.
    std::thread(serve_and_close, fd).detach();
  }
}
