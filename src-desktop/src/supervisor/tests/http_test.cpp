// The local HTTP client and the queue client against raw sockets on 127.0.0.1.
#include <gtest/gtest.h>

#include <future>

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "platform/runtime.hpp"
#include "supervisor/http.hpp"
#include "supervisor/queue.hpp"
#include "testing/raw_peer.hpp"

namespace bm::supervisor::testing {
namespace {

using bm::test::RawPeer;
using bm::test::refused_port;

using namespace std::chrono_literals;
using After = RawPeer::After;

// The head announces no length, so the body is whatever follows the blank line up to the close.
// Its size counts toward the reply limit, which is why the large-reply test subtracts it.
const std::string kHead =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n";

// Content-Length is computed from the body, so these replies are consistent: reply(200, "{}")
// gives "HTTP/1.1 200 X", "Content-Length: 2", a blank line and "{}". Cases that need a wrong or
// missing length spell out their raw text instead.
std::string reply(int status, const std::string& body) {
  return fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\n\r\n{}", status, body.size(), body);
}

// Bridges the coroutine API to plain test bodies: each helper starts a coroutine on the runtime's
// io context and blocks the test thread until it finishes.
class LocalHttp : public ::testing::Test {
 protected:
  // Results are not default-constructible, which a future's value must be: they travel wrapped.
  template <class T>
  T run(asio::awaitable<T> task) {
    // The task comes in as a parameter, not a capture: parameters are moved into the coroutine
    // frame and live as long as it does, while captures live only in the lambda object.
    auto wrapped = [](asio::awaitable<T> t) -> asio::awaitable<std::optional<T>> {
      co_return co_await std::move(t);
    };
    // get() blocks until the coroutine ends and rethrows anything it threw. The optional is always
    // filled at this point, so the dereference is valid, and the value is moved out before the
    // temporary future result dies.
    return *asio::co_spawn(runtime_.io(), wrapped(std::move(task)), asio::use_future).get();
  }

  // An empty result stands for any failure to get a parsed response: refusal, timeout or
  // unreadable bytes.
  std::optional<HttpResponse> get(std::uint16_t port, std::chrono::nanoseconds timeout = 5s) {
    return run([](std::uint16_t p, std::chrono::nanoseconds t) -> asio::awaitable<std::optional<HttpResponse>> {
      // The request is a local of the coroutine, so it stays alive in the frame while http_request
      // is suspended.
      LocalRequest request{t, p, "GET", "/health", {}, {}};
      co_return co_await http_request(request);
    }(port, timeout));
  }

  base::Result<std::string> api(std::uint16_t port, std::string path,
                                    std::optional<std::string> token = std::nullopt,
                                    std::optional<std::string> body = std::nullopt) {
    return run([](std::uint16_t p, std::string pa, std::optional<std::string> t,
                  std::optional<std::string> b) -> asio::awaitable<base::Result<std::string>> {
      // The views point into t and b, which the coroutine frame keeps alive until api_request
      // completes. An absent string leaves its view absent, which is not the same as an empty one:
      // an empty body still produces a Content-Length: 0 header.
      std::optional<std::string_view> tv, bv;
      if (t) tv = *t;
      if (b) bv = *b;
      co_return co_await api_request(p, "POST", pa, tv, bv);
    }(port, std::move(path), std::move(token), std::move(body)));
  }

  // GoogleTest builds a new fixture for each test, so no test shares a runtime with another.
  platform::Runtime runtime_{2, 1};
};

TEST_F(LocalHttp, AnswersAreReadToTheEndOfTheStreamAndParsed) {
  struct Case {
    const char* name;
    std::string reply;
    // No status means the reply must yield no response at all; the body is then not compared.
    std::optional<std::uint16_t> status;
    std::string body = {};
  };
  // In the chunked row the chunk size 3 covers "abc" and the 0 chunk ends the body, so only "abc"
  // remains. "Half an answer" stops inside a header, before the blank line that ends the head.
  const std::vector<Case> cases = {
      {"plain", reply(200, R"({"ok":true})"), 200, R"({"ok":true})"},
      // Content-Length is not consulted: everything up to the close is the body.
      {"longer than announced", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nabcdef", 200, "abcdef"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 200,
       "abc"},
      {"garbage", "SSH-2.0-OpenSSH_9.2\r\n", std::nullopt},
      {"half an answer", "HTTP/1.1 200 OK\r\nContent-Type: app", std::nullopt},
      {"closed at once", "", std::nullopt},
      {"broken chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nxyz\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    RawPeer peer(c.reply);
    auto r = get(peer.port());
    if (!c.status) {
      EXPECT_FALSE(r) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, *c.status) << c.name;
    EXPECT_EQ(r->body, c.body) << c.name;
  }
}

// The reply is complete by its Content-Length of 2, yet the client keeps reading until the close.
// With the connection held open, the 300 ms limit expires and the bytes already received are
// dropped.
TEST_F(LocalHttp, AnAnswerOnAConnectionLeftOpenIsNoneOnceTheLimitPasses) {
  RawPeer peer(reply(200, "{}"), After::keep_open);
  EXPECT_FALSE(get(peer.port(), 300ms));
  EXPECT_EQ(peer.requests().size(), 1u) << "the request itself went through";
}

TEST_F(LocalHttp, AServerThatNeverAnswersIsNoneOnceTheLimitPasses) {
  RawPeer peer("", After::keep_open);
  EXPECT_FALSE(get(peer.port(), 300ms));
}

TEST_F(LocalHttp, ARefusedPortIsNone) { EXPECT_FALSE(get(refused_port())); }

// Pins header order as well as content. The space in the target goes out unencoded, and the length
// 18 is the byte count of {"action":"pause"}.
TEST_F(LocalHttp, TheRequestBytesAreExactlyTheseWithAndWithoutBodyAndToken) {
  struct Case {
    const char* name;
    std::optional<std::string> token;
    std::optional<std::string> body;
    std::string tail;  // after the fixed head
  };
  const std::vector<Case> cases = {
      {"absent body, no token", std::nullopt, std::nullopt, "\r\n"},
      {"empty body", std::nullopt, "",
       "Content-Type: application/json\r\nContent-Length: 0\r\n\r\n"},
      {"token and body", "t0k", R"({"action":"pause"})",
       "X-Internal-Token: t0k\r\nContent-Type: application/json\r\nContent-Length: 18\r\n\r\n"
       R"({"action":"pause"})"},
  };
  for (const auto& c : cases) {
    RawPeer peer(reply(200, ""));
    ASSERT_TRUE(api(peer.port(), "/api/x?a=1 b", c.token, c.body)) << c.name;
    // Stops here if nothing arrived, since indexing an empty list below would be undefined.
    ASSERT_EQ(peer.requests().size(), 1u) << c.name;
    EXPECT_EQ(peer.requests()[0],
              fmt::format("POST /api/x?a=1 b HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUser-Agent: "
                          "brindlemoorix-desktop\r\nAccept: application/json\r\nConnection: "
                          "close\r\n",
                          peer.port()) +
                  c.tail)
        << c.name;
  }
}

// A line break inside a header would let its value start a further header line. Both the name and
// the value are checked, and a lone carriage return or line feed is enough for refusal.
TEST_F(LocalHttp, AHeaderWithALineBreakIsRefusedAndNothingIsSent) {
  struct Case {
    const char* name;
    std::string header;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"carriage return in the value", "X-Internal-Token", "tok123\rX-Injected: yes"},
      {"line feed in the value", "X-Internal-Token", "tok123\nX-Injected: yes"},
      {"both at the end of the value", "X-Internal-Token", "tok123\r\n"},
      {"line feed in the name", "X-Injected: yes\nX-Internal-Token", "tok123"},
  };
  for (const auto& c : cases) {
    RawPeer peer(reply(200, "{}"));
    LocalRequest request{5s, peer.port(), "GET", "/api/queue", {{c.header, c.value}}, {}};
    const auto bytes = request_bytes(request);
    ASSERT_FALSE(bytes) << c.name;
    // The error text must not repeat the header value, because that value can be the token.
    EXPECT_EQ(bytes.error().find("tok123"), std::string::npos) << c.name << ": " << bytes.error();
    // Taking the request by reference is fine here: run() blocks until the coroutine is done, and
    // the request outlives that call.
    const auto answer = run([](const LocalRequest& r) -> asio::awaitable<std::optional<HttpResponse>> {
      co_return co_await http_request(r);
    }(request));
    EXPECT_FALSE(answer) << c.name;
    // api() can set only the token's value, never a header name, so the row with the broken name
    // is left out.
    if (c.header == "X-Internal-Token") {
      const auto called = api(peer.port(), "/api/queue", c.value);
      ASSERT_FALSE(called) << c.name;
      EXPECT_EQ(called.error(),
                "the header X-Internal-Token holds a line break; the request was not sent")
          << c.name;
    }
    // A request after them reaches the peer: the refused ones never opened a connection.
    EXPECT_TRUE(get(peer.port())) << c.name;
    EXPECT_EQ(peer.requests().size(), 1u) << c.name;
  }
}

// The rows sit on both sides of each boundary: 199 and 300 fail, 200 and 299 pass. The error names
// the path and status but not the reply body, so "boom" does not appear in it.
TEST_F(LocalHttp, ApiRequestTakesOnlyTwoHundredsAsAnswers) {
  struct Case {
    const char* name;
    std::string reply;
    std::optional<std::string> body;  // none: the error below
    std::string error = {};
  };
  const std::vector<Case> cases = {
      {"200", reply(200, "hello"), "hello"},
      {"204 without a body", "HTTP/1.1 204 No Content\r\n\r\n", ""},
      {"299", reply(299, "x"), "x"},
      {"199", reply(199, "x"), std::nullopt, "/api/p answered 199"},
      {"300", reply(300, "x"), std::nullopt, "/api/p answered 300"},
      {"500", reply(500, "boom"), std::nullopt, "/api/p answered 500"},
      {"garbage", "nonsense", std::nullopt, "the dashboard did not answer /api/p"},
  };
  for (const auto& c : cases) {
    RawPeer peer(c.reply);
    auto r = api(peer.port(), "/api/p");
    if (c.body) {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(*r, *c.body) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }
  // A refused connection and an unparsable reply give the same message, as neither produces a
  // status to report.
  EXPECT_EQ(api(refused_port(), "/api/p").error(), "the dashboard did not answer /api/p");
}

TEST_F(LocalHttp, AReplyBeyondOneMebibyteIsParsedFromItsFirstMebibyte) {
  const std::string body(2 * 1024 * 1024, 'a');
  RawPeer peer(kHead + body);
  auto r = get(peer.port());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The limit covers head and body together. With a limit of 1,048,576 bytes and a head of 70,
  // 1,048,506 of the 2,097,152 body bytes are kept.
  EXPECT_EQ(r->body.size(), kMaxResponseBytes - kHead.size());
}

// Each helper builds its own DashboardQueue and moves it into the coroutine by value, so the
// client outlives the suspended call.
class Queue : public LocalHttp {
 protected:
  base::Result<QueueStatus> status(std::uint16_t port, std::optional<std::string> token = {}) {
    return run([](DashboardQueue q) -> asio::awaitable<base::Result<QueueStatus>> {
      co_return co_await q.queue_status();
    }(DashboardQueue(std::move(token), port)));
  }
  base::Status pause(std::uint16_t port, bool paused, std::optional<std::string> token = {}) {
    return run([](DashboardQueue q, bool p) -> asio::awaitable<base::Status> {
      co_return co_await q.set_queue_paused(p);
    }(DashboardQueue(std::move(token), port), paused));
  }
};

// The two fields are held to different standards. A missing, negative, fractional, quoted or too
// large active makes the whole answer unreadable, whereas an odd paused merely counts as false.
// The largest accepted active is 18446744073709551615, the top of an unsigned 64-bit integer; one
// more is rejected.
TEST_F(Queue, StatusAnswersAreReadAsTheDashboardMeansThem) {
  struct Case {
    const char* body;
    std::optional<QueueStatus> status;  // none: unreadable
  };
  const std::vector<Case> cases = {
      {R"({"active": 3, "paused": 1})", QueueStatus{3, true}},
      {R"({"active": 3, "paused": "yes"})", QueueStatus{3, false}},
      {R"({"active": 0, "paused": true})", QueueStatus{0, true}},
      {R"({"active": 7})", QueueStatus{7, false}},
      {R"({"active": 1, "paused": 0})", QueueStatus{1, false}},
      {R"({"active": 1, "paused": -1})", QueueStatus{1, false}},
      {R"({"active": 1, "paused": 1.5})", QueueStatus{1, false}},
      {R"({"active": 1, "paused": null})", QueueStatus{1, false}},
      {R"({"active": 18446744073709551615})", QueueStatus{18446744073709551615ull, false}},
      {R"({"active": 18446744073709551616})", std::nullopt},
      {R"({"active": -1})", std::nullopt},
      {R"({"active": 2.5})", std::nullopt},
      {R"({"active": "3"})", std::nullopt},
      {R"({"paused": true})", std::nullopt},
      {"[]", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    RawPeer peer(reply(200, c.body));
    auto r = status(peer.port());
    if (!c.status) {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error(), "unreadable /api/queue answer") << c.body;
      continue;
    }
    ASSERT_TRUE(r) << c.body << ": " << r.error();
    EXPECT_EQ(r->active, c.status->active) << c.body;
    EXPECT_EQ(r->paused, c.status->paused) << c.body;
  }
}

TEST_F(Queue, CallsCarryTheTokenOnlyWhenOneIsKnown) {
  RawPeer with(reply(200, R"({"active":0})"));
  ASSERT_TRUE(status(with.port(), "secret"));
  // at(0) throws if no request was recorded, which fails the test instead of reading past the end.
  EXPECT_NE(with.requests().at(0).find("GET /api/queue HTTP/1.1\r\n"), std::string::npos);
  EXPECT_NE(with.requests().at(0).find("\r\nX-Internal-Token: secret\r\n"), std::string::npos);

  RawPeer without(reply(200, R"({"active":0})"));
  ASSERT_TRUE(status(without.port()));
  EXPECT_EQ(without.requests().at(0).find("X-Internal-Token"), std::string::npos);
}

TEST_F(Queue, PauseAndResumeSendTheirExactBodies) {
  for (bool paused : {true, false}) {
    // The reply body is not JSON, yet the call succeeds: for pausing, the 200 alone decides.
    RawPeer peer(reply(200, "ignored"));
    EXPECT_TRUE(pause(peer.port(), paused, "t").ok());
    const auto request = peer.requests().at(0);
    // rfind with position 0 can match only at the very start, so this is a prefix check.
    EXPECT_EQ(request.rfind("POST /api/queue/pause HTTP/1.1\r\n", 0), 0u);
    const std::string body = paused ? R"({"action":"pause"})" : R"({"action":"resume"})";
    // The extra 4 characters are the blank line's "\r\n\r\n", so the body must follow the head
    // directly and end the request. For pause that compares the last 18 + 4 = 22 bytes.
    EXPECT_EQ(request.substr(request.size() - body.size() - 4), "\r\n\r\n" + body);
  }
  RawPeer refusing(reply(409, "{}"));
  EXPECT_EQ(pause(refusing.port(), true).error(), "/api/queue/pause answered 409");
}

// Both operations fail with the same wording, so the path is what tells the caller which one it
// was.
TEST_F(Queue, ARefusedDashboardFailsBothOperationsWithTheirPaths) {
  const auto port = refused_port();
  EXPECT_EQ(status(port).error(), "the dashboard did not answer /api/queue");
  EXPECT_EQ(pause(port, false).error(), "the dashboard did not answer /api/queue/pause");
}

}  // namespace
}  // namespace bm::supervisor::testing
