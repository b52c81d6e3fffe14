// The HTTP engine and the access-log wrapper, served in-process on loopback and driven by curl
// and raw sockets: limits, streaming, 100-continue, keep-alive, connection takeover, and the
// access-log line with its removal of the metadata headers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include <re2/re2.h>

#include "portreeve/server.h"
#include "portreeve/util/certs.h"
#include "portreeve/util/engine.h"
#include "support/process.h"
#include "tests/testsupport/conn.h"

namespace {

using namespace portreeve;

// Turns a lambda into a handler, so each test can state the server's behaviour inline. One
// callable serves every request of a server that runs on a pool of workers, so state it captures
// by reference must bear concurrent use and outlive the server.
class funcHandler : public util::Handler {
 public:
  explicit funcHandler(std::function<void(util::ResponseWriter&, util::Request&)> f) : f_(std::move(f)) {}
  void ServeHTTP(util::ResponseWriter& w, util::Request& r) override { f_(w, r); }

 private:
  std::function<void(util::ResponseWriter&, util::Request&)> f_;
};

// Serves h on a loopback port for the life of the fixture.
struct running {
  std::shared_ptr<support::http::Server> srv;
  std::shared_ptr<support::http::Listener> l;
  std::string base;
  // With port 0 the kernel picks a free port, and the base URL is built from the listener's real
  // address. For a unix socket curl needs the socket path instead of this base.
  running(std::shared_ptr<util::Handler> h, const std::string& network = "tcp", const std::string& addr = "127.0.0.1:0") {
    srv = std::make_shared<support::http::Server>(util::EngineHandler(std::move(h), std::make_shared<support::http::WorkerPool>(8)),
                                                  util::EngineOptions());
    auto r = srv->Listen(network, addr);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    l = *r;
    base = "http://" + l->Addr();
    srv->Start(l);
  }
  // Shutdown runs here, so whatever the handler refers to must be declared before the fixture:
  // locals go in reverse order, and the server has to stop first.
  ~running() { srv->Shutdown(std::chrono::seconds(5)); }
};

support::ProcessResult curl(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
  support::Command c{"curl", std::move(args)};
  // The common options go in front of the caller's. "-sS" hides the progress meter but keeps error
  // messages, and the time limit turns a hung server into a failed test.
  c.args.insert(c.args.begin(), {"-sS", "--max-time", "20"});
  c.stdinText = std::move(input);
  return support::Run(c);
}

// Reads the whole body before answering, so the reply shows the declared length (len) beside the
// bytes that really arrived (body), or the error text if reading failed.
std::shared_ptr<util::Handler> echoInfo() {
  return std::make_shared<funcHandler>([](util::ResponseWriter& w, util::Request& r) {
    auto body = r.body->ReadAll();
    w.Hdr().Set("X-Remote", r.RemoteAddr);
    (void)w.Write(fmt::format("{} {} host={} len={} body={}", r.Method, r.RequestURI, r.Host, r.ContentLength,
                              body.ok() ? std::to_string(body->size()) : body.error().Text()));
  });
}

TEST(ServerTest, RequestsKeepAliveAndHeaderLimit) {
  running s(echoInfo());
  // Both URLs go to one curl process, which can then reuse its connection. The "%2F" must come
  // back undecoded, since the handler reports the raw request target.
  auto r = curl({"-i", s.base + "/a%2Fb?x=1", s.base + "/second"});
  ASSERT_FALSE(r.error) << r.errOut;
  EXPECT_NE(r.out.find("GET /a%2Fb?x=1 host=" + s.l->Addr() + " len=0 body=0"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("GET /second"), std::string::npos);
  std::vector<std::string> remotes;
  re2::StringPiece rest(r.out);
  // Each match moves rest forward past itself, so the loop gathers one address per response and
  // ends when none is left.
  std::string one;
  while (re2::RE2::FindAndConsume(&rest, "X-Remote: (\\S+)\r\n", &one)) remotes.push_back(one);
  ASSERT_EQ(remotes.size(), 2u);
  // The address includes the client's port, so a second connection would show a different value.
  EXPECT_EQ(remotes[0], remotes[1]);  // one connection for both

  // Header lines come from a file: one argument cannot hold them.
  std::string headers = ::testing::TempDir() + "/pr-big-header";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before curl reads it. The header is 921600 bytes, below the 1048576 of 1 MiB.
  std::ofstream(headers) << "X-Big: " << std::string(900 * 1024, 'a') << "\n";
  auto ok = curl({"-o", "/dev/null", "-w", "%{http_code}", "-H", "@" + headers, s.base + "/"});
  EXPECT_EQ(ok.out, "200") << ok.errOut;
  unlink(headers.c_str());
  // curl refuses to send more than 1 MiB of header itself; a raw client does.
  tests::Conn c(s.l->Addr());
  std::string req = "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1100 * 1024, 'a') + "\r\n\r\n";
  // Sending has its own thread because the server may answer before it has taken all 1.1 million
  // bytes. The result is ignored, as the connection may be closed in the middle of the send.
  std::thread sender([&] { (void)c.Send(req); });
  EXPECT_EQ(c.ReadUntil("\r\n").rfind("HTTP/1.1 431 Request Header Fields Too Large", 0), 0u);
  sender.join();
}

TEST(ServerTest, StatusLinesUseTheProxysReasonPhrases) {
  running s(std::make_shared<funcHandler>([](util::ResponseWriter& w, util::Request& r) {
    // The status comes from the path: "/413" loses its slash and is answered with 413.
    w.WriteHeader(std::stoi(r.RequestURI.substr(1)));
  }));
  struct {
    int status;
    // The last two cases expect an empty phrase, with the space after the code still present.
    std::string line;
  } cases[] = {
      {200, "HTTP/1.1 200 OK\r\n"},
      {413, "HTTP/1.1 413 Request Entity Too Large\r\n"},
      {502, "HTTP/1.1 502 Bad Gateway\r\n"},
      {299, "HTTP/1.1 299 \r\n"},
      {418, "HTTP/1.1 418 \r\n"},
  };
  for (const auto& c : cases) {
    tests::Conn conn(s.l->Addr());
    ASSERT_TRUE(conn.Send("GET /" + std::to_string(c.status) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    std::string got = conn.ReadUntil("\r\n");
    // Keeps only the first line, as more may have been read. Without a newline, npos + 1 wraps to
    // 0 and the empty string fails the comparison.
    EXPECT_EQ(got.substr(0, got.find('\n') + 1), c.line) << c.status;
  }
}

TEST(ServerTest, StreamedUploadWithContinueAndStreamedAnswer) {
  std::atomic<size_t> largestRead{0};
  auto h = std::make_shared<funcHandler>([&](util::ResponseWriter& w, util::Request& r) {
    size_t total = 0;
    char buf[65536];
    for (;;) {
      auto n = r.body->Read(buf, sizeof buf);
      // A count of zero is the end of the body; an error ends the loop too, and then shows up as a
      // smaller total.
      if (!n.ok() || *n == 0) break;
      total += *n;
      largestRead = std::max<size_t>(largestRead, *n);
    }
    // Answer in many pieces, flushing, so the answer is chunked.
    auto* f = dynamic_cast<util::Flusher*>(&w);
    ASSERT_NE(f, nullptr);
    for (int i = 0; i < 64; i++) {
      (void)w.Write(std::string(1024, 'x'));
      // Flushes at i = 0, 8, and so on up to 56. The first sends the headers while the final
      // length is still unknown.
      if (i % 8 == 0) f->Flush();
    }
    (void)w.Write(fmt::format("|{}", total));
  });
  running s(h);
  std::string upload(20 << 20, 'u');
  // "-T -" uploads from standard input, whose length curl does not know beforehand. "-v" prints
  // the headers to standard error, which is why the checks below search errOut.
  auto r = curl({"-v", "-T", "-", "-H", "Expect: 100-continue", s.base + "/up"}, upload);
  ASSERT_FALSE(r.error) << r.errOut;
  EXPECT_NE(r.errOut.find("HTTP/1.1 100 Continue"), std::string::npos);
  EXPECT_NE(r.errOut.find("Transfer-Encoding: chunked"), std::string::npos);
  // 64 pieces of 1024 bytes make 65536, and "|20971520" adds 9 for a total of 65545.
  EXPECT_EQ(r.out.size(), 64 * 1024 + std::string("|20971520").size());
  EXPECT_EQ(r.out.substr(64 * 1024), "|20971520");
}

TEST(ServerTest, ConnectionTakeover) {
  auto h = std::make_shared<funcHandler>([](util::ResponseWriter& w, util::Request&) {
    auto* hj = dynamic_cast<util::Hijacker*>(&w);
    ASSERT_NE(hj, nullptr);
    auto c = hj->Hijack();
    ASSERT_TRUE(c.ok());
    // From here the handler owns the connection and must write the 101 response itself, byte for
    // byte.
    std::unique_ptr<util::Conn> conn = std::move(*c);
    (void)conn->Write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n");
    char buf[256];
    // Echo until the client closes; reads and writes from two threads at once must work.
    std::thread writer([&] { (void)conn->Write("from-server;"); });
    for (;;) {
      auto n = conn->Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      (void)conn->Write(std::string_view(buf, *n));
    }
    // The thread uses conn by reference, so it must end before conn goes out of scope.
    writer.join();
  });
  running s(h);
  tests::Conn c(s.l->Addr());
  // The first bytes after the request arrive together with it and must not be lost.
  ASSERT_TRUE(c.Send("GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\nearly;"));
  std::string got = c.ReadUntil("early;");
  EXPECT_EQ(got.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << got;
  ASSERT_TRUE(c.Send("late;"));
  // The text gathers in got across the reads, because "from-server;" comes from another thread and
  // may land before or after either echo.
  c.ReadUntil(got, "late;");
  c.ReadUntil(got, "from-server;");
  EXPECT_NE(got.find("from-server;"), std::string::npos);
  EXPECT_NE(got.find("late;"), std::string::npos);
}

TEST(ServerTest, UnixSocketAndBadRequests) {
  std::string path = ::testing::TempDir() + "/pr-engine.sock";
  // Binding a unix socket fails if a file is left at the path from an earlier run.
  unlink(path.c_str());
  running s(echoInfo(), "unix", path);
  auto r = curl({"--unix-socket", path, "http://local/over-unix"});
  EXPECT_NE(r.out.find("GET /over-unix host=local"), std::string::npos) << r.out << r.errOut;
  unlink(path.c_str());

  running t(echoInfo());
  tests::Conn c(t.l->Addr());
  // An HTTP/1.1 request must carry a Host header; this one leaves it out to provoke the 400.
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(c.ReadUntil("Host header").rfind("HTTP/1.1 400 Bad Request", 0), 0u);
}

// Shutting down lets a running handler finish its answer, and wakes a connection that
// waits idle between requests instead of hanging on it.
TEST(ServerTest, ShutdownFinishesRunningHandlersAndEndsIdleConnections) {
  std::atomic<bool> started{false};
  auto h = std::make_shared<funcHandler>([&](util::ResponseWriter& w, util::Request& r) {
    if (r.RequestURI == "/slow") {
      started = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    (void)w.Write("done " + r.RequestURI);
  });
  // Held by pointer so that the server can be destroyed in mid-test while both client connections
  // stay open.
  auto s = std::make_unique<running>(h);
  tests::Conn idle(s->l->Addr());
  ASSERT_TRUE(idle.Send("GET /idle HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Having the full answer shows that this connection is idle before the shutdown begins.
  EXPECT_NE(idle.ReadUntil("done /idle").find("done /idle"), std::string::npos);

  tests::Conn busy(s->l->Addr());
  ASSERT_TRUE(busy.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Runs the fixture's destructor while the slow handler still sleeps; its 300 ms fit well within
  // the 5 seconds allowed.
  s.reset();

  std::string answer = busy.ReadUntil("done /slow");
  EXPECT_NE(answer.find("done /slow"), std::string::npos) << answer;
  char c;
  // A read of 0 means an orderly close. Stray bytes would give 1, a reset -1, and a connection
  // left open would block here.
  EXPECT_EQ(read(idle.Fd(), &c, 1), 0);  // closed, nothing more
}

// Owns the log file and its descriptor. Declare it before the server that logs to it, so that the
// descriptor outlives the last request. The path is fixed, so two captures at once would share and
// truncate one file.
struct logCapture {
  std::string path = ::testing::TempDir() + "/pr-access.log";
  int fd;
  logCapture() { fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_APPEND, 0600); }
  ~logCapture() {
    close(fd);
    unlink(path.c_str());
  }
  std::string text() {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST(AccessLogTest, LineFormatAndMetadataHeaders) {
  auto inner = std::make_shared<funcHandler>([](util::ResponseWriter& w, util::Request& r) {
    w.Hdr().Set("Sarrow-Auth", "alice@example.com");
    w.Hdr().Set("Sarrow-Upstream-Address", "127.0.0.1:8081");
    if (r.Url.Path == "/ws") {
      // The wrapper offers no takeover: the upgrade fails with 500.
      if (dynamic_cast<util::Hijacker*>(&w) == nullptr) util::WriteError(w, "cannot take over", 500);
      return;
    }
    if (r.Url.Path == "/flush") {
      EXPECT_EQ(dynamic_cast<util::Flusher*>(&w), nullptr);
    }
    (void)w.Write("hello");  // body only: logged as 200
  });
  logCapture log;
  running s(std::make_shared<loggingHandler>(log.fd, inner, true));
  // The quotes in the agent must appear escaped in the log, and the X-Real-IP value must lead the
  // line, while the real peer address still follows the time.
  auto r = curl({"-i", "-A", "agent \"x\"", "-H", "X-Real-IP: 10.1.2.3", s.base + "/p?q=1"});
  EXPECT_EQ(r.out.find("Sarrow-"), std::string::npos) << r.out;
  auto ws = curl({"-o", "/dev/null", "-w", "%{http_code}", s.base + "/ws"});
  EXPECT_EQ(ws.out, "500");
  curl({"-u", "bob:pw", s.base + "/flush"});
  std::string lines = log.text();
  // "200 5" is the implied status and the five bytes of "hello". The line break inside the raw
  // string is part of the pattern, so nothing may follow the three decimals.
  re2::RE2 first(
      R"((?m)^10\.1\.2\.3 - alice@example\.com \[\d{2}/[A-Z][a-z]{2}/\d{4}:\d{2}:\d{2}:\d{2} [+-]\d{4}\] 127\.0\.0\.1:\d+ GET 127\.0\.0\.1:8081 "/p\?q=1" HTTP/1\.1 "agent \\"x\\"" 200 5 \d+\.\d{3}
)");
  EXPECT_TRUE(re2::RE2::PartialMatch(lines, first)) << lines;
  EXPECT_NE(lines.find("\"/ws\" HTTP/1.1 \"curl/"), std::string::npos);
  // "cannot take over" has 16 characters; the logged 17 includes one more byte from WriteError.
  EXPECT_NE(lines.find("\" 500 17 "), std::string::npos) << lines;

  // Without the wrapper the metadata headers reach the client.
  running plain(inner);
  auto p = curl({"-i", plain.base + "/p"});
  EXPECT_NE(p.out.find("Sarrow-Auth: alice@example.com"), std::string::npos);
}

TEST(AccessLogTest, NothingWrittenLogsZero) {
  // Sets a header but neither status nor body, so the log must show 0 for both, while the user
  // name is still logged and removed from the response.
  auto inner = std::make_shared<funcHandler>([](util::ResponseWriter& w, util::Request&) { w.Hdr().Set("Sarrow-Auth", "u"); });
  logCapture log;
  running s(std::make_shared<loggingHandler>(log.fd, inner, true));
  auto r = curl({"-i", s.base + "/"});
  EXPECT_EQ(r.out.find("Sarrow-Auth"), std::string::npos);
  EXPECT_NE(log.text().find(" u ["), std::string::npos);
  EXPECT_NE(log.text().find("\" 0 0 "), std::string::npos) << log.text();
}

TEST(CertsTest, PoolAndMetadataHash) {
  std::string dir = ::testing::TempDir();
  std::string a = dir + "/pr-a.txt", b = dir + "/pr-b.txt";
  std::ofstream(a) << "one";
  std::ofstream(b) << "two";
  auto ab = util::GetFilesMetadataHash({a, b});
  auto ba = util::GetFilesMetadataHash({b, a});
  ASSERT_TRUE(ab.ok());
  // The order in which the files are listed must not change the hash.
  EXPECT_EQ(*ab, *ba);
  // Changes the file's size from 3 to 5 bytes along with its modification time.
  std::ofstream(b) << "three";
  EXPECT_NE(*util::GetFilesMetadataHash({a, b}), *ab);
  EXPECT_EQ(util::GetFilesMetadataHash({dir + "/missing"}).error().Text().rfind("couldn't stat '", 0), 0u);

  EXPECT_EQ(util::GetCertPool({}, false).error().Text(), "Invalid empty list of Root CAs file paths");
  // The file exists but holds plain text instead of a certificate, which gives a different error
  // from the missing file below.
  EXPECT_EQ(util::GetCertPool({a}, false).error().Text(), "loading certificate authority (" + a + ") failed");
  EXPECT_EQ(util::GetCertPool({dir + "/missing"}, false).error().Text().rfind("certificate authority file (", 0), 0u);
  unlink(a.c_str());
  unlink(b.c_str());
}

}  // namespace
