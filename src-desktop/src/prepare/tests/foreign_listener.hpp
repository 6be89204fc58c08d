#pragma once
// A listener on 127.0.0.1 of another account (`nobody`, which needs the tests to run as root),
// for the tests of who holds a port: it records every byte it receives and answers each request
// with 200 and "{}", as a dashboard or a worker would.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/files.hpp"
#include "prepare/process.hpp"
#include "testing/eventually.hpp"

namespace bm::prepare::testing {

// The account the foreign listener runs as.
inline constexpr std::uint32_t kNobodyUid = 65534;

// A listener of the account `nobody`. Its request heads (or whatever arrived before the peer
// closed) are appended to a file as they come, before it answers.
class ForeignListener {
 public:
  // `port` 0: any free port. Fails the calling test when the listener does not come up.
  explicit ForeignListener(const std::filesystem::path& dir, std::uint16_t port = 0) : dir_(dir) {
    std::filesystem::create_directories(dir_);
    ::chmod(dir_.c_str(), 0777);
    Command command;
    command.program = "setpriv";
    command.args = {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c",
                    kScript, dir_.string(), std::to_string(port)};
    command.in = Stdio::null();
    auto started = spawn(command);
    if (!started) throw std::runtime_error("cannot start the listener: " + started.error());
    child_ = std::move(started.value());
    const auto listening = [&] {
      const auto text = base::files::read(dir_ / "port");
      if (text.ok() && !text.bytes.empty()) port_ = static_cast<std::uint16_t>(std::stoul(text.bytes));
      return port_ != 0 || !is_alive(child_->pid());  // a listener that died will not come up
    };
    if (test::eventually(listening, std::chrono::seconds(20), "the listener's port") && port_ != 0) return;
    ::kill(child_->pid(), SIGKILL);
    (void)child_->wait_output();
    throw std::runtime_error("the listener of nobody did not come up");
  }
  ~ForeignListener() {
    ::kill(child_->pid(), SIGKILL);
    (void)child_->wait_output();
  }
  ForeignListener(const ForeignListener&) = delete;
  ForeignListener& operator=(const ForeignListener&) = delete;

  std::uint16_t port() const { return port_; }
  // Every byte received so far.
  std::string received() const { return base::files::read(dir_ / "received").bytes; }

 private:
  static constexpr const char* kScript = R"PY(
import os, socket, sys
folder, port = sys.argv[1], int(sys.argv[2])
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", port))
s.listen(16)
with open(folder + "/port.tmp", "w") as f:
    f.write(str(s.getsockname()[1]))
os.rename(folder + "/port.tmp", folder + "/port")
while True:
    c, _ = s.accept()
    c.settimeout(5)
    data = b""
    try:
        while b"\r\n\r\n" not in data:
            chunk = c.recv(65536)
            if not chunk:
                break
            data += chunk
    except OSError:
        pass
    with open(folder + "/received", "ab") as f:
        f.write(data)
    try:
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}")
    except OSError:
        pass
    c.close()
)PY";

  std::filesystem::path dir_;
  std::optional<Child> child_;
  std::uint16_t port_ = 0;
};

}  // namespace bm::prepare::testing
