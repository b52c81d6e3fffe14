// The HTTP server core on a loopback port: streamed bodies, declared lengths, chunked uploads and
// concurrent requests.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "quillmere/pkg/manager/httpd.h"

using namespace quillmere::manager;
using quillmere::utils::ResponseWriter;

namespace {

// Serves handler on 127.0.0.1 at an ephemeral port for the rest of the test program.
int serve(httpd::Handler handler) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port field is still zero from the initialiser, so the kernel picks a free one; getsockname
  // below writes it back into the same struct.
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(listen(fd, 64), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // The socket already listens here, so a client that connects before the thread accepts waits in
  // the backlog. The thread is never joined, so whatever a handler captures by reference must
  // outlive the last request to it.
  std::thread([fd, handler] { httpd::Serve(fd, handler); }).detach();
  return ntohs(a.sin_port);
}

// Sends raw request bytes and reads until the server closes or the timeout passes.
std::string roundTrip(int port, const std::string& request, bool halfClose = true) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The limit applies to each recv, not to the whole exchange. A timeout gives -1 and ends the
  // loop just as a close does, so the caller gets whatever arrived until then.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  // Ends only the sending side: the server sees end of input, while the answer can still be read.
  if (halfClose) shutdown(fd, SHUT_WR);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

}  // namespace

TEST(Httpd, DeclaredLengthIsKept) {
  int port = serve([](ResponseWriter& w, httpd::Request& r) {
    w.SetHeader("Content-Length", "100");
    if (r.path == "/short") {
      (void)w.Write(std::string(10, 'a'));
    } else {
      // Write returns an error that is true on failure. These 100 bytes use up the declared length
      // exactly, so the one byte after them must be refused.
      EXPECT_FALSE(w.Write(std::string(100, 'a')));
      EXPECT_TRUE(w.Write("x"));  // beyond the declared length
    }
  });
  // A short body closes the connection even though the client asked to keep it.
  std::string got = roundTrip(port, "GET /short HTTP/1.1\r\nHost: x\r\n\r\n", false);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_NE(got.find("Content-Length: 100\r\n"), std::string::npos);
  // Nothing may follow the 10 bytes: the missing 90 are neither padded nor replaced by an error
  // text.
  EXPECT_TRUE(got.ends_with("\r\n\r\n" + std::string(10, 'a'))) << got;
  got = roundTrip(port, "GET /long HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(got.ends_with("\r\n\r\n" + std::string(100, 'a'))) << got;
}

TEST(Httpd, BodiesBothWays) {
  int port = serve([](ResponseWriter& w, httpd::Request& r) {
    std::string body;
    // Smaller than the 11 bytes of "hello world", so the body takes several reads, which need not
    // line up with the chunks.
    char buf[7];
    for (;;) {
      auto n = r.readBody(buf, sizeof buf);
      // A failed ASSERT returns from this handler only; the test body carries on.
      ASSERT_TRUE(n.ok()) << n.error().Text();
      if (*n == 0) break;
      body.append(buf, *n);
    }
    // Large answers without a declared length go out chunked.
    for (int i = 0; i < 3; i++) (void)w.Write(std::string(3000, static_cast<char>('a' + i)));
    (void)w.Write("|" + body);
  });
  std::string got = roundTrip(port,
                             "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                             "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  EXPECT_NE(got.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << got;
  // The echoed body closes the last data chunk, and the zero-size chunk must follow it directly.
  EXPECT_NE(got.find("|hello world\r\n0\r\n\r\n"), std::string::npos) << got;

  got = roundTrip(port, "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\nConnection: close\r\n\r\nabc");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n")) << got;
}

TEST(Httpd, RequestsRunConcurrently) {
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  int port = serve([&](ResponseWriter& w, httpd::Request&) {
    int now = ++inside;
    int m = most.load();
    // Raises most to now unless it is already as high. A failed exchange reloads m: with now at 2
    // and another thread having just stored 3, m becomes 3 and the loop stops.
    while (now > m && !most.compare_exchange_weak(m, now)) {
    }
    // Holds each request inside long enough for the four to overlap; served one after another,
    // they would leave most at 1.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    --inside;
    (void)w.Write("ok");
  });
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; i++) {
    clients.emplace_back([port] { roundTrip(port, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"); });
  }
  // The handler uses the two counters on this stack frame, so the clients must finish before the
  // test returns.
  for (auto& t : clients) t.join();
  EXPECT_EQ(most.load(), 4);
}

TEST(Httpd, MalformedRequests) {
  int port = serve([](ResponseWriter& w, httpd::Request&) { (void)w.Write("ok"); });
  EXPECT_TRUE(roundTrip(port, "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n").starts_with("HTTP/1.1 400 Bad Request\r\n"));
  EXPECT_TRUE(roundTrip(port, "GARBAGE\r\n\r\n").starts_with("HTTP/1.1 400 Bad Request\r\n"));
  // 2 << 20 is 2,097,152, so this single header value is 2 MiB long.
  std::string big = "GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(2 << 20, 'a') + "\r\n\r\n";
  EXPECT_TRUE(roundTrip(port, big).starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n"));
  // A body cut short by the client ends the request without an answer being owed.
  EXPECT_TRUE(roundTrip(port, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc").starts_with("HTTP/1.1 200 OK"));
}
