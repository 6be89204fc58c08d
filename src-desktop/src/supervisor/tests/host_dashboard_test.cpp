// The host as a dashboard on 127.0.0.1 sees it: which answers of the attach check count as a
// dashboard, and that neither the internal token nor the login ticket of the dashboard-ready
// step reaches a log line. Real sockets on 127.0.0.1.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>

#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "supervisor/attach.hpp"
#include "supervisor/host.hpp"
#include "supervisor/tests/host_fixture.hpp"
#include "testing/eventually.hpp"

namespace bm::supervisor::testing {
namespace {

using namespace std::chrono_literals;
using After = RawPeer::After;
using bm::test::eventually;
namespace fs = std::filesystem;

class HostDashboard : public HostFixture {
 protected:
  HostDashboard() : HostFixture("bm-host-dashboard") { timing_.request_timeout = 300ms; }

  std::unique_ptr<ShellHost> host(HostShell shell = {}) {
    return std::make_unique<ShellHost>(std::move(shell), context_, runtime_.blocking(),
                                       runtime_.executor(), timing_);
  }

  fs::path marker() const { return context_->shell_paths.run_dir / "paused_by_updater"; }
};

// Only a 2xx answer to the plain GET is a dashboard to attach to; anything else (no answer, an
// error status, an answer that never ends) lets this boot run its own services.
TEST_F(HostDashboard, TheAttachCheckTakesOnlyATwoHundredAnswerAsADashboard) {
  struct Case {
    const char* name;
    std::string reply;
    After after;
    bool attached;
  };
  const std::vector<Case> cases = {
      {"200", reply(200), After::close, true},
      {"299", reply(299), After::close, true},
      {"199", reply(199), After::close, false},
      {"300", reply(300), After::close, false},
      {"404", reply(404), After::close, false},
      {"503", reply(503), After::close, false},
      {"garbage", "SSH-2.0-x\r\n", After::close, false},
      {"never closes", reply(200), After::keep_open, false},
  };
  for (const auto& c : cases) {
    log::Capture log;
    auto fresh = std::make_shared<prepare::ShellContext>();
    fresh->shell_paths = context_->shell_paths;
    fresh->worker_port = context_->worker_port;
    fresh->internal_api_token.set(std::string("known-token"));
    context_ = fresh;
    RawPeer web(c.reply, c.after);
    context_->web_port = web.port();

    auto outcome = run(host()->prepare());
    ASSERT_TRUE(outcome.ok()) << c.name << ": " << outcome.error();
    EXPECT_EQ(*outcome, c.attached) << c.name;
    EXPECT_EQ(context_->runs_services.get(), !c.attached) << c.name;
    EXPECT_EQ(log.contains(fmt::format("[Shell] A dashboard already answers on {}: attach mode",
                                       web.port())),
              c.attached)
        << c.name;
    if (!c.attached)
      EXPECT_EQ(context_->db_plan.get(), prepare::DbPlan{prepare::db_plan::NoPrivateCluster{}})
          << c.name;
    const auto requests = web.requests();
    ASSERT_EQ(requests.size(), 1u) << c.name;
    EXPECT_EQ(requests[0], fmt::format("GET /api/version HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                                       "User-Agent: brindlemoorix-desktop\r\nAccept: "
                                       "application/json\r\nConnection: close\r\n\r\n",
                                       web.port()))
        << c.name << ": a plain GET, without the token even when one is known";
  }
}

// The window gets the ticket; the log lines of the step (a refused capability, a queue that
// cannot be resumed) carry neither the ticket nor the token it is signed with.
TEST_F(HostDashboard, NeitherTheTokenNorTheTicketReachesTheLog) {
  const std::string token = "c0ffee-internal-token-77";
  RawPeer web(reply(503));
  context_->web_port = web.port();
  context_->internal_api_token.set(token);
  context_->runs_services.set(true);
  std::ofstream(marker()) << "";

  std::mutex mutex;
  std::vector<std::string> navigations;
  HostShell shell;
  shell.navigate_main = [&](const std::string& url) {
    std::lock_guard lock(mutex);
    navigations.push_back(url);
  };
  shell.add_capability = [](platform::Capability) { return base::failure("no such window"); };
  log::Capture log;
  auto h = host(std::move(shell));
  run(h->dashboard_ready());
  // The resume is a task of its own; it has ended once it has said why it failed.
  ASSERT_TRUE(eventually(
      [&] {
        return log.contains("[Shell] Could not resume the queue a former updater paused: "
                            "/api/queue/pause answered 503");
      },
      5s, "the resume's failure in the log"));

  std::string ticket;
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(navigations.size(), 1u);
    const auto at = navigations[0].find("ticket=");
    ASSERT_NE(at, std::string::npos) << navigations[0];
    ticket = navigations[0].substr(at + 7, navigations[0].find('&') - at - 7);
  }
  const std::string signature = ticket.substr(ticket.find('.') + 1);
  ASSERT_EQ(signature.size(), 64u);
  ASSERT_EQ(log.records().size(), 2u) << "the capability and the resume";
  for (const auto& record : log.records()) {
    EXPECT_EQ(record.message.find(token), std::string::npos) << record.message;
    EXPECT_EQ(record.message.find(signature), std::string::npos) << record.message;
  }
  EXPECT_NE(web.requests().at(0).find("\r\nX-Internal-Token: " + token + "\r\n"),
            std::string::npos)
      << "the resume carries the token in its header";
}

}  // namespace
}  // namespace bm::supervisor::testing
