/*
 * Runs a client on one end of a socket pair while a thread on the other end plays the target, and
 * checks the bytes sent, the results and the error texts. The peer's read loop records each
 * request and hands it to the test's handler, whose returned string goes back on the same socket.
 * Tests declare the peer before the client, so the client reference is dropped before the
 * descriptor is closed. Handlers run on the peer's thread, so state they share with the test body
 * is atomic or set before the first request.
 */
#include "ferrowick/pkg/jsonrpc/client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/log.h"
#include "tests/spdk/logcapture.h"

using namespace std::chrono_literals;
using namespace ferrowick::jsonrpc;

namespace {

// The far end of a socket pair: splits the requests (each ends with a "}" line), keeps their
// bytes and answers through a handler that returns the raw bytes to write ("" writes nothing).
class Peer {
 public:
  using Handler = std::function<std::string(const Json& req)>;
  // The thread starts in the body because run() uses mu_ and requests_, which are declared after
  // thread_ and would not exist yet if the initializer list started it.
  explicit Peer(Handler h) : handler_(std::move(h)) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    clientFd = sv[0];
    peerFd_ = sv[1];
    thread_ = std::thread([this] { run(); });
  }
  // The shutdown makes a blocked read return, which ends run(); without it the join could wait
  // forever. The descriptors are closed after the join so that run() cannot read from a closed or
  // reused number.
  ~Peer() {
    ::shutdown(peerFd_, SHUT_RDWR);
    thread_.join();
    ::close(peerFd_);
    ::close(clientFd);
  }
  void Write(const std::string& s) { (void)!::write(peerFd_, s.data(), s.size()); }
  // Ends both directions, not only writing: run() returns at its next read and the client's later
  // writes fail.
  void CloseWrite() { ::shutdown(peerFd_, SHUT_RDWR); }
  std::vector<std::string> Requests() {
    std::lock_guard l(mu_);
    return requests_;
  }
  int clientFd;

 private:
  void run() {
    std::string buf;
    char tmp[4096];
    for (;;) {
      ssize_t n = ::read(peerFd_, tmp, sizeof tmp);
      if (n <= 0) return;
      buf.append(tmp, static_cast<size_t>(n));
      size_t end;
      // Nested closing braces are indented by tabs, so a brace alone on its line can only end the
      // request. One read may bring several requests or part of one; the loop takes the whole ones
      // and leaves the rest in buf.
      while ((end = buf.find("\n}\n")) != std::string::npos) {
        std::string req = buf.substr(0, end + 3);
        buf.erase(0, end + 3);
        {
          // The request is stored before the handler answers, so a test whose call has returned
          // finds it in Requests(). The lock is released before the handler runs, which may sleep
          // or write.
          std::lock_guard l(mu_);
          requests_.push_back(req);
        }
        std::string out = handler_(Json::parse(req));
        if (!out.empty()) Write(out);
      }
    }
  }
  Handler handler_;
  int peerFd_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

// Copies the request's id into the response, since the client matches answers to callers by id.
// The body is raw member text such as "result":true, without the outer braces.
std::string answer(const Json& req, const std::string& body) {
  return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(req["id"].get<uint32_t>()) + "," + body + "}";
}

using spdktest::LogCapture;

Params named(const std::string& name) { return Params::Of(OrderedJson{{"name", name}}, "{Name:" + name + "}"); }

}  // namespace

TEST(JSONRPC, FramingIdsAndResults) {
  Peer peer([](const Json& req) {
    if (req["method"] == "none") return answer(req, "\"other\":1");
    // The number is 2^64 - 59: too large for a signed 64-bit integer, and a double would round it.
    // Getting the same digits back shows that it stayed an unsigned integer. The keys are sent as
    // b, a and expected back sorted, with the angle brackets escaped.
    return answer(req, "\"result\":{\"b\":18446744073709551557,\"a\":\"<x>\"}");
  });
  auto c = NewClient(Context::Background(), peer.clientFd);
  auto r1 = c->SendCommand("m", named("a&b"));
  ASSERT_TRUE(r1.ok()) << r1.error().Text();
  EXPECT_EQ(*r1, "{\"a\":\"\\u003cx\\u003e\",\"b\":18446744073709551557}\n");
  // An empty object counts as absent params, so the second request below must carry null rather
  // than {}.
  auto r2 = c->SendCommand("none", Params::Of(OrderedJson::object(), "{}"));
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ(*r2, "null\n");

  auto reqs = peer.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  auto first = Json::parse(reqs[0])["id"].get<uint32_t>();
  EXPECT_LT(first, 10000u);
  EXPECT_EQ(reqs[0], "{\n\t\"id\": " + std::to_string(first) +
                         ",\n\t\"jsonrpc\": \"2.0\",\n\t\"method\": \"m\",\n\t\"params\": {\n\t\t\"name\": \"a\\u0026b\"\n\t}\n}\n");
  // Ids of consecutive calls go up by one from the first, whatever number that was.
  EXPECT_EQ(reqs[1], "{\n\t\"id\": " + std::to_string(first + 1) +
                         ",\n\t\"jsonrpc\": \"2.0\",\n\t\"method\": \"none\",\n\t\"params\": null\n}\n");
}

TEST(JSONRPC, TargetErrorAndPredicates) {
  Peer peer([](const Json& req) {
    if (req["method"] == "tr") return answer(req, R"("error":{"code":-1,"message":"Transport type 'tcp' already exists"})");
    return answer(req, R"("error":{"code":-19,"message":"No such device"})");
  });
  auto c = NewClient(Context::Background(), peer.clientFd);
  auto r = c->SendCommand("bdev_aio_delete", named("x"));
  ASSERT_FALSE(r.ok());
  const JSONClientError* j = AsJSONClientError(r.error());
  ASSERT_NE(j, nullptr);
  uint32_t id = Json::parse(peer.Requests()[0])["id"];
  EXPECT_EQ(j->ID, id);
  EXPECT_EQ(j->ErrorDetail.Text(), "{\"code\": -19,\"message\": \"No such device\"}");
  EXPECT_EQ(r.error().Text(), "error sending message, id " + std::to_string(id) +
                                  ", method bdev_aio_delete, params {Name:x}: {\"code\": -19,\"message\": \"No such device\"}");
  EXPECT_TRUE(IsJSONRPCRespErrorNoSuchDevice(r.error()));
  EXPECT_FALSE(IsJSONRPCRespErrorTransportTypeAlreadyExists(r.error()));
  // Behind a wrapping the predicates see no JSONClientError; unwrapping reaches it again.
  auto wrapped = support::Error::Wrap("failed to UblkStopDisk: ", r.error());
  EXPECT_FALSE(IsJSONRPCRespErrorNoSuchDevice(wrapped));
  EXPECT_TRUE(IsJSONRPCRespErrorNoSuchDevice(wrapped.Unwrap()));

  auto t = c->SendCommand("tr", Params::Null());
  EXPECT_TRUE(IsJSONRPCRespErrorTransportTypeAlreadyExists(t.error()));
  // The text alone is not enough: a plain error with the matching message carries no
  // JSONClientError payload.
  EXPECT_FALSE(IsJSONRPCRespErrorTransportTypeAlreadyExists(support::Error::New("Transport type 'tcp' already exists")));
  EXPECT_FALSE(IsJSONRPCRespErrorNoSuchDevice(support::Error()));
}

TEST(JSONRPC, StrayAnswersGarbageAndSplitWrites) {
  LogCapture log;
  std::atomic<int> n{0};
  // The handler has to write through the peer that is still being constructed around it, so it
  // captures this pointer by reference. It is set before the client exists, and so before any
  // request can reach the handler.
  Peer* p = nullptr;
  Peer peer([&](const Json& req) -> std::string {
    switch (n++) {
      case 0:  // an answer nobody waits for, then the real one
        // The stray id still fits in 32 bits but is far above the ids in use, which start below
        // 10000 and go up by one, so it cannot match a waiting caller.
        return R"({"id": 4000000000, "result": 1})" + answer(req, "\"result\":true");
      case 1:  // garbage and a stray bracket in the same write as the answer: skipped, the answer is read
        // Decoding fails at the g, restarts at the first brace, fails again at the bracket and
        // restarts at the brace that opens the answer.
        return "garbage{]" + answer(req, "\"result\":true");
      default: {  // the answer in two writes
        std::string a = answer(req, "\"result\":\"split\"");
        // Seven bytes end inside the "jsonrpc" key. The pause gives the reader time to take them
        // alone, so it has to wait for more data in the middle of a value.
        p->Write(a.substr(0, 7));
        std::this_thread::sleep_for(30ms);
        return a.substr(7);
      }
    }
  });
  p = &peer;
  auto c = NewClient(Context::Background(), peer.clientFd);
  EXPECT_TRUE(c->SendCommand("a", Params::Null()).ok());
  auto second = c->SendCommand("b", Params::Null());
  ASSERT_TRUE(second.ok()) << second.error().Text();
  EXPECT_EQ(*second, "true\n");
  auto third = c->SendCommand("c", Params::Null());
  ASSERT_TRUE(third.ok()) << third.error().Text();
  EXPECT_EQ(*third, "\"split\"\n");
  std::string text = log.Text();
  EXPECT_NE(text.find("Cannot find the response channel during handleRecv, will discard response: &{ID:4000000000"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Failed to decoding response during read"), std::string::npos) << text;
}

TEST(JSONRPC, ClosedConnectionNeverRaisesSigpipe) {
  LogCapture log;
  Peer peer([](const Json&) { return std::string(); });
  peer.CloseWrite();
  std::this_thread::sleep_for(20ms);
  auto c = NewClient(Context::Background(), peer.clientFd);
  // A failed write is only logged and does not end the call, so the caller waits out its 200ms. A
  // raised SIGPIPE would by default kill the test process before the checks below.
  auto r = c->SendMsgAsyncWithTimeout("m", Params::Null(), 200ms);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find("timeout 200ms waiting for response"), std::string::npos) << r.error().Text();
  EXPECT_NE(log.Text().find("Failed to encode during handleSend"), std::string::npos) << log.Text();
}

TEST(JSONRPC, ContextEndFailsCallers) {
  Peer peer([](const Json&) { return std::string(); });
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto c = NewClient(ctx, peer.clientFd);
  // The init-capture is needed because C++17 does not let a lambda capture a structured binding by
  // its plain name. The delay lets the call get in flight before the context ends.
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = c->SendCommand("m", named("a"));
  t.join();
  ASSERT_FALSE(r.ok());
  // SendCommand would wait 60 seconds by itself, so returning within 5 shows that the context
  // ended the call.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The dispatcher closes the registered channel, or the caller sees the context first.
  const std::string& text = r.error().Text();
  EXPECT_TRUE(text.find("received nil response during async message send") != std::string::npos ||
              text.find("context done during async message send, method m, params {Name:a}") != std::string::npos)
      << text;
  auto after = c->SendCommand("m", named("a"));
  EXPECT_NE(after.error().Text().find("context done during async message send"), std::string::npos);
}

TEST(JSONRPC, UnqueuedCall) {
  std::atomic<bool> answerUnqueued{false};
  Peer peer([&](const Json& req) -> std::string {
    if (req["method"] == "unq" && !answerUnqueued) return "";
    // The result echoes the method name, so an answer delivered to the wrong caller shows up as
    // the wrong string.
    return answer(req, "\"result\":\"" + req["method"].get<std::string>() + "\"");
  });
  auto c = NewClient(Context::Background(), peer.clientFd);
  // An idle connection: the time-out holds (whole seconds plus one).
  auto start = std::chrono::steady_clock::now();
  // 500ms has zero whole seconds, plus one gives a single one-second poll. The call therefore
  // takes about a second, which the bounds of 900ms and 3s allow for, while the error text still
  // names 0.5 second.
  auto r = c->SendMsgWithTimeout("unq", Params::Null(), 500ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find("timeout 0.5 second waiting for the response from the SPDK JSON RPC server"),
            std::string::npos)
      << r.error().Text();
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 3s);
  // Queued and unqueued calls at once: each gets its own answer.
  answerUnqueued = true;
  // Five queued calls run here against five unqueued ones on the test's thread, sharing one
  // connection.
  std::thread q([&] {
    for (int i = 0; i < 5; i++) {
      auto a = c->SendCommand("queued", Params::Null());
      EXPECT_TRUE(a.ok() && *a == "\"queued\"\n");
    }
  });
  for (int i = 0; i < 5; i++) {
    auto u = c->SendMsgWithTimeout("unq", Params::Null(), 2s);
    ASSERT_TRUE(u.ok()) << u.error().Text();
    EXPECT_EQ(*u, "\"unq\"\n");
  }
  q.join();
}
