#include "kubeapi/storage/gateway.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace kubeapi::storage {
namespace {

// A stand-in for etcd's gateway on loopback: answers every request on the connections it accepts
// with a put's answer, and keeps the head of each request and the number of connections. It
// never sends an interim "100 Continue", as a server may not.
class FakeGateway {
 public:
  FakeGateway() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~FakeGateway() { ::close(fd_); }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Serves requests requests, on as many connections as the client opens for them.
  void Serve(int requests) {
    int served = 0;
    while (served < requests) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      connections++;
      std::string buf;
      while (served < requests) {
        size_t end;
        while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
          if (!fill(c, buf)) break;
        }
        if (end == std::string::npos) break;
        std::string head = buf.substr(0, end + 4);
        size_t length = 0;
        if (size_t at = lower(head).find("\ncontent-length:"); at != std::string::npos) length = std::stoul(head.substr(at + 16));
        while (buf.size() < end + 4 + length) {
          if (!fill(c, buf)) break;
        }
        heads.push_back(head);
        buf.erase(0, end + 4 + length);
        std::string body = R"({"header":{"revision":"7"}})";
        std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\n\r\n" + body;
        ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        served++;
      }
      ::close(c);
    }
  }

  std::vector<std::string> heads;
  int connections = 0;

 private:
  static bool fill(int c, std::string& buf) {
    char tmp[65536];
    ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  }
  static std::string lower(std::string s) {
    for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  }

  int fd_ = -1;
  int port_ = 0;
};

// Each write of the API server is one HTTP/1.1 request on a kept-alive connection, sent whole: a
// large body (a big object, base64 encoded) must not wait for an interim answer before it goes.
TEST(Gateway, WritesGoWholeOnOneKeptConnection) {
  FakeGateway fake;
  std::thread server([&] { fake.Serve(3); });
  Gateway gw(Endpoint{fake.URL(), "", "", ""});
  for (size_t size : {size_t{10}, size_t{4096}, size_t{2} << 20}) {
    auto rev = gw.Put("/registry/configmaps/ns/cm", std::string(size, 'x'));
    ASSERT_TRUE(rev.ok()) << rev.error().Text();
    EXPECT_EQ(*rev, 7);
  }
  server.join();
  ASSERT_EQ(fake.heads.size(), 3u);
  EXPECT_EQ(fake.connections, 1);
  for (const auto& head : fake.heads) {
    EXPECT_TRUE(head.starts_with("POST /v3/kv/put HTTP/1.1\r\n")) << head;
    EXPECT_EQ(head.find("Expect:"), std::string::npos) << head;
    EXPECT_EQ(head.find("expect:"), std::string::npos) << head;
  }
}

}  // namespace
}  // namespace kubeapi::storage
