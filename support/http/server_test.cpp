// Conformance of the HTTP/1.1 server engine, over real loopback sockets: request framing (every
// Transfer-Encoding case, Content-Length overflow), header limits, 100-continue, pipelining,
// half-close, answer framing, takeover, deadlines, shutdown with running and idle connections,
// stalled TLS handshakes, the connection cap, running out of descriptors, the worker pool and the
// bridge for blocking handlers.
#include "support/http/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "tests/testsupport/conn.h"

namespace http = support::http;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Drives the HTTP engine from the client side: tests send raw request bytes over a real connection
// and compare the raw answer bytes. Most of them build a Fixture, which starts a server on a free
// loopback port around a coroutine handler and collects its log lines; portOf takes the port from
// the listener's address. Handlers run on the server's threads, so results reach the test thread
// through promises, atomics or the mutex and condition variable in Gate. Objects that a handler
// captures by reference must outlive the server, so they are declared before the Fixture.
int portOf(const std::shared_ptr<http::Listener>& l) { return std::stoi(l->Addr().substr(l->Addr().rfind(':') + 1)); }

// A server on 127.0.0.1 at an ephemeral port, with the engine's log kept for inspection.
struct Fixture {
  // Guards log, which the server's log callback appends to while logged() may be reading it from
  // the test thread.
  std::mutex mu;
  std::vector<std::string> log;
  // Declared after mu and log, so it is destroyed before them: the log callback uses both through
  // this pointer, and they must exist as long as the server does.
  std::unique_ptr<http::Server> server;
  std::shared_ptr<http::Listener> listener;
  int port = 0;

  Fixture(http::Handler h, http::ServerOptions opts = {}, std::shared_ptr<asio::ssl::context> tls = nullptr) {
    // The callback captures this, so a Fixture has to stay at one address for its whole life. The
    // text is copied into a string because a string_view does not own its characters.
    opts.errorLog = [this](std::string_view line) {
      std::lock_guard lock(mu);
      log.emplace_back(line);
    };
    server = std::make_unique<http::Server>(std::move(h), std::move(opts), std::make_shared<http::Loop>(2));
    auto l = server->Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l.ok()) << l.error().Text();
    listener = *l;
    port = portOf(listener);
    server->Start(listener, std::move(tls));
  }
  // Counts the log lines that contain the text, not its occurrences within a line. Tests call it
  // repeatedly to wait for a line to appear, so it takes the lock on each call.
  size_t logged(std::string_view what) {
    std::lock_guard lock(mu);
    return static_cast<size_t>(std::count_if(log.begin(), log.end(), [&](const std::string& l) { return l.find(what) != std::string::npos; }));
  }
};

asio::awaitable<std::string> readBody(http::Request& req) {
  std::string body;
  // The buffer is deliberately smaller than some bodies: "hello world" has 11 bytes and so needs
  // at least two reads, which exercises resuming in the middle of a body.
  char buf[7];
  for (;;) {
    auto n = co_await req.Read(buf, sizeof buf);
    // An error replaces whatever was read so far and becomes the text of the answer. That is how a
    // broken body shows up in the framing table as "[error: unexpected EOF]" under a 200 status.
    if (!n.ok()) co_return "error: " + n.error().Text();
    if (*n == 0) co_return body;
    body.append(buf, *n);
  }
}

// The handler of the framing table: the path picks the behaviour.
asio::awaitable<void> conformanceHandler(http::Request& req, http::Response& resp) {
  std::string_view path = req.Target();
  // The brackets mark where the body begins and ends, so an empty or truncated body is still
  // visible. They add two bytes, which is why "hello" is answered with Content-Length: 7.
  if (path == "/echo") {
    std::string body = co_await readBody(req);
    (void)co_await resp.Write("[" + body + "]");
  } else if (path == "/limit") {
    // This bound of 1048576 bytes lies far above the server's own maxBodyBytes of 1000 in the
    // framing test, so the 1001-byte bodies there are stopped by the server option and not by this
    // argument.
    auto body = co_await req.ReadAll(1 << 20);
    if (!body.ok() && req.BodyTooLarge()) {
      resp.WriteHeader(413);
      (void)co_await resp.Write("too large");
    } else {
      (void)co_await resp.Write(body.ok() ? *body : body.error().Text());
    }
  } else if (path == "/big") {
    // Three writes of 3000 bytes give an answer of 9000 bytes with no declared length. The table
    // expects it chunked for HTTP/1.1 and ended by closing the connection for HTTP/1.0.
    for (char c : std::string("abc")) (void)co_await resp.Write(std::string(3000, c));
  } else if (path == "/declared-short") {
    // Declares 100 bytes but writes 10. The connection cannot be kept after that, because the
    // client would take the next answer's first 90 bytes as the rest of this body.
    resp.Header().Set("Content-Length", "100");
    (void)co_await resp.Write(std::string(10, 'a'));
  } else if (path == "/declared-over") {
    resp.Header().Set("Content-Length", "3");
    auto err = co_await resp.Write("abcd");
    (void)co_await resp.Write(err ? "abc" : "???");
  } else if (path == "/flush") {
    (void)co_await resp.Write("one");
    (void)co_await resp.Flush();
    (void)co_await resp.Write("two");
  } else if (path == "/no-content") {
    resp.WriteHeader(204);
    // A 204 answer has no body, so the write has to report an error to the handler, and the table
    // also checks that no "x" reaches the client.
    auto err = co_await resp.Write("x");
    EXPECT_TRUE(err);
  } else if (path == "/no-content-length") {
    // Returning without a write is a complete answer: the table expects status 200 and
    // Content-Length: 0 for it.
    co_return;
  } else {
    // Echoing the method lets the HEAD case prove that the handler saw HEAD and ran as usual,
    // although its "ok" is kept off the wire and shows up just as Content-Length: 2.
    resp.Header().Set("X-Method", std::string(req.Method()));
    (void)co_await resp.Write("ok");
  }
}

struct Case {
  const char* name;
  std::string request;
  std::vector<std::string> want;  // in this order in the answer
  // Strings that must not occur at any position in the case's own answer. The answer to the extra
  // "/final" request is cut off before this check.
  std::vector<std::string> absent = {};
  bool closes = true;             // the server closes the connection after the answers
};

}  // namespace

TEST(Server, Conformance) {
  http::ServerOptions opts;
  // 65536 bytes. The field of 61440 bytes in the table stays below this limit and is served, while
  // the one of 71680 bytes goes over it and gets a 431.
  opts.maxHeaderBytes = 64 << 10;
  // The cases at this limit go one byte over it: Content-Length: 1001, and a chunk of size 3e9,
  // which is hexadecimal for 1001.
  opts.maxBodyBytes = 1000;
  Fixture f(conformanceHandler, opts);
  const std::string H = "Host: x\r\n";
  const std::string close = "Connection: close\r\n";
  // Rows that stop after the wanted strings take the defaults: nothing is forbidden and the server
  // must close. Refused framing belongs to that group, since the server can no longer tell where
  // the next request would start. A row that ends in false must leave the connection usable, which
  // the loop below proves with a further request.
  Case cases[] = {
      // Framing of request bodies.
      {"length", "POST /echo HTTP/1.1\r\n" + H + "Content-Length: 5\r\n\r\nhello", {"HTTP/1.1 200 OK\r\n", "Content-Length: 7\r\n", "\r\n\r\n[hello]"}, {}, false},
      {"chunked", "POST /echo HTTP/1.1\r\n" + H + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", {"200 OK", "[hello world]"}, {}, false},
      {"chunked any case, list spaces", "POST /echo HTTP/1.1\r\n" + H + "Transfer-Encoding: Chunked , \r\n\r\n2\r\nhi\r\n0\r\n\r\n", {"200 OK", "[hi]"}, {}, false},
      {"unknown coding", "POST /echo HTTP/1.1\r\n" + H + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", {"HTTP/1.1 501 Not Implemented\r\n", "Connection: close\r\n", "unsupported transfer encoding"}},
      {"chunked not last", "POST /echo HTTP/1.1\r\n" + H + "Transfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n", {"HTTP/1.1 400 Bad Request\r\n"}, {"200 OK"}},
      {"chunked twice", "POST /echo HTTP/1.1\r\n" + H + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", {"HTTP/1.1 400 Bad Request\r\n"}, {"200 OK"}},
      {"not chunked at all", "POST /echo HTTP/1.1\r\n" + H + "Transfer-Encoding: xchunked\r\n\r\nGET / HTTP/1.1\r\n\r\n", {"HTTP/1.1 400 Bad Request\r\n"}, {"200 OK"}},
      {"empty coding", "POST /echo HTTP/1.1\r\n" + H + "Transfer-Encoding: ,\r\n\r\n", {"HTTP/1.1 400 Bad Request\r\n"}, {"200 OK"}},
      {"chunked with length", "POST /echo HTTP/1.1\r\n" + H + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", {"HTTP/1.1 400 Bad Request\r\n"}, {"200 OK"}},
      {"chunked in HTTP/1.0", "POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", {"HTTP/1.1 400 Bad Request\r\n"}, {"200 OK"}},
      {"length overflow", "POST /echo HTTP/1.1\r\n" + H + "Content-Length: 184467440737095516160\r\n\r\n", {"HTTP/1.1 400 Bad Request\r\n"}, {"200 OK"}},
      {"two lengths", "POST /echo HTTP/1.1\r\n" + H + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab", {"HTTP/1.1 400 Bad Request\r\n"}, {"200 OK"}},
      {"bad chunk size", "POST /echo HTTP/1.1\r\n" + H + "Transfer-Encoding: chunked\r\n" + close + "\r\nzz\r\n", {"200 OK", "[error: bad chunk]"}},
      {"chunk header without end", "POST /echo HTTP/1.1\r\n" + H + "Transfer-Encoding: chunked\r\n\r\n2;x=" + std::string(200 << 10, 'y'), {"200 OK", "[error: buffer overflow]"}},
      {"chunk line without end", "POST /echo HTTP/1.1\r\n" + H + "Transfer-Encoding: chunked\r\n\r\n1;" + std::string(200 << 10, 'a'), {}, {"unexpected EOF"}},
      {"body cut short", "POST /echo HTTP/1.1\r\n" + H + "Content-Length: 10\r\n\r\nabc", {"200 OK", "[error: unexpected EOF]"}},
      {"body over the limit", "POST /limit HTTP/1.1\r\n" + H + "Content-Length: 1001\r\n\r\n", {"HTTP/1.1 413 Payload Too Large\r\n", "too large"}},
      {"chunked body over the limit", "POST /limit HTTP/1.1\r\n" + H + "Transfer-Encoding: chunked\r\n\r\n3e9\r\n" + std::string(1001, 'x') + "\r\n0\r\n\r\n", {"413 Payload Too Large"}},
      // A chunk declared larger than the limit is refused before its data, which never comes.
      {"chunk size over the limit", "POST /limit HTTP/1.1\r\n" + H + "Transfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\n{}", {"413 Payload Too Large"}},
      // Header limits and malformed heads.
      {"long field within the limit", "GET / HTTP/1.1\r\n" + H + "X-Long: " + std::string(60 << 10, 'a') + "\r\n\r\n", {"HTTP/1.1 200 OK\r\n"}, {}, false},
      {"header over the limit", "GET / HTTP/1.1\r\n" + H + "X-Long: " + std::string(70 << 10, 'a') + "\r\n\r\n", {"HTTP/1.1 431 Request Header Fields Too Large\r\n", "Connection: close\r\n\r\n431 Request Header Fields Too Large"}},
      {"garbage", "GARBAGE\r\n\r\n", {"HTTP/1.1 400 Bad Request\r\n", "\r\n\r\n400 Bad Request"}},
      {"header cut short", "GET / HTTP/1.1\r\nHo", {"HTTP/1.1 400 Bad Request\r\n"}},
      {"no Host", "GET / HTTP/1.1\r\n\r\n", {"400 Bad Request: missing required Host header"}},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", {"400 Bad Request: too many Host headers"}},
      {"HTTP/1.0 needs no Host", "GET / HTTP/1.0\r\n\r\n", {"HTTP/1.1 200 OK\r\n", "Connection: close\r\n", "ok"}},
      {"HTTP/1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", {"200 OK", "Connection: keep-alive\r\n"}, {}, false},
      // Expectations.
      {"100-continue", "POST /echo HTTP/1.1\r\n" + H + "Expect: 100-continue\r\nContent-Length: 3\r\n\r\nabc", {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n", "[abc]"}, {}, false},
      {"100-continue never read", "POST / HTTP/1.1\r\n" + H + "Expect: 100-continue\r\nContent-Length: 3\r\n\r\n", {"HTTP/1.1 200 OK\r\n", "Connection: close\r\n"}, {"100 Continue"}},
      {"unknown expectation", "POST /echo HTTP/1.1\r\n" + H + "Expect: teapot\r\nContent-Length: 0\r\n\r\n", {"HTTP/1.1 417 Expectation Failed\r\n"}},
      // Pipelining: answers in order, an unread body is dropped to reach the next request.
      {"pipelining", "POST / HTTP/1.1\r\n" + H + "Content-Length: 3\r\n\r\nabcGET /a HTTP/1.1\r\n" + H + "\r\nPOST /echo HTTP/1.1\r\n" + H + close + "Content-Length: 1\r\n\r\nz",
       {"HTTP/1.1 200 OK\r\n", "HTTP/1.1 200 OK\r\n", "[z]"}},
      {"client asks to close", "GET / HTTP/1.1\r\n" + H + close + "\r\nGET / HTTP/1.1\r\n" + H + "\r\n", {"Connection: close\r\n", "ok"}, {"ok\r\nHTTP"}},
      // Answer framing.
      {"long answer goes chunked", "GET /big HTTP/1.1\r\n" + H + "\r\n", {"Transfer-Encoding: chunked\r\n", std::string(3000, 'c') + "\r\n0\r\n\r\n"}, {"Content-Length"}, false},
      {"HTTP/1.0 long answer ends with the connection", "GET /big HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", {"Connection: close\r\n", std::string(3000, 'c')}, {"chunked", "Content-Length"}},
      {"flushed answer goes chunked", "GET /flush HTTP/1.1\r\n" + H + "\r\n", {"Transfer-Encoding: chunked\r\n", "3\r\none\r\n3\r\ntwo\r\n0\r\n\r\n"}, {}, false},
      {"HEAD has no body", "HEAD / HTTP/1.1\r\n" + H + "\r\n", {"200 OK", "X-Method: HEAD\r\n", "Content-Length: 2\r\n"}, {"ok"}, false},
      {"HEAD without a body written", "HEAD /no-content-length HTTP/1.1\r\n" + H + "\r\n", {"200 OK", "Content-Length: 0\r\n"}, {}, false},
      {"declared length kept", "GET /declared-over HTTP/1.1\r\n" + H + "\r\n", {"Content-Length: 3\r\n", "\r\n\r\nabc"}, {"???"}, false},
      {"short declared length closes", "GET /declared-short HTTP/1.1\r\n" + H + "\r\n", {"Content-Length: 100\r\n", "Connection: close\r\n", std::string(10, 'a')}},
      {"no body for 204", "GET /no-content HTTP/1.1\r\n" + H + "\r\n", {"HTTP/1.1 204 No Content\r\n"}, {"Content-Length", "x"}, false},
      {"sniffed type", "GET / HTTP/1.1\r\n" + H + "\r\n", {"Content-Type: text/plain; charset=utf-8\r\n", "Date: "}, {}, false},
  };
  for (const auto& c : cases) {
    // A new connection for each case keeps leftover bytes of one malformed request from reaching
    // the next case; the server itself is shared by the whole table.
    tests::Conn cl(f.port);
    ASSERT_TRUE(cl.Connected());
    // A connection that must stay open serves one more request, pipelined behind the case's.
    EXPECT_TRUE(cl.Send(c.request + (c.closes ? "" : "GET /final HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
    // Ends the client's sending side while it can still receive. The cut-short cases depend on
    // this: with Content-Length: 10 and "abc" sent, the end of the stream is what tells the server
    // that the other seven bytes will not come.
    cl.HalfClose();
    std::string got = cl.ReadAll();
    if (!c.closes) {
      // The last status line belongs to "/final". Requiring it past position 0 means that the
      // case's own answer came before it, so a server that skipped the first request would fail
      // here.
      auto last = got.rfind("HTTP/1.1 200 OK\r\n");
      EXPECT_TRUE(last != std::string::npos && last > 0 && got.ends_with("\r\n\r\nok")) << c.name << ": connection not kept:\n" << got.substr(0, 2000);
      // Removes the "/final" answer so that the checks below see the case's own bytes. The HEAD
      // case forbids "ok", for example, and would otherwise trip over the "ok" of "/final".
      if (last != std::string::npos) got.resize(last);
    }
    size_t at = 0;
    for (const auto& w : c.want) {
      auto pos = got.find(w, at);
      EXPECT_NE(pos, std::string::npos) << c.name << ": no " << w.substr(0, 80) << " in\n" << got.substr(0, 2000);
      // The search resumes behind each match, so order counts and repeated strings need separate
      // matches: the pipelining case lists the 200 status line twice and therefore needs two
      // answers. When a string is missing the position stays, and the remaining strings are still
      // looked for.
      if (pos != std::string::npos) at = pos + w.size();
    }
    for (const auto& a : c.absent) EXPECT_EQ(got.find(a), std::string::npos) << c.name << ": " << a << " in\n" << got.substr(0, 2000);
  }
}

TEST(Server, ReasonPhrasesComeFromTheServersTable) {
  // The handler answers with the status its path names.
  auto handler = [](http::Request& req, http::Response& resp) -> asio::awaitable<void> {
    // The target "/413" loses its slash and becomes status 413. Nothing is written, so the status
    // line is all that matters here.
    resp.WriteHeader(std::stoi(std::string(req.Target().substr(1))));
    co_return;
  };
  http::ServerOptions own;
  // Returns an empty phrase for a status it does not know. The server must take that as it is and
  // keep the space after the code, "HTTP/1.1 299 ", whereas the standard table falls back to
  // "status code 299".
  own.reasonPhrase = [](int status) -> std::string_view {
    switch (status) {
      case 200: return "OK";
      case 413: return "Request Entity Too Large";
      default: return "";
    }
  };
  Fixture standard(handler);
  Fixture table(handler, own);
  struct {
    // A reference, because a Fixture holds a mutex and cannot be copied into the table.
    Fixture& f;
    int status;
    std::string want;
  } cases[] = {
      {standard, 200, "HTTP/1.1 200 OK\r\n"},
      {standard, 413, "HTTP/1.1 413 Payload Too Large\r\n"},
      {standard, 299, "HTTP/1.1 299 status code 299\r\n"},
      {table, 200, "HTTP/1.1 200 OK\r\n"},
      {table, 413, "HTTP/1.1 413 Request Entity Too Large\r\n"},
      {table, 299, "HTTP/1.1 299 \r\n"},
  };
  for (auto& c : cases) {
    tests::Conn cl(c.f.port);
    EXPECT_TRUE(cl.Send("GET /" + std::to_string(c.status) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    std::string got = cl.ReadAll();
    // Compares the first line including its line end. If no newline came, npos + 1 wraps to 0 and
    // the compared string is empty, so a missing answer shows up as an ordinary mismatch.
    EXPECT_EQ(got.substr(0, got.find('\n') + 1), c.want) << c.status;
  }
}

TEST(Server, HalfCloseStillGetsTheAnswer) {
  Fixture f(conformanceHandler);
  tests::Conn c(f.port);
  EXPECT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nabcd"));
  // The request is already complete when the sending side closes, so the server must read the end
  // of input as "no more requests" and not as a client that has left.
  c.HalfClose();
  std::string got = c.ReadAll();
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_TRUE(got.ends_with("[abcd]")) << got;
}

TEST(Server, UnixSocketListener) {
  // The process id in the name keeps test processes that run at the same time from sharing a
  // socket path.
  auto dir = std::filesystem::temp_directory_path() / ("http-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "s.sock").string();
  // Built without Fixture, which listens on TCP and reads a port number from the address; a Unix
  // listener's address is just its path.
  http::Server server(conformanceHandler, {}, std::make_shared<http::Loop>(1));
  auto l = server.Listen("unix", path);
  ASSERT_TRUE(l.ok()) << l.error().Text();
  EXPECT_EQ((*l)->Addr(), path);
  server.Start(*l);
  auto c = tests::Conn::Unix(path);
  ASSERT_TRUE(c.Connected());
  EXPECT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(c.ReadAll().ends_with("\r\n\r\nok"));
  // The server is stopped before the folder with its socket is removed.
  server.Shutdown(1s);
  std::filesystem::remove_all(dir);
}

TEST(Server, ListenErrorsNameTheAddress) {
  http::Server server(conformanceHandler, {}, std::make_shared<http::Loop>(1));
  auto l = server.Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  // Binds the address that the first listener still holds, with the port the system picked for it,
  // so the failure does not depend on some fixed port being taken.
  auto again = server.Listen("tcp", (*l)->Addr());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Text(), "listen tcp " + (*l)->Addr() + ": bind: Address already in use");
  EXPECT_FALSE(server.Listen("udp", "127.0.0.1:1").ok());
}

TEST(Server, TakeOverGivesRawBytesBothWays) {
  Fixture f([](http::Request&, http::Response& resp) -> asio::awaitable<void> {
    // Takes the connection out of the engine's hands. From here on the handler writes the bytes
    // itself, including the 101 status line, and no answer framing may be added.
    auto conn = resp.TakeOver();
    if (!conn.ok()) co_return;
    auto c = std::move(*conn);
    (void)co_await c->Write("HTTP/1.1 101 Switching Protocols\r\n\r\n");
    char buf[64];
    for (;;) {
      auto n = co_await c->Read(buf, sizeof buf);
      // Zero bytes means that the client has closed its sending side. Both that and an error end
      // the echo loop.
      if (!n.ok() || *n == 0) break;
      (void)co_await c->Write(std::string("<") + std::string(buf, *n) + ">");
    }
    // Ends the outgoing stream so that the client's final ReadAll can finish.
    c->CloseWrite();
  });
  tests::Conn c(f.port);
  // Bytes that follow the header in the same packet belong to the taken-over connection.
  EXPECT_TRUE(c.Send("GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\nearly"));
  std::string got;
  ASSERT_TRUE(c.ReadUntil(got, "<early>")) << got;
  EXPECT_TRUE(c.Send("late"));
  ASSERT_TRUE(c.ReadUntil(got, "<late>")) << got;
  c.HalfClose();
  got += c.ReadAll();
  // Comparing the whole stream, not just searching in it, also shows that the engine added no
  // header, chunk or second answer around the handler's bytes.
  EXPECT_EQ(got, "HTTP/1.1 101 Switching Protocols\r\n\r\n<early><late>");
}

TEST(Server, ReadAndWriteDeadlines) {
  // Carries the outcome of the writes from the handler to the test thread. A promise can be set
  // once, so the handler returns straight after setting it, and a single request in this test
  // takes that path.
  std::promise<std::string> writeResult;
  http::ServerOptions opts;
  opts.readTimeout = 300ms;
  opts.writeTimeout = 1s;
  Fixture f(
      [&](http::Request& req, http::Response& resp) -> asio::awaitable<void> {
        if (req.Target() == "/slow-body") {
          (void)co_await resp.Write(co_await readBody(req));
          co_return;
        }
        // A client that does not read: the writes stop at the deadline.
        std::string chunk(1 << 20, 'x');
        // Up to 256 writes of 1 MiB, 256 MiB in total, are meant to outgrow what the socket
        // buffers can absorb, so that some write has to wait for the client and meets the
        // deadline.
        for (int i = 0; i < 256; i++) {
          if (auto err = co_await resp.Write(chunk)) {
            writeResult.set_value(err.Text());
            co_return;
          }
        }
        writeResult.set_value("all written");
      },
      opts);
  {
    tests::Conn idle(f.port);  // sends nothing
    tests::Conn partial(f.port);
    EXPECT_TRUE(partial.Send("GET / HTTP/1.1\r\nHo"));
    EXPECT_TRUE(idle.Closed());
    // A header that stalls until the deadline is dropped without an answer, unlike the "header cut
    // short" case in the framing table, where the client ends its input and gets a 400.
    EXPECT_EQ(partial.ReadAll(), "");
  }
  {
    tests::Conn c(f.port);
    EXPECT_TRUE(c.Send("POST /slow-body HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"));
    std::string got = c.ReadAll();
    // The read deadline ends the body read but not the exchange: three of ten bytes arrive,
    // readBody returns the error as text, and the handler can still send it as a normal answer.
    EXPECT_TRUE(got.ends_with("\r\n\r\nerror: i/o timeout")) << got;
  }
  tests::Conn reader(f.port, 4096);
  EXPECT_TRUE(reader.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto fut = writeResult.get_future();
  // The wait is bounded, so a write deadline that did not fire fails the test here and does not
  // hang on get().
  ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(fut.get(), "i/o timeout");
}

// Holds requests to "/hold" until released.
struct Gate {
  // Guards open and waiting. One condition variable serves both directions, handlers that wait for
  // the gate and the test that waits for a handler, so every change is announced with notify_all.
  std::mutex mu;
  std::condition_variable cv;
  // Stays true once set, so a handler that arrives after Open() passes straight through.
  bool open = false;
  int waiting = 0;
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  // Returns once a handler is inside its wait. Without this step a test could start the shutdown
  // before its request is running and would then check the idle case by accident.
  void WaitForWaiter() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return waiting > 0; });
  }
};

TEST(Server, ShutdownWaitsForRunningRequestsAndClosesIdleOnes) {
  auto pool = std::make_shared<http::WorkerPool>(2);
  Gate gate;
  Fixture f([&](http::Request& req, http::Response& resp) -> asio::awaitable<void> {
    if (req.Target() == "/hold") {
      auto ex = co_await asio::this_coro::executor;
      // Asks the io_context behind the coroutine's executor whether the calling thread is running
      // it. This relies on the executor being a plain io_context executor; with a strand around
      // it, target would return null.
      auto onLoop = [&] { return ex.target<asio::io_context::executor_type>()->running_in_this_thread(); };
      EXPECT_TRUE(onLoop());
      // The blocking wait has to happen on a pool thread. On the loop thread it would hold up the
      // other connections of that loop, among them the idle one that must close while this request
      // is held.
      co_await pool->Run([&] {
        EXPECT_FALSE(onLoop());
        std::unique_lock lock(gate.mu);
        gate.waiting++;
        gate.cv.notify_all();
        gate.cv.wait(lock, [&] { return gate.open; });
      });
      EXPECT_TRUE(onLoop());  // back on the connection's loop thread
    }
    (void)co_await resp.Write("done");
  });
  tests::Conn idle(f.port);
  EXPECT_TRUE(idle.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string got;
  // Waiting for the full answer puts this connection between two requests: open, kept alive and
  // with nothing running.
  ASSERT_TRUE(idle.ReadUntil(got, "done"));
  tests::Conn busy(f.port);
  EXPECT_TRUE(busy.Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  gate.WaitForWaiter();
  // Two connections are open but one request is running, so the idle one must not be counted.
  EXPECT_EQ(f.server->ActiveRequests(), 1u);

  // Shutdown blocks until the requests are finished or the time is up, so it runs on its own
  // thread while the test observes the connections.
  auto stopped = std::async(std::launch::async, [&] { return f.server->Shutdown(30s); });
  EXPECT_TRUE(idle.Closed());  // woken at once, while the other request still runs
  tests::Conn late(f.port);
  // Either outcome is fine: the connection is refused, or it is set up by the system and then
  // closed without being served.
  EXPECT_TRUE(!late.Connected() || late.Closed());  // no longer accepting
  // Opened after the idle and late connections were checked, which proves that neither had to wait
  // for the held request.
  gate.Open();
  got = busy.ReadAll();
  // The request did not ask to close, so this header comes from the shutdown: a running request
  // gets its answer, but its connection is not kept.
  EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\ndone")) << got;
  EXPECT_TRUE(stopped.get());
}

TEST(Server, ShutdownCutsOffRequestsPastTheBound) {
  auto pool = std::make_shared<http::WorkerPool>(1);
  Gate gate;
  Fixture f([&](http::Request&, http::Response& resp) -> asio::awaitable<void> {
    co_await pool->Run([&] {
      std::unique_lock lock(gate.mu);
      gate.waiting++;
      gate.cv.notify_all();
      gate.cv.wait(lock, [&] { return gate.open; });
    });
    (void)co_await resp.Write("late");
  });
  tests::Conn busy(f.port);
  EXPECT_TRUE(busy.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  gate.WaitForWaiter();
  auto stopped = std::async(std::launch::async, [&] { return f.server->Shutdown(100ms); });
  // The gate is still shut here, so the connection was cut while the handler was blocked and not
  // because it had finished.
  EXPECT_TRUE(busy.Closed());
  // The pool thread sits in a plain condition wait that closing the connection does not interrupt,
  // so it has to be released by hand.
  gate.Open();
  // False reports that the 100 ms ran out with a request still running; the test before this one
  // gets true because its request finished within the bound.
  EXPECT_FALSE(stopped.get());
}

namespace {

// A self-signed certificate made with the openssl program in a fresh folder.
struct TestCert {
  std::filesystem::path dir;
  TestCert() {
    dir = std::filesystem::temp_directory_path() / ("http-tls-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    // With -nodes the key is written without encryption, so Context() can load it without
    // supplying a passphrase.
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost -keyout " +
                      (dir / "key.pem").string() + " -out " + (dir / "cert.pem").string() + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
  ~TestCert() { std::filesystem::remove_all(dir); }
  // Reads the certificate and key files at the time of the call, so it must run while the TestCert
  // and its folder still exist.
  std::shared_ptr<asio::ssl::context> Context() const {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    ctx->use_certificate_chain_file((dir / "cert.pem").string());
    ctx->use_private_key_file((dir / "key.pem").string(), asio::ssl::context::pem);
    return ctx;
  }
};

// Two HTTPS requests with a blocking OpenSSL client; the whole answer, or "" when TLS failed.
std::string httpsGet(int port) {
  tests::Conn c(port);
  if (!c.Connected()) return "";
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  // The TLS object borrows the descriptor and does not close it when freed; the Conn keeps
  // ownership.
  SSL_set_fd(ssl, c.Fd());
  std::string out;
  if (SSL_connect(ssl) == 1) {
    // Two requests in one write: the second sits in the TLS layer when the first is answered.
    std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    SSL_write(ssl, req.data(), static_cast<int>(req.size()));
    char buf[4096];
    int n;
    while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return out;
}

}  // namespace

TEST(Server, StalledHandshakesBlockNobodyAndDoNotCount) {
  TestCert cert;
  http::ServerOptions opts;
  opts.handshakeTimeout = 500ms;
  // With a single slot, one silent client that counted before finishing its handshake would
  // already be enough to turn the real client away.
  opts.maxConnections = 1;
  Fixture f(conformanceHandler, opts, cert.Context());
  // More silent clients than the cap: they neither hold a slot nor block the accept path.
  std::vector<std::unique_ptr<tests::Conn>> silent;
  for (int i = 0; i < 20; i++) silent.push_back(std::make_unique<tests::Conn>(f.port));
  std::string got = httpsGet(f.port);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n") && got.ends_with("\r\n\r\nok")) << got;
  // Looks for a second status line from position 1 on, and for an "ok" after it. If the second
  // answer is missing, the inner search gives npos, and so does the outer one.
  EXPECT_NE(got.find("ok", got.find("HTTP/1.1 200 OK\r\n", 1)), std::string::npos) << got;
  // Each is dropped at the handshake deadline.
  for (auto& s : silent) EXPECT_TRUE(s->Closed());
  EXPECT_GE(f.logged("TLS handshake error"), 20u);
}

TEST(Server, ConnectionCapCountsServedConnections) {
  http::ServerOptions opts;
  opts.maxConnections = 1;
  Fixture f(conformanceHandler, opts);
  tests::Conn first(f.port);
  EXPECT_TRUE(first.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string got;
  // The answer shows that the first connection is being served and holds the slot before the
  // second one arrives; otherwise the two could race for it.
  ASSERT_TRUE(first.ReadUntil(got, "ok"));
  tests::Conn second(f.port);
  EXPECT_TRUE(second.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  // A connection over the cap is closed without a single byte, not answered with an error status.
  EXPECT_EQ(second.ReadAll(), "");
  EXPECT_TRUE(first.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  first.ReadAll();
  // The slot is free again once the first has gone.
  for (int i = 0; i < 100 && f.server->Connections() > 0; i++) std::this_thread::sleep_for(10ms);
  tests::Conn third(f.port);
  EXPECT_TRUE(third.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(third.ReadAll().ends_with("ok"));
}

TEST(Server, SurvivesRunningOutOfDescriptors) {
  Fixture f(conformanceHandler);
  rlimit old{};
  getrlimit(RLIMIT_NOFILE, &old);
  rlimit low = old;
  // Lowers the soft limit and leaves the hard one alone, so that the old value can be restored at
  // the end. The limit covers the whole process, so client and server draw on the same 256
  // descriptors.
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  // Use up every descriptor but one, which the client takes: the server cannot accept.
  std::vector<int> fillers;
  for (;;) {
    int fd = dup(0);
    if (fd < 0) break;
    fillers.push_back(fd);
  }
  close(fillers.back());
  fillers.pop_back();
  auto c = std::make_unique<tests::Conn>(f.port);
  // The system completes a TCP connection from the listen queue before the server accepts it, so
  // the client is connected although the server has no descriptor left for it.
  ASSERT_TRUE(c->Connected());
  for (int i = 0; i < 200 && f.logged("http: accept failed, retrying: too many open files") == 0; i++) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(200ms);  // several retries, one line
  EXPECT_EQ(f.logged("http: accept failed, retrying: too many open files"), 1u);
  for (int fd : fillers) close(fd);
  setrlimit(RLIMIT_NOFILE, &old);
  c->Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // The connection was kept in the listen queue throughout the shortage, so the same client is
  // served once descriptors are free again.
  EXPECT_TRUE(c->ReadAll().ends_with("\r\n\r\nok"));
  for (int i = 0; i < 200 && f.logged("accepting again") == 0; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(f.logged("accepting again"), 1u);
}

TEST(Server, BridgedBlockingHandlersRunOnTheBoundedPool) {
  auto pool = std::make_shared<http::WorkerPool>(2);
  std::atomic<int> inside{0}, most{0};
  Fixture f(http::Bridge(pool, [&](http::BlockingExchange& x) {
    int now = ++inside;
    // Raises most to now unless it is already at least that high. A failed exchange reloads m and
    // the test runs again, so a higher value stored by another thread is not overwritten: with now
    // at 1 and most already 2, the loop ends at once.
    for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
    }
    std::string body;
    // Three bytes at a time, so the seven bytes of "payload" need at least three blocking reads
    // through the bridge.
    char buf[3];
    for (;;) {
      auto n = x.Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      body.append(buf, *n);
    }
    // Sleeping while still counted as inside gives the six requests time to overlap; without it
    // they could pass one after another, and the peak of two might not be reached.
    std::this_thread::sleep_for(100ms);
    --inside;
    x.Header().Set("Content-Type", "text/x-test");
    (void)x.Write(std::string(5000, 'b'));
    (void)x.Write("|" + body);
  }));
  std::vector<std::thread> clients;
  std::atomic<int> good{0};
  for (int i = 0; i < 6; i++) {
    clients.emplace_back([&] {
      tests::Conn c(f.port);
      EXPECT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 7\r\n\r\npayload"));
      std::string got = c.ReadAll();
      // The search text includes the final zero-size chunk, so an answer counts as good when the
      // handler's own type was sent, the body came back in full and the chunked answer was
      // properly ended.
      if (got.find("Content-Type: text/x-test\r\n") != std::string::npos && got.find("|payload\r\n0\r\n\r\n") != std::string::npos) good++;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(good.load(), 6);
  // Exactly two: a smaller number would mean that the handlers do not run in parallel, a larger
  // one that the pool does not bound them.
  EXPECT_EQ(most.load(), 2);
}

namespace {

// Moves what the client's TLS layer has to send onto the socket, and the socket's bytes into it.
void pumpOut(BIO* wbio, int fd) {
  // Empties the memory buffer until BIO_read has no more to give. MSG_NOSIGNAL turns a closed peer
  // into a failed send, not a signal that would kill the test process; the failed assertion then
  // leaves this function but not the calling test.
  char buf[16384];
  int n;
  while ((n = BIO_read(wbio, buf, sizeof buf)) > 0) ASSERT_EQ(send(fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL), n);
}

}  // namespace

// A client may send its first request right behind the end of its handshake, in the same segment,
// so the server's TLS layer takes both off the socket at once: the request must still be served.
TEST(Server, RequestArrivingWithTheHandshakeIsServed) {
  TestCert cert;
  Fixture f(conformanceHandler, {}, cert.Context());
  tests::Conn c(f.port);
  ASSERT_TRUE(c.Connected());
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(BIO_s_mem());
  // Memory buffers take the place of the socket, so the TLS layer sends nothing by itself and the
  // test decides which bytes travel together. The TLS object owns both buffers from here on, and
  // SSL_free releases them.
  SSL_set_bio(ssl, rbio, wbio);
  SSL_set_connect_state(ssl);
  char buf[16384];
  // When the handshake reports success, the loop ends before pumpOut, so the client's last message
  // is still waiting in wbio. Pumping it here would send it ahead of the request and defeat the
  // test.
  while (SSL_do_handshake(ssl) != 1) {
    ASSERT_EQ(SSL_get_error(ssl, -1), SSL_ERROR_WANT_READ);
    pumpOut(wbio, c.Fd());
    ssize_t n = recv(c.Fd(), buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    BIO_write(rbio, buf, static_cast<int>(n));
  }
  // The client's last handshake message and the request go out in one write.
  std::string req = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(SSL_write(ssl, req.data(), static_cast<int>(req.size())), static_cast<int>(req.size()));
  pumpOut(wbio, c.Fd());
  std::string out;
  for (;;) {
    int got = SSL_read(ssl, buf, sizeof buf);
    if (got > 0) {
      out.append(buf, static_cast<size_t>(got));
      continue;
    }
    // WANT_READ means that the memory buffer ran dry in the middle of a record or between two, so
    // more bytes are fetched from the socket. Any other result ends the answer, be it the server's
    // orderly TLS close or an error.
    if (SSL_get_error(ssl, got) != SSL_ERROR_WANT_READ) break;
    pumpOut(wbio, c.Fd());
    ssize_t n = recv(c.Fd(), buf, sizeof buf, 0);
    if (n <= 0) break;
    BIO_write(rbio, buf, static_cast<int>(n));
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK\r\n")) << out;
  EXPECT_TRUE(out.ends_with("\r\n\r\nok")) << out;
}

// A streaming handler learns that its client has gone without reading, and can cut off a client
// that takes nothing: the answer then ends without its last chunk.
TEST(Server, StreamingHandlerSeesTheClientGoAndCanAbort) {
  std::promise<bool> sawGone;
  Fixture f([&](http::Request& req, http::Response& resp) -> asio::awaitable<void> {
    co_await resp.Write("first");
    // Pushes the first bytes out before the handler goes on; the client waits for them, and the
    // abort case must find them ahead of the cut.
    co_await resp.Flush();
    if (req.Target() == "/abort") {
      resp.Abort();
      EXPECT_TRUE(co_await resp.Write("after"));  // fails: the connection is gone
      co_return;
    }
    // Waiting on a timer of the connection's own executor gives the thread back between checks, so
    // the loop stays free to notice that the client has left. A blocking sleep would prevent that.
    asio::steady_timer t(co_await asio::this_coro::executor);
    // Gives up after 500 waits of 10 ms, about five seconds, which is below the ten seconds the
    // test waits for the result. A departure that goes unnoticed is thus reported as false, not as
    // a timeout.
    for (int i = 0; i < 500 && !req.ClientGone(); i++) {
      t.expires_after(10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    sawGone.set_value(req.ClientGone());
  });
  {
    tests::Conn c(f.port);
    EXPECT_TRUE(c.Send("GET /watch HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string got;
    ASSERT_TRUE(c.ReadUntil(got, "first"));
    // The client already has data, yet the request still counts as running; leaving this block
    // then closes the connection under the handler.
    EXPECT_FALSE(f.server->ActiveRequests() == 0);
  }
  auto gone = sawGone.get_future();
  ASSERT_EQ(gone.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(gone.get());

  tests::Conn c(f.port);
  EXPECT_TRUE(c.Send("GET /abort HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string got = c.ReadAll();
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_NE(got.find("5\r\nfirst\r\n"), std::string::npos) << got;
  // The missing zero-size chunk is how an HTTP/1.1 client can tell that the answer was cut off and
  // did not end normally.
  EXPECT_FALSE(got.ends_with("0\r\n\r\n")) << got;
}
