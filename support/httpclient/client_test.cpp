// The HTTP client against the server engine on loopback: requests and answers both ways,
// connection reuse, bounded answers, streamed bodies read line by line, cancellation by the
// context, and loopback addresses kept away from a proxy set in the environment.
#include "support/httpclient/client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/http/server.h"

namespace hc = support::httpclient;
namespace http = support::http;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Runs a server on loopback and remembers who called it. The given handler is wrapped, so the
// caller's address is stored before the handler itself runs; a test can then tell from peers how
// many connections were used, or that no request arrived at all.
struct Fixture {
  std::unique_ptr<http::Server> server;
  std::string base;
  // Guards peers, which the handlers fill on the server's side while the test body may read it.
  std::mutex mu;
  std::set<std::string> peers;  // remote addresses seen

  explicit Fixture(http::Handler h) {
    server = std::make_unique<http::Server>(
        [this, h = std::move(h)](http::Request& req, http::Response& w) -> asio::awaitable<void> {
          {
            // The inner scope drops the lock before the co_await below. A coroutine may suspend
            // there and resume on another thread, and a mutex must be unlocked by the thread that
            // locked it.
            std::lock_guard lock(mu);
            peers.insert(std::string(req.RemoteAddr()));
          }
          co_await h(req, w);
        },
        http::ServerOptions{}, std::make_shared<http::Loop>(2));
    // Port 0 lets the system pick a free port, so parallel runs do not collide. The real port is
    // known only after Listen, which is why base is built from the listener's address.
    auto l = server->Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l.ok());
    base = "http://" + (*l)->Addr();
    server->Start(*l);
  }
  // mu and peers are declared after server and so are destroyed before it. Shutting down in the
  // destructor body stops the server while the members its handler uses still exist.
  ~Fixture() { server->Shutdown(0ms); }
};

// Echoes the method, a header and the body; "/big" answers 1000 bytes; "/status" answers 404.
asio::awaitable<void> echo(http::Request& req, http::Response& w) {
  // Reads at most 1 MiB. A failed read does not end the handler; it shows up as "?" in place of
  // the body in the answer.
  auto body = co_await req.ReadAll(1 << 20);
  // Named texts only: temporaries in a co_await expression are not safe with this compiler.
  std::string out;
  if (req.Target() == "/big") {
    out.assign(1000, 'x');
    co_await w.Write(out);
    co_return;
  }
  if (req.Target() == "/status") w.WriteHeader(404);
  // Sends the request's X-Test back as X-Seen, so that one answer proves headers travel both ways.
  w.Header().Set("X-Seen", std::string(req.Header().Get("X-Test")));
  out = std::string(req.Method()) + " " + (body.ok() ? *body : "?");
  co_await w.Write(out);
}

// Sends the cases one after another through a single client, so state left over from one request
// would show in the next. The final GET follows a PATCH with a body and must still echo an empty
// one.
TEST(HTTPClient, RequestsAndAnswersOverOneConnection) {
  Fixture f(echo);
  hc::Client c(hc::Options{});
  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::string want;
  } cases[] = {
      {"GET", std::nullopt, "GET "},
      {"POST", "{\"a\":1}", "POST {\"a\":1}"},
      {"PUT", "", "PUT "},
      {"DELETE", std::nullopt, "DELETE "},
      {"PATCH", "p", "PATCH p"},
      {"GET", std::nullopt, "GET "},  // a body of the request before must not stay
  };
  for (const auto& tc : cases) {
    hc::Request r;
    r.method = tc.method;
    r.url = f.base + "/echo";
    // No body (GET, DELETE) and an empty body (PUT) are different values here, yet the server
    // reads both as empty.
    r.body = tc.body;
    r.headers = {{"X-Test", "v " + tc.method}};
    auto resp = c.Do(support::Context(), r);
    ASSERT_TRUE(resp.ok()) << resp.error().Text();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, tc.want);
    // The server sets "X-Seen" and the lookup asks for "x-seen", so names must match without
    // regard to case.
    EXPECT_EQ(resp->Header("x-seen"), "v " + tc.method);
  }
  // A 404 is still an answer: Do succeeds and the status is found in the response, not in an
  // error.
  auto nf = c.Do(support::Context(), hc::Request{"GET", f.base + "/status", {}, std::nullopt, std::nullopt});
  ASSERT_TRUE(nf.ok());
  EXPECT_EQ(nf->status, 404);
  std::lock_guard lock(f.mu);
  EXPECT_EQ(f.peers.size(), 1u) << "sequential requests reuse their connection";
}

TEST(HTTPClient, AnswersAboveTheBoundFail) {
  Fixture f(echo);
  hc::Options o;
  // One byte below the 1000 that "/big" sends, the smallest excess that must fail.
  o.maxBodyBytes = 999;
  hc::Client c(o);
  auto resp = c.Do(support::Context(), hc::Request{"GET", f.base + "/big", {}, std::nullopt, std::nullopt});
  ASSERT_FALSE(resp.ok());
  // The typed payload lets a caller tell an oversized answer from other transport failures without
  // comparing texts.
  const auto* t = resp.error().As<hc::TransportError>();
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(t->tooLarge);
  EXPECT_EQ(resp.error().Text(), "response body larger than 999 bytes");
  // The client goes on working after a cut-off answer.
  auto ok = c.Do(support::Context(), hc::Request{"GET", f.base + "/x", {}, std::nullopt, std::nullopt});
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
}

// Three lines, then the answer stays open until the client goes.
asio::awaitable<void> lines(http::Request&, http::Response& w) {
  w.Header().Set("Content-Type", "application/json");
  // The first write ends in the middle of the third object and the rest follows after a flush. The
  // reader has to join "{\"n\":" and "3}" into one line across two pieces.
  std::string_view first = "{\"n\":1}\n{\"n\":2}\n{\"n\":", rest = "3}\n", nl = "\n";
  co_await w.Write(first);
  co_await w.Flush();
  co_await w.Write(rest);
  co_await w.Flush();
  asio::steady_timer t(co_await asio::this_coro::executor);
  // Writes a blank line every 100 ms, at most 300 times, so the handler ends after about 30
  // seconds even if the client never goes. A failed write is how it notices that the client has
  // gone.
  for (int i = 0; i < 300; i++) {
    t.expires_after(100ms);
    co_await t.async_wait(asio::use_awaitable);
    if (co_await w.Write(nl)) co_return;
    co_await w.Flush();
  }
}

TEST(HTTPClient, StreamsLinesUntilTheContextEnds) {
  Fixture f(lines);
  hc::Client c(hc::Options{});
  auto [ctx, cancel] = support::Context::WithCancel(support::Context());
  auto s = c.Open(ctx, hc::Request{"GET", f.base + "/watch", {}, std::nullopt, std::nullopt});
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ((*s)->Status(), 200);
  std::vector<std::string> got;
  // The init-capture turns cancel into an ordinary variable of the lambda, since before C++20 a
  // structured binding cannot be captured. The callback always returns true, so it is the context,
  // not the callback, that ends the reading.
  support::Error err = hc::ReadLines(**s, 1024, [&, cancel = cancel](std::string_view l) {
    if (!l.empty()) got.emplace_back(l);
    // Blank lines leave got at three entries, so cancel can be called more than once.
    if (got.size() == 3) cancel();
    return true;
  });
  EXPECT_EQ(got, (std::vector<std::string>{"{\"n\":1}", "{\"n\":2}", "{\"n\":3}"}));
  // Ending by the context is reported as an error with canceled set, which keeps it apart from a
  // stream that simply finished.
  ASSERT_TRUE(err);
  const auto* t = err.As<hc::TransportError>();
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(t->canceled);
  EXPECT_EQ(err.Text(), "context canceled");
}

// "/big" is 1000 bytes without a line break, so the line bound of 100 is passed before any line is
// complete. Default options are used, so the bound tested is the one given to ReadLines.
TEST(HTTPClient, LinesAboveTheBoundFail) {
  Fixture f(echo);
  hc::Client c(hc::Options{});
  auto s = c.Open(support::Context(), hc::Request{"GET", f.base + "/big", {}, std::nullopt, std::nullopt});
  ASSERT_TRUE(s.ok());
  support::Error err = hc::ReadLines(**s, 100, [](std::string_view) { return true; });
  EXPECT_TRUE(err);
}

TEST(HTTPClient, LoopbackIsNeverProxied) {
  Fixture f(echo);
  // A proxy that does not exist: a request sent to it would fail.
  setenv("http_proxy", "http://192.0.2.1:9", 1);
  setenv("no_proxy", "example.invalid", 1);
  // The loopback entries come first and the environment's own list is appended, not replaced.
  EXPECT_EQ(hc::NoProxyList(), "localhost,127.0.0.0/8,::1,example.invalid");
  hc::Options o;
  // Keeps a request wrongly sent to the proxy from hanging the test for long.
  o.connectTimeout = 2000ms;
  hc::Client c(o);
  std::string port = f.base.substr(f.base.rfind(':') + 1);
  // Both spellings are tried, as an address and a name take different ways through proxy
  // exclusion.
  for (std::string host : {"127.0.0.1", "localhost"}) {
    auto resp = c.Do(support::Context(), hc::Request{"GET", "http://" + host + ":" + port + "/x", {}, std::nullopt, std::nullopt});
    EXPECT_TRUE(resp.ok()) << host << ": " << resp.error().Text();
  }
  // The environment belongs to the whole process, so later tests would otherwise see the proxy.
  unsetenv("http_proxy");
  unsetenv("no_proxy");
}

// The context is cancelled before Do is called. The empty peers set shows that no request reached
// the handler, which the error text alone would not prove.
TEST(HTTPClient, EndedContextSendsNothing) {
  Fixture f(echo);
  hc::Client c(hc::Options{});
  auto [ctx, cancel] = support::Context::WithCancel(support::Context());
  cancel();
  auto resp = c.Do(ctx, hc::Request{"GET", f.base + "/x", {}, std::nullopt, std::nullopt});
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().Text(), "context canceled");
  std::lock_guard lock(f.mu);
  EXPECT_TRUE(f.peers.empty());
}

}  // namespace
