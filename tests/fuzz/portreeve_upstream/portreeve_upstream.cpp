// What an upstream answers portreeve: a stand-in upstream on loopback answers every request with
// the input, and the proxy's upstream client reads the response head (framing checked) and the
// whole body. A misframed answer must fail; an accepted one must deliver the declared length.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "portreeve/upstream/transport.h"
#include "tests/fuzz/threads.h"

namespace up = portreeve::upstream;

namespace {

std::mutex mu;
std::string answer;  // what the stand-in upstream sends next

// Accepts connections for ever; on each, reads the request head and answers with the input, then
// ends its side of the connection.
void upstream(int listenFd) {
  for (;;) {
    int fd = ::accept(listenFd, nullptr, nullptr);
    if (fd < 0) continue;
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    std::string out;
    {
      std::lock_guard lock(mu);
      out = answer;
    }
    size_t sent = 0;
    while (sent < out.size()) {
      ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    // The client may keep the connection in its pool: wait for its close elsewhere, so the next
    // connection is answered at once (closing with unread data would reset the answer away).
    std::thread([fd] {
      char sink[4096];
      while (::read(fd, sink, sizeof sink) > 0) {
      }
      ::close(fd);
    }).detach();
  }
}

std::shared_ptr<up::Transport> transport() {
  static std::shared_ptr<up::Transport> t = [] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::abort();
    }
    std::thread(upstream, fd).detach();
    up::TransportOptions o;
    o.host = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    o.http2 = false;
    o.maxIdlePerHost = 1;
    o.responseHeaderTimeout = std::chrono::seconds(10);
    return std::make_shared<up::Transport>(o);
  }();
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  auto t = transport();
  {
    std::lock_guard lock(mu);
    answer.assign(reinterpret_cast<const char*>(data), size);
  }
  up::OutRequest req;
  req.method = "GET";
  req.target = "/app/";
  req.host = "upstream.example";
  req.replayable = true;
  auto resp = t->RoundTrip(req);
  if (!resp.ok()) return 0;
  std::string body;
  char buf[4096];
  for (;;) {
    auto n = (*resp)->Read(buf, sizeof buf);
    if (!n.ok()) return 0;
    if (*n == 0) break;
    body.append(buf, *n);
  }
  // A 204 or 304 answer keeps its declared length (passed on as it is) but has no body.
  int status = (*resp)->status;
  bool bodyless = status == 204 || status == 304 || status < 200;
  if (!bodyless && (*resp)->contentLength >= 0 && body.size() != static_cast<size_t>((*resp)->contentLength)) {
    __builtin_trap();
  }
  return 0;
}
