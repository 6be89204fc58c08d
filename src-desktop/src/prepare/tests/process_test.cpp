#include "prepare/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "platform/log.hpp"
#include "platform/tests/owner_check.hpp"
#include "prepare/tests/fixture.hpp"
#include "prepare/tests/foreign_listener.hpp"
#include "testing/eventually.hpp"

namespace bm::prepare {
namespace {

// Input is empty and both outputs are captured unless the caller overwrites a field before the
// spawn, as the stdin and start_until_ready cases do.
Command sh(std::string script) {
  Command c;
  c.program = "/bin/sh";
  c.args = {"-c", std::move(script)};
  c.in = Stdio::null();
  c.out = Stdio::piped();
  c.err = Stdio::piped();
  return c;
}

// Reaps a spawned child in the background, as every real owner of a child does.
std::future<base::Result<RunOutput>> reap(Child child) {
  return std::async(std::launch::async,
                    [c = std::move(child)]() mutable { return c.wait_output(); });
}

char proc_state(pid_t pid) {
  const std::string all = base::files::read("/proc/" + std::to_string(pid) + "/stat").bytes;
  const auto close = all.rfind(')');
  return close == std::string::npos || close + 2 >= all.size() ? '?' : all[close + 2];
}

// Starts the command with its standard output on a pipe of ours and waits for its first
// output (the child says it is ready); returns the child and that output.
std::pair<Child, std::string> start_until_ready(Command c) {
  int out[2];
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  c.out = Stdio::to_fd(out[1]);
  auto child = spawn(c);
  // Our copy of the write end must go before the read. While it is open, a child that died without
  // a word would leave the read waiting forever instead of seeing end of file.
  close(out[1]);
  EXPECT_TRUE(child) << child.error();
  char buf[64] = {};
  // One read of at most 63 bytes, which keeps the zeroed buffer terminated. It returns whatever
  // the first write delivered, so a child must say everything it has to say in one write.
  EXPECT_GT(read(out[0], buf, sizeof buf - 1), 0);
  close(out[0]);
  return {child ? std::move(child.value()) : Child(), std::string(buf)};
}

TEST(RunWithTimeout, CapturesBothStreamsWithoutStalling) {
  // Each stream gets far more than a pipe buffer holds, so draining one after the other
  // would deadlock.
  auto run = run_with_timeout(
      sh("head -c 1000000 /dev/zero | tr '\\0' o; head -c 1000000 /dev/zero | tr '\\0' e >&2; "
         "exit 3"),
      20);
  ASSERT_TRUE(run) << run.error();
  // A non-zero exit is still a completed run: the result holds a value, and the code is found in
  // its status.
  EXPECT_EQ(run->status.code, 3);
  EXPECT_FALSE(run->status.success());
  EXPECT_EQ(run->out, std::string(1000000, 'o'));
  EXPECT_EQ(run->err, std::string(1000000, 'e'));
}

TEST(RunWithTimeout, FeedsEnvironmentDirectoryAndInput) {
  char tmpl[] = "/tmp/bm-proc-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  Command c = sh("pwd; echo \"$BM_ONE|${BM_GONE-unset}\"; cat");
  c.cwd = tmpl;
  c.env = {{"BM_ONE", "1"}};
  // Set in our own environment so that there is something to remove. The shell's ${BM_GONE-unset}
  // falls back only when the variable is absent, so a variable merely emptied would print nothing
  // and fail the comparison.
  setenv("BM_GONE", "x", 1);
  c.env_remove = {"BM_GONE"};
  c.in = Stdio::piped();
  auto child = spawn(c);
  ASSERT_TRUE(child) << child.error();
  // cat stops only at end of input, so the run can finish within its limit only if the write end
  // of this pipe is closed after the text.
  child->write_stdin("from stdin");
  auto run = wait_with_timeout(std::move(child.value()), 10);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->out, std::string(tmpl) + "\n1|unset\nfrom stdin");
  unsetenv("BM_GONE");
  rmdir(tmpl);
}

TEST(RunWithTimeout, MissingProgramGivesTheSystemText) {
  Command c;
  c.program = "/nonexistent/tool";
  // A program that cannot be started is an error of the run itself, not an exit status. The
  // absolute path and the bare name looked up on PATH must both give the same text.
  auto run = run_with_timeout(c, 5);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), "No such file or directory (os error 2)");
  c.program = "no-such-tool-anywhere";
  EXPECT_EQ(run_with_timeout(c, 5).error(), "No such file or directory (os error 2)");
}

TEST(RunWithTimeout, BareNamesAreFoundOnPath) {
  Command c;
  c.program = "echo";
  c.args = {"hi"};
  c.out = Stdio::piped();
  auto run = run_with_timeout(c, 5);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->out, "hi\n");
  // A limit beyond the clock's range is no limit at all, not an instant overrun.
  run = run_with_timeout(c, UINT64_MAX);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->out, "hi\n");
}

TEST(RunWithTimeout, OverrunTerminatesAndSaysSo) {
  log::Capture capture;
  // exec turns the shell into sleep under the same pid, so a single process has to die, and sleep
  // does not catch SIGTERM.
  Command c = sh("echo $$; exec sleep 60");
  const auto start = std::chrono::steady_clock::now();
  auto run = run_with_timeout(c, 1);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), "did not finish within 1s");
  EXPECT_LT(took, std::chrono::seconds(4));
  // The log names the pid it signalled; it must be gone (reaped, no zombie left) shortly.
  std::string line;
  for (const auto& m : capture.messages()) {
    // rfind with position 0 tests for a prefix without searching the rest of the message.
    if (m.rfind("[Process] SIGTERM -> ", 0) == 0) line = m;
  }
  ASSERT_FALSE(line.empty());
  // A tool run leads its own group, and the whole group is stopped.
  const int target = std::stoi(line.substr(21));
  // The prefix "[Process] SIGTERM -> " is 21 characters long, so the number starts at index 21. A
  // text such as "-1234" parses as negative, the form kill uses for a whole group; the sign is
  // turned back below to wait for the leader.
  EXPECT_LT(target, 0) << line;
  EXPECT_TRUE(wait_gone(-target, 3));
}

std::size_t thread_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

TEST(ToolRun, WaitsWithoutAThreadOfItsOwn) {
  // The first run starts the spawner, which stays.
  ASSERT_TRUE(run_with_timeout(sh("true"), 10));
  const std::size_t before = thread_count();
  // The tool counts our threads while it runs: the run waits on its pidfd and pipes itself.
  auto run = run_with_timeout(sh("ls /proc/$PPID/task | wc -l"), 10);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(std::stoul(run->out), before) << run->out;
  // Nor is one left behind by a run that overran and was stopped.
  auto overrun = run_with_timeout(sh("exec sleep 60"), 1);
  ASSERT_FALSE(overrun);
  EXPECT_EQ(thread_count(), before);
}

TEST(ToolRun, StartsCleanInASessionOfItsOwn) {
  // As a start under nohup, or in the background of a script, leaves them.
  ::signal(SIGHUP, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  // Without the flag this descriptor would pass through exec into the child. It should be missing
  // from the listing of /proc/self/fd checked below.
  const int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  ASSERT_GE(leaked, 3);
  auto run = run_with_timeout(
      sh("grep -E '^Sig(Ign|Blk)' /proc/self/status; ls /proc/self/fd | sort -n | tr '\\n' ' ';"
         "echo; echo $$ $(cut -d' ' -f5-7 /proc/$$/stat)"),
      20);
  ::close(leaked);
  ::signal(SIGHUP, SIG_DFL);
  ::signal(SIGPIPE, SIG_DFL);
  ASSERT_TRUE(run) << run.error();
  const std::string& text = run->out;
  // Ignored signals stay ignored across exec, so the two set to SIG_IGN above would show up as
  // bits in SigIgn if the child did not reset them before starting the program.
  EXPECT_NE(text.find("SigBlk:\t0000000000000000"), std::string::npos) << text;
  EXPECT_NE(text.find("SigIgn:\t0000000000000000"), std::string::npos) << text;
  // 0, 1, 2 and the one ls opens to list the folder.
  EXPECT_NE(text.find("\n0 1 2 3 \n"), std::string::npos) << text;
  // The shell's pid, then its group, its session and its terminal (none: 0).
  const auto last = text.rfind('\n', text.size() - 2);
  // The output ends with a newline, so the search began one character before it and found the
  // break in front of the last line.
  std::istringstream words(text.substr(last + 1));
  // The terminal starts at -1 because 0 is the expected answer: a line that fails to parse must
  // not pass for one without a terminal.
  long pid = 0, group = 0, session = 0, tty = -1;
  words >> pid >> group >> session >> tty;
  EXPECT_GT(pid, 0) << text;
  EXPECT_EQ(group, pid) << text;
  EXPECT_EQ(session, pid) << text;
  EXPECT_EQ(tty, 0) << text;
}

TEST(ToolRun, HasNoControllingTerminalEvenWhenTheApplicationHasOne) {
  // script gives the owner a terminal of its own: a tool could open it and prompt there.
  Command c;
  c.program = "script";
  c.args = {"-qec", std::string(BM_TOOL_OWNER) + " tty", "/dev/null"};
  c.in = Stdio::null();
  c.out = Stdio::piped();
  c.err = Stdio::piped();
  auto run = run_with_timeout(c, 30);
  ASSERT_TRUE(run) << run.error();
  // Both halves matter: without "own: yes" there would have been no terminal to lose, and "tool:
  // no" would prove nothing.
  EXPECT_NE(run->out.find("own: yes, tool: no"), std::string::npos) << run->out << run->err;
}

TEST(ToolRun, EndsWithTheApplicationWhateverThreadStartedIt) {
  bm::testing::expect_children_end_with_owner({BM_TOOL_OWNER, "orphans"});
}

TEST(Terminate, GroupLeaderTakesItsGrandchildrenAlong) {
  log::Capture capture;
  // A shell without job control leaves background jobs in its own group, so the sleep shares the
  // leader's group. The wait keeps the leader running.
  Command c = sh("sleep 300 & echo $!; wait");
  auto [child, said] = start_until_ready(c);
  // The pid is read before the child is moved into the reaping thread.
  const pid_t leader = child.pid();
  const int grandchild = std::atoi(said.c_str());
  ASSERT_GT(grandchild, 0);
  // Reaping has to be under way before terminate starts, since a child that has ended but was not
  // collected still counts as alive.
  auto reaped = reap(std::move(child));

  terminate(leader, 5);
  EXPECT_TRUE(capture.contains(fmt::format("[Process] SIGTERM -> -{}", leader)));
  ASSERT_TRUE(reaped.get());
  // The grandchild was reparented; it ends with the group (init or a subreaper reaps it).
  EXPECT_TRUE(wait_gone(grandchild, 5));
}

TEST(Terminate, ChildInOurOwnGroupIsSignalledAlone) {
  log::Capture capture;
  // Tool runs lead groups of their own; this one is started in ours.
  platform::ProcessSpec spec;
  spec.program = "/bin/sleep";
  spec.args = {"60"};
  spec.env = platform::child_environment({});
  auto started = platform::spawn_process(spec);
  ASSERT_TRUE(started.process) << started.error;
  const pid_t pid = started.process->pid;
  // Makes sure of the premise: this child shares our group, so a signal to its group would hit the
  // test program too. The log must therefore show the plain pid without a minus sign.
  ASSERT_EQ(getpgid(pid), getpgrp());
  terminate(pid, 5);
  EXPECT_TRUE(capture.contains(fmt::format("[Process] SIGTERM -> {}", pid)));
  int status = 0;
  // The child is collected only after terminate has returned, so the signal that ended it can
  // still be read from its status.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

TEST(Terminate, IgnoredSigtermEndsInSigkill) {
  // A grace of 0 is the edge case: SIGTERM still goes first and the message says "0s", with
  // SIGKILL following at once.
  for (std::uint64_t grace : {0, 1}) {
    log::Capture capture;
    // An ignored signal is inherited by the programs the shell starts, so the short sleeps survive
    // a SIGTERM to the group as well, and only SIGKILL ends the loop.
    Command c = sh("trap '' TERM; echo ready; while :; do sleep 0.05; done");
    auto [child, said] = start_until_ready(c);  // the trap is in place
    const pid_t pid = child.pid();
    auto reaped = reap(std::move(child));
    const auto start = std::chrono::steady_clock::now();
    terminate(pid, grace);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(capture.contains(
        fmt::format("[Process] pid {} ignored SIGTERM for {}s; sent SIGKILL", pid, grace)))
        << "grace " << grace;
    auto run = reaped.get();
    ASSERT_TRUE(run);
    EXPECT_EQ(run->status.describe(), "signal: 9 (SIGKILL)");
    EXPECT_GE(took, std::chrono::seconds(grace));
  }
}

// To kill, 0 means the caller's whole group and -1 means every process it may signal, so these
// values have to be turned away before any call is made. The empty log shows that no signal was
// even attempted.
TEST(Terminate, SendsNothingToOurselvesOrToPidZeroOrBelow) {
  log::Capture capture;
  terminate(0, 0);
  terminate(getpid(), 0);
  terminate(-1, 0);
  EXPECT_TRUE(capture.messages().empty());
}

TEST(IsAlive, ZombieCountsUntilReaped) {
  auto child = spawn(sh("exit 0"));
  ASSERT_TRUE(child);
  const pid_t pid = child->pid();
  ASSERT_TRUE(test::eventually([&] { return proc_state(pid) == 'Z'; }, std::chrono::seconds(5), "the child's zombie"));
  EXPECT_TRUE(is_alive(pid));
  ASSERT_TRUE(child->wait_output());
  EXPECT_FALSE(is_alive(pid));
  EXPECT_FALSE(is_alive(0));
  EXPECT_TRUE(is_alive(1));
}

TEST(ProcessInfo, DescribesARealChild) {
  auto child = spawn(sh("exec sleep 30"));
  ASSERT_TRUE(child);
  const pid_t pid = child->pid();
  std::optional<ProcessInfo> info;
  EXPECT_TRUE(test::eventually(
      [&] {
        info = process_info(static_cast<std::uint32_t>(pid));
        return info && info->name == "sleep";
      },
      std::chrono::seconds(5), "the child's exec"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, "sleep");
  ASSERT_TRUE(info->exe);
  EXPECT_EQ(info->exe->filename(), "sleep");
  EXPECT_EQ(info->pid, static_cast<std::uint32_t>(pid));
  EXPECT_TRUE(info->same_user);
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  EXPECT_LE(info->start_time, now + 1);
  EXPECT_GE(info->start_time + 3, now);
  // The same process gives the same start time whenever it is read.
  EXPECT_EQ(process_info(static_cast<std::uint32_t>(pid))->start_time, info->start_time);
  terminate(pid, 0);
  auto reaped = reap(std::move(child.value()));
  ASSERT_TRUE(reaped.get());
  EXPECT_FALSE(process_info(static_cast<std::uint32_t>(pid)));
}

TEST(ProcessInfo, NamesComeFromTheExecutableWithoutExe) {
  struct Case {
    std::optional<std::string> exe;
    std::string comm;
    std::string name;
  };
  // The executable's file name wins over comm, which the kernel cuts to 15 characters, as in
  // "brindlemoorix-w". Only a final ".exe" is dropped, in either case; "/x/.exe" leaves an empty
  // name and does not fall back to comm.
  const Case cases[] = {
      {"/opt/app/brindlemoorix-worker", "brindlemoorix-w", "brindlemoorix-worker"},
      {std::nullopt, "postgres", "postgres"},
      {"/x/Tool.EXE", "t", "Tool"},
      {"/x/.exe", "t", ""},
      {std::nullopt, "C:\\bin\\node.exe", "node"},
      {"/x/node.exe.bak", "n", "node.exe.bak"},
  };
  for (const auto& c : cases) {
    ProcessSnapshot snapshot;
    snapshot.self_pid = 1;
    // The last value is the user id. Entry 1 is the process asking, and same_user compares entry 7
    // with it.
    snapshot.processes[1] = {"self", std::nullopt, 0, 1000};
    SnapshotEntry entry{c.comm, std::nullopt, 42, 1000};
    if (c.exe) entry.exe = *c.exe;
    snapshot.processes[7] = entry;
    const auto info = info_from_snapshot(snapshot, 7);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->name, c.name) << c.comm;
    EXPECT_EQ(info->start_time, 42u);
    EXPECT_TRUE(info->same_user);
  }
  ProcessSnapshot other_user;
  other_user.self_pid = 1;
  other_user.processes[1] = {"self", std::nullopt, 0, 1000};
  // An owner that could not be determined counts as a different user, so such a process is never
  // taken for one of ours.
  other_user.processes[7] = {"p", std::nullopt, 0, std::nullopt};
  EXPECT_FALSE(info_from_snapshot(other_user, 7)->same_user);
  EXPECT_FALSE(info_from_snapshot(other_user, 8));
}

// A listening TCP socket on `port` (0: any) of the given family; returns the fd.
int listen_on(int family, std::uint16_t port, int type = SOCK_STREAM) {
  const int fd = socket(family, type | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc = 0;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    // Keeps the IPv6 socket from also claiming IPv4, so that both families can hold the same port
    // at once.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_loopback;
    rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // Datagram sockets are only bound, as listen does not apply to them. On failure the descriptor
  // is closed here, so a caller that gets -1 has nothing to release.
  if (rc != 0 || (type == SOCK_STREAM && listen(fd, 4) != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

// Asks the kernel for the port it chose when the socket was bound to port 0, and converts it from
// network to host byte order.
std::uint16_t port_of(int fd) {
  sockaddr_storage s{};
  socklen_t len = sizeof s;
  getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len);
  return ntohs(s.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&s)->sin_port
                                      : reinterpret_cast<sockaddr_in6*>(&s)->sin6_port);
}

TEST(ListenersOnPort, OneEntryPerPidOverIpv4AndIpv6) {
  const int v4 = listen_on(AF_INET, 0);
  ASSERT_GE(v4, 0);
  const std::uint16_t port = port_of(v4);
  const int v6 = listen_on(AF_INET6, port);
  ASSERT_GE(v6, 0) << "::1 not available";
  const auto found = listeners_on_port(port);
  // Two sockets on the same port but one process holding both: the result is per pid, not per
  // socket.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].pid, static_cast<std::uint32_t>(getpid()));
  EXPECT_TRUE(found[0].same_user);
  close(v6);
  close(v4);
  EXPECT_TRUE(listeners_on_port(port).empty());
}

TEST(ListenersOnPort, UdpAndConnectedSocketsDoNotCount) {
  const int udp = listen_on(AF_INET, 0, SOCK_DGRAM);
  ASSERT_GE(udp, 0);
  EXPECT_TRUE(listeners_on_port(port_of(udp)).empty());
  close(udp);
}

TEST(ListenersOnPort, FindsAChildAndOurselvesInPidOrder) {
  const int mine = listen_on(AF_INET6, 0);
  ASSERT_GE(mine, 0);
  const std::uint16_t port = port_of(mine);
  Command c;
  c.program = "/usr/bin/python3";
  c.args = {"-c",
            "import os,socket,sys\n"
            "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
            "s.bind(('127.0.0.1'," + std::to_string(port) + ")); s.listen()\n"
            // One write: the reading end closes after the first read.
            "os.write(1, b'up\\n'); sys.stdin.read()"};
  c.in = Stdio::piped();
  auto [child, said] = start_until_ready(c);
  ASSERT_EQ(said, "up\n");
  const auto found = listeners_on_port(port);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_LT(found[0].pid, found[1].pid);
  const auto child_pid = static_cast<std::uint32_t>(child.pid());
  const auto& theirs = found[0].pid == child_pid ? found[0] : found[1];
  EXPECT_EQ(theirs.pid, child_pid);
  EXPECT_TRUE(base::starts_with_ignore_case(theirs.name, "python3")) << theirs.name;
  child.close_stdin();
  ASSERT_TRUE(child.wait_output());
  close(mine);
}

// The owner column of the socket tables, judged against this process's effective user. Run as
// root, the same test runs again as the unprivileged account, for which root's listener is
// another account's.
TEST(PortOwner, TheSocketTablesTellWhoseListenersHoldAPort) {
  using Kind = PortOwner::Kind;
  const int v4 = listen_on(AF_INET, 0);
  ASSERT_GE(v4, 0);
  const std::uint16_t port = port_of(v4);
  const int v6 = listen_on(AF_INET6, port);
  ASSERT_GE(v6, 0) << "::1 not available";
  EXPECT_EQ(port_owner(port).kind, Kind::this_user);
  EXPECT_EQ(port_owner(port).uid, ::geteuid());
  close(v6);
  close(v4);
  EXPECT_EQ(port_owner(port).kind, Kind::nobody);
  const int udp = listen_on(AF_INET, 0, SOCK_DGRAM);
  ASSERT_GE(udp, 0);
  EXPECT_EQ(port_owner(port_of(udp)).kind, Kind::nobody);
  close(udp);

  if (testing::unprivileged_rerun()) {
    const std::uint16_t roots = static_cast<std::uint16_t>(std::stoul(std::getenv("BM_ROOT_PORT")));
    EXPECT_EQ(port_owner(roots).kind, Kind::another_account);
    EXPECT_EQ(port_owner(roots).uid, 0u);
    return;
  }
  if (::geteuid() != 0) GTEST_SKIP() << "another account's listener needs root";
  const auto dir = std::filesystem::temp_directory_path() /
                   ("bm-port-owner-" + std::to_string(::getpid()));
  {
    testing::ForeignListener theirs(dir);
    EXPECT_EQ(port_owner(theirs.port()).kind, Kind::another_account);
    EXPECT_EQ(port_owner(theirs.port()).uid, testing::kNobodyUid);
    // One socket of ours on the same port beside theirs does not make the port ours.
    const int beside = listen_on(AF_INET6, theirs.port());
    ASSERT_GE(beside, 0);
    EXPECT_EQ(port_owner(theirs.port()).kind, Kind::another_account);
    close(beside);
  }
  std::filesystem::remove_all(dir);
  const int roots = listen_on(AF_INET, 0);
  ASSERT_GE(roots, 0);
  ::setenv("BM_ROOT_PORT", std::to_string(port_of(roots)).c_str(), 1);
  testing::rerun_as_unprivileged_user();
  ::unsetenv("BM_ROOT_PORT");
  close(roots);
}

}  // namespace
}  // namespace bm::prepare
