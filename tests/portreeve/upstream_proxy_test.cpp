// The reverse proxy against scripted upstreams on loopback: answers cut short must abort the
// client's response rather than end it as if whole, hop-by-hop response headers stay behind, a
// protocol switch without connection takeover answers 500, and idle connections are reused,
// while one the upstream closed meanwhile is not. The event loop's client: deadlines of reads and
// waits end only the operations that pass them, and an idle connection is reused only on the
// io_context it was dialled on.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "portreeve/upstream/reverseproxy.h"
#include "support/http/server.h"
#include "portreeve/util/url.h"
#include "tests/portreeve/upstream_recorder.h"

namespace portreeve::upstream {
namespace {

// A listening socket on loopback.
int listenLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 16);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// Accepts connections in turn; answers each request head on them with the next scripted answer.
// An answer ending the script's entry with "<close>" closes the connection after it.
class scriptedUpstream {
 public:
  explicit scriptedUpstream(std::vector<std::string> answers) : answers_(std::move(answers)) {
    fd_ = listenLoopback(&port_);
    t_ = std::thread([this] { run(); });
  }
  ~scriptedUpstream() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    t_.join();
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_; }
  int closedByPeer() const { return closedByPeer_; }

 private:
  void run() {
    size_t next = 0;
    while (next < answers_.size()) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      accepted_++;
      std::string in;
      char buf[4096];
      while (next < answers_.size()) {
        while (in.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n == 0) closedByPeer_++;
          if (n <= 0) break;
          in.append(buf, static_cast<size_t>(n));
        }
        auto end = in.find("\r\n\r\n");
        if (end == std::string::npos) break;
        in.erase(0, end + 4);
        std::string a = answers_[next++];
        bool close = a.size() >= 7 && a.compare(a.size() - 7, 7, "<close>") == 0;
        if (close) a.resize(a.size() - 7);
        (void)::send(c, a.data(), a.size(), MSG_NOSIGNAL);
        if (close) break;
      }
      ::close(c);
    }
  }

  std::vector<std::string> answers_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<int> closedByPeer_{0};
  std::thread t_;
};

util::Request get(const std::string& target, util::Header h = {}) {
  util::Request r;
  r.Method = "GET";
  r.RequestURI = target;
  r.Url = *util::ParseRequestURI(target);
  r.Host = "front.test";
  r.RemoteAddr = "127.0.0.1:5555";
  r.Hdr = std::move(h);
  r.body = std::make_shared<util::StringBody>("");
  return r;
}

std::shared_ptr<ReverseProxy> proxyTo(const std::string& host, support::Duration idle = std::chrono::seconds(60)) {
  TransportOptions o;
  o.host = host;
  o.idleTimeout = idle;
  o.responseHeaderTimeout = std::chrono::seconds(5);
  util::URL u;
  u.Scheme = "http";
  u.Host = host;
  auto p = std::make_shared<ReverseProxy>(u, std::make_shared<Transport>(o));
  p->FlushInterval = std::chrono::milliseconds(5);
  return p;
}

TEST(ReverseProxy, AnswersCutShortAbortTheResponse) {
  const std::pair<const char*, const char*> cases[] = {
      {"chunked body cut", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n<close>"},
      {"declared length not reached", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello<close>"},
  };
  for (const auto& [what, answer] : cases) {
    scriptedUpstream up({answer});
    auto p = proxyTo(up.host());
    recorder w;
    auto r = get("/x");
    EXPECT_THROW(p->ServeHTTP(w, r), AbortHandler) << what;
    EXPECT_EQ(w.status, 200) << what;
    EXPECT_EQ(w.body, "hello") << what;
  }
}

TEST(ReverseProxy, HopByHopResponseHeadersStayBehind) {
  scriptedUpstream up({"HTTP/1.1 201 Created\r\nConnection: X-Hop\r\nX-Hop: 1\r\nKeep-Alive: timeout=5\r\n"
                       "Transfer-Encoding: chunked\r\nX-Kept: 2\r\nX-Kept: 3\r\n\r\n3\r\nabc\r\n0\r\n\r\n"});
  auto p = proxyTo(up.host());
  recorder w;
  auto r = get("/x");
  p->ServeHTTP(w, r);
  EXPECT_EQ(w.status, 201);
  EXPECT_EQ(w.body, "abc");
  for (const char* k : {"X-Hop", "Keep-Alive", "Transfer-Encoding", "Connection"}) EXPECT_FALSE(w.h.Has(k)) << k;
  ASSERT_NE(w.h.Values("X-Kept"), nullptr);
  EXPECT_EQ(*w.h.Values("X-Kept"), (std::vector<std::string>{"2", "3"}));
}

TEST(ReverseProxy, SwitchWithoutTakeoverAnswers500) {
  scriptedUpstream up({"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n<close>"});
  auto p = proxyTo(up.host());
  recorder w;  // offers no connection takeover
  util::Header h;
  h.Set("Connection", "Upgrade");
  h.Set("Upgrade", "websocket");
  auto r = get("/ws", h);
  p->ServeHTTP(w, r);
  EXPECT_EQ(w.status, 500);
}

TEST(ReverseProxy, IdleConnectionsAreReusedUnlessClosed) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  {
    scriptedUpstream up({ok, ok, ok});
    auto p = proxyTo(up.host());
    for (int i = 0; i < 3; i++) {
      recorder w;
      auto r = get("/again");
      p->ServeHTTP(w, r);
      EXPECT_EQ(w.body, "ok");
    }
    EXPECT_EQ(up.accepted(), 1);
  }
  {
    // The upstream drops the connection after answering, without saying so.
    scriptedUpstream up({ok + "<close>", ok});
    auto p = proxyTo(up.host());
    for (int i = 0; i < 2; i++) {
      recorder w;
      auto r = get("/again");
      p->ServeHTTP(w, r);
      EXPECT_EQ(w.status, 200) << i;
      EXPECT_EQ(w.body, "ok") << i;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(up.accepted(), 2);
  }
  {
    // Idle connections are closed after the idle time-out even when no request comes.
    scriptedUpstream up({ok, ok});
    auto p = proxyTo(up.host(), std::chrono::milliseconds(100));
    recorder w;
    auto r = get("/once");
    p->ServeHTTP(w, r);
    EXPECT_EQ(w.body, "ok");
    for (int i = 0; i < 100 && up.closedByPeer() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(up.closedByPeer(), 1);
  }
}

// Runs the coroutine on ioc until it ends (pooled connections keep timers that would hold run()).
void runToEnd(boost::asio::io_context& ioc, boost::asio::awaitable<void> body) {
  bool done = false;
  boost::asio::co_spawn(ioc, std::move(body), [&](std::exception_ptr e) {
    done = true;
    if (e) std::rethrow_exception(e);
  });
  ioc.restart();
  while (!done && ioc.run_one_for(std::chrono::seconds(30)) > 0) {
  }
  ASSERT_TRUE(done);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
TEST(AsyncStream, DeadlinesEndOnlyTheOperationsThatPassThem) {
  int port = 0;
  int l = listenLoopback(&port);
  auto dialed = Dial("127.0.0.1", std::to_string(port), DialOptions{});
  ASSERT_TRUE(dialed.ok()) << dialed.error().Text();
  int peer = ::accept(l, nullptr, nullptr);
  ::close(l);
  boost::asio::io_context ioc;
  AsyncStream s(std::move(*dialed), ioc);
  auto later = [](int ms) { return Clock::now() + std::chrono::milliseconds(ms); };
  auto send = [&](const char* text) { ASSERT_EQ(::send(peer, text, 1, 0), 1); };
  runToEnd(ioc, [&]() -> boost::asio::awaitable<void> {
    char buf[16];
    std::vector<std::string> got;
    // One entry per step: what the peer sends first (or nothing), the deadline, and the answer.
    struct step {
      const char* what;
      const char* sent;
      Deadline by;
      const char* want;  // the byte read, or "timeout"
    };
    const step steps[] = {
        {"bytes within a far deadline", "a", later(3600 * 1000), "a"},
        {"a near deadline after a far one passes", nullptr, later(50), "timeout"},
        {"the read goes on after a time-out", "b", kNoDeadline, "b"},
        {"a deadline after the timer fired", nullptr, later(50), "timeout"},
        {"bytes within a near deadline", "c", later(5000), "c"},
    };
    for (const auto& st : steps) {
      if (st.sent) send(st.sent);
      auto n = co_await s.Read(buf, sizeof buf, st.by);
      if (std::string(st.want) == "timeout") {
        EXPECT_FALSE(n.ok()) << st.what;
        if (!n.ok()) {
          EXPECT_TRUE(IsTimeout(n.error())) << st.what;
          EXPECT_EQ(n.error().Text(), "read: i/o timeout") << st.what;
        }
      } else {
        EXPECT_TRUE(n.ok()) << st.what;
        if (n.ok()) {
          EXPECT_EQ(std::string(buf, *n), st.want) << st.what;
        }
      }
    }
    // Readiness waits: nothing comes before the deadline, then something does.
    EXPECT_FALSE(co_await s.Wait(Want::Read, later(50)));
    send("d");
    EXPECT_TRUE(co_await s.Wait(Want::Read, later(5000)));
    auto n = co_await s.Read(buf, sizeof buf);
    EXPECT_TRUE(n.ok() && std::string(buf, *n) == "d");
    // A write within its deadline, then the end of the stream within a read's.
    EXPECT_FALSE((co_await s.Write("e", later(5000))));
    char e = 0;
    EXPECT_EQ(::recv(peer, &e, 1, 0), 1);
    EXPECT_EQ(e, 'e');
    ::close(peer);
    n = co_await s.Read(buf, sizeof buf, later(5000));
    EXPECT_TRUE(n.ok() && *n == 0) << "the end of the stream";
  }());
}

// Answers every request head on every connection with a small body, one thread per connection.
class keepAliveUpstream {
 public:
  keepAliveUpstream() {
    fd_ = listenLoopback(&port_);
    t_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        accepted_++;
        conns_.emplace_back([c] {
          std::string in;
          char buf[4096];
          for (;;) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            in.append(buf, static_cast<size_t>(n));
            for (auto end = in.find("\r\n\r\n"); end != std::string::npos; end = in.find("\r\n\r\n")) {
              in.erase(0, end + 4);
              const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
              (void)::send(c, answer, sizeof answer - 1, MSG_NOSIGNAL);
            }
          }
          ::close(c);
        });
      }
    });
  }
  ~keepAliveUpstream() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    t_.join();
    for (auto& c : conns_) c.join();  // each ends when the proxy's connection closes
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread t_;
  std::vector<std::thread> conns_;
};

TEST(Transport, AsyncConnectionsAreReusedOnTheirOwnContextOnly) {
  keepAliveUpstream up;
  support::http::WorkerPool pool(1);
  boost::asio::io_context a, b;
  {
    TransportOptions o;
    o.host = up.host();
    auto t = std::make_shared<Transport>(o);
    auto roundTrip = [&](boost::asio::io_context& ioc) {
      runToEnd(ioc, [&]() -> boost::asio::awaitable<void> {
        OutRequest req;
        req.method = "GET";
        req.target = "/";
        req.host = "up.test";
        auto res = co_await t->RoundTripAsync(req, ioc, pool);
        EXPECT_TRUE(res.ok()) << res.error().Text();
        if (!res.ok()) co_return;
        char buf[16];
        std::string body;
        for (;;) {
          auto n = co_await (*res)->Read(buf, sizeof buf);
          EXPECT_TRUE(n.ok());
          if (!n.ok() || *n == 0) break;
          body.append(buf, *n);
        }
        EXPECT_EQ(body, "ok");
      }());
    };
    const std::pair<boost::asio::io_context*, int> steps[] = {{&a, 1}, {&b, 2}, {&a, 2}, {&b, 2}, {&a, 2}};
    for (const auto& [ioc, accepted] : steps) {
      roundTrip(*ioc);
      EXPECT_EQ(up.accepted(), accepted) << (ioc == &a ? "context a" : "context b");
    }
  }  // the transport and its pooled connections go before the contexts
}
#pragma GCC diagnostic pop

}  // namespace
}  // namespace portreeve::upstream
