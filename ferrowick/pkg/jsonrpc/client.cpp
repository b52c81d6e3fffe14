/*
 * Sends JSON-RPC requests over a stream descriptor and matches each response to its caller by id.
 * Queued calls take a token, put their request in a queue and wait on an answer channel; the
 * dispatcher thread writes the request, remembers the channel under its id and later fills it. The
 * reader thread decodes responses and gives them straight to an unqueued call waiting for that id,
 * or else queues them for the dispatcher. Unqueued calls write from their own thread, so both
 * kinds of write share a lock. Stopping sets a flag, wakes the waiting threads and closes the
 * channels the dispatcher still holds.
 */
#include "ferrowick/pkg/jsonrpc/client.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>
#include <re2/re2.h>

#include "ferrowick/pkg/jsonrpc/decoder.h"
#include "support/log.h"

namespace ferrowick::jsonrpc {

using support::Duration;
using support::Error;
using support::Result;
using Clock = std::chrono::steady_clock;
namespace json = support::json;

namespace {

// Bounds three things alike: the tokens for concurrent queued calls, the request queue and the
// response queue.
constexpr size_t kMaxInFlight = 1024;
// The reader takes at most one value from the stream per tick, which comes to about 100 responses
// a second.
constexpr auto kReadCycle = std::chrono::milliseconds(10);
constexpr auto kHandOverLimit = std::chrono::seconds(3);

// Renders a value for log and error text, with strings unquoted at every depth, so it cannot be
// parsed back. For example, {"a":[1,"x"]} becomes map[a:[1 x]].
std::string formatJSON(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return "<nil>";
    case Json::value_t::string: return j.get<std::string>();
    case Json::value_t::array: {
      std::string s = "[";
      for (size_t i = 0; i < j.size(); i++) {
        if (i) s += ' ';
        s += formatJSON(j[i]);
      }
      return s + "]";
    }
    case Json::value_t::object: {
      std::string s = "map[";
      bool first = true;
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!first) s += ' ';
        first = false;
        s += it.key() + ":" + formatJSON(it.value());
      }
      return s + "]";
    }
    default: return j.dump();
  }
}

Clock::time_point deadlineAfter(Duration timeout) {
  auto now = Clock::now();
  // Adding a huge time-out to the current time would overflow, so it is capped at the latest time
  // the clock can express, which in effect waits without end.
  if (timeout > std::chrono::duration_cast<Duration>(Clock::time_point::max() - now)) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(timeout);
}

// An integral JSON number within [lo, hi].
std::optional<int64_t> integerIn(const Json& j, int64_t lo, int64_t hi) {
  // The unsigned case comes first because a value above INT64_MAX would turn negative when read as
  // signed. It does not test lo, which is enough because the callers pass 0 or a negative lower
  // bound; hi must not be negative.
  if (j.is_number_unsigned()) {
    uint64_t u = j.get<uint64_t>();
    if (u > static_cast<uint64_t>(hi)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  // A number written as 1.0 is stored as floating point and is refused, although its value is
  // whole.
  if (!j.is_number_integer()) return std::nullopt;
  int64_t s = j.get<int64_t>();
  if (s < lo || s > hi) return std::nullopt;
  return s;
}

// The result bytes of a response: its result as compact JSON and a newline.
std::string resultBytes(const Response& r) {
  // DecodeResponse leaves the result empty both when it is absent and when it is null, so the two
  // give the same bytes.
  if (!r.Result) return "null\n";
  return json::Marshal(*r.Result) + "\n";
}

// Writes all of data unless the stream fails or wakeFd turns readable. Never raises SIGPIPE.
Error writeAll(int fd, int wakeFd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    // MSG_DONTWAIT keeps this call from blocking even on a blocking socket, so that any waiting
    // happens in the poll below, where wakeFd can end it.
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    // send works on sockets only; for any other kind of descriptor the same bytes go through
    // write.
    if (errno == ENOTSOCK) {
      n = ::write(fd, data.data() + off, data.size() - off);
      if (n >= 0) {
        off += static_cast<size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) return support::ErrnoError("write", errno);
    // Without a wakeFd only the stream is polled. An error or hang-up on the stream is not
    // examined here: the loop goes round and send reports it.
    pollfd fds[2] = {{fd, POLLOUT, 0}, {wakeFd, POLLIN, 0}};
    if (::poll(fds, wakeFd >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) return support::ErrnoError("write", errno);
    if (wakeFd >= 0 && (fds[1].revents & POLLIN)) return Error::New("write: use of closed network connection");
  }
  return Error();
}

// The answer channel of one caller. It holds one response, so the dispatcher's offer is never
// lost while the caller has queued its request but not yet begun to wait.
struct AnswerChannel {
  // Guards the fields below. The dispatcher or reader that answers and the caller that gives up
  // both decide under it, so an answer is either received or known to be late.
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<Response> resp;
  // Set without a resp when the client shuts down before the answer came; the caller turns that
  // into its nil response error.
  bool closed = false;
  bool abandoned = false;  // the caller stopped waiting
  bool ctxDone = false;
};

struct MessageWrapper {
  std::string method;
  Params params;
  // Shared, because the caller may time out and return while the dispatcher still holds the
  // channel.
  std::shared_ptr<AnswerChannel> responseChan;
};

}  // namespace

Params Params::Of(OrderedJson value, std::string text) {
  Params p;
  // Has to be read before value is moved away on the next line. A JSON null counts as no
  // parameters.
  p.present = !value.is_null();
  p.value = std::move(value);
  p.text = std::move(text);
  return p;
}

Params Params::Normalized() const {
  // An empty object is sent as null, whereas an empty array stays as it is.
  if (!present || (value.is_object() && value.empty())) return Params::Null();
  return *this;
}

std::shared_ptr<Message> NewMessage(uint32_t id, std::string method, struct Params params) {
  auto m = std::make_shared<Message>();
  m->ID = id;
  m->Version = "2.0";
  m->Method = std::move(method);
  m->Params = std::move(params);
  return m;
}

std::string EncodeMessage(const Message& m) {
  OrderedJson o = OrderedJson::object();
  o["id"] = m.ID;
  o["jsonrpc"] = m.Version;
  o["method"] = m.Method;
  o["params"] = m.Params.present ? m.Params.value : OrderedJson(nullptr);
  return json::MarshalIndent(o) + "\n";
}

// For example, code -19 with the message "No such device" gives {"code": -19,"message": "No such
// device"}. The transport check below searches this text, so its wording matters beyond the logs.
std::string ResponseError::Error() const { return fmt::format("{{\"code\": {},\"message\": \"{}\"}}", Code, Message); }

support::Error ResponseError::AsError() const { return support::Error::WithPayload(Error(), *this); }

// Absent and null fields keep their defaults, and unknown keys are ignored. A field of the wrong
// type fails the whole response with an error that names the field.
Result<Response> DecodeResponse(const Json& v) {
  Response r;
  if (v.is_null()) return r;
  if (!v.is_object()) return support::Error::New("json: cannot unmarshal " + std::string(v.type_name()) + " into value of type Response");
  auto bad = [](const char* key, const Json& j) {
    return support::Error::New(fmt::format("json: cannot unmarshal {} into field Response.{}", j.type_name(), key));
  };
  if (auto it = v.find("id"); it != v.end() && !it->is_null()) {
    // Ids must fit 32 unsigned bits, 0 to 4294967295. A string such as "5" is refused, not
    // converted.
    auto id = integerIn(*it, 0, UINT32_MAX);
    if (!id) return bad("id", *it);
    r.ID = static_cast<uint32_t>(*id);
  }
  if (auto it = v.find("jsonrpc"); it != v.end() && !it->is_null()) {
    if (!it->is_string()) return bad("jsonrpc", *it);
    r.Version = it->get<std::string>();
  }
  if (auto it = v.find("result"); it != v.end() && !it->is_null()) r.Result = *it;
  if (auto it = v.find("error"); it != v.end() && !it->is_null()) {
    if (!it->is_object()) return bad("error", *it);
    auto e = std::make_shared<ResponseError>();
    if (auto c = it->find("code"); c != it->end() && !c->is_null()) {
      auto code = integerIn(*c, INT32_MIN, INT32_MAX);
      if (!code) return bad("error.code", *c);
      e->Code = static_cast<int32_t>(*code);
    }
    if (auto m = it->find("message"); m != it->end() && !m->is_null()) {
      if (!m->is_string()) return bad("error.message", *m);
      e->Message = m->get<std::string>();
    }
    // Set for any error that is not null, even an empty object, so such a response counts as
    // failed.
    r.ErrorInfo = e;
  }
  return r;
}

// A plain success reads &{ID:7 Version:2.0 Result:true ErrorInfo:<nil>}.
std::string FormatResponse(const Response& r) {
  std::string err = "<nil>";
  if (r.ErrorInfo) err = fmt::format("&{{Code:{} Message:{}}}", r.ErrorInfo->Code, r.ErrorInfo->Message);
  return fmt::format("&{{ID:{} Version:{} Result:{} ErrorInfo:{}}}", r.ID, r.Version,
                     r.Result ? formatJSON(*r.Result) : "<nil>", err);
}

std::string JSONClientError::Error() const {
  return fmt::format("error sending message, id {}, method {}, params {}: {}", ID, Method, Params.text, ErrorDetail.Text());
}

// Passes ErrorDetail on as the cause, so the server's error stays reachable beneath this one.
support::Error JSONClientError::AsError() const { return support::Error::WithPayload(Error(), *this, ErrorDetail); }

// The payload of err's own node: the first match along the chain that its cause does not share.
template <class P>
static const P* ownPayload(const support::Error& err) {
  const P* p = err.As<P>();
  if (!p) return nullptr;
  // If the cause yields the very same object, the payload belongs to a deeper node. An error that
  // merely wraps a JSONClientError therefore gives null here.
  return p == err.Unwrap().As<P>() ? nullptr : p;
}

const JSONClientError* AsJSONClientError(const support::Error& err) { return ownPayload<JSONClientError>(err); }
const ResponseError* AsResponseError(const support::Error& detail) { return ownPayload<ResponseError>(detail); }

bool IsJSONRPCRespErrorTransportTypeAlreadyExists(const support::Error& err) {
  const JSONClientError* j = AsJSONClientError(err);
  if (!j) return false;
  const ResponseError* r = AsResponseError(j->ErrorDetail);
  if (!r) return false;
  // Compiled once on first use. The pattern may match anywhere in the text, and the code is not
  // looked at.
  static const re2::RE2 re("Transport type .* already exists");
  return re2::RE2::PartialMatch(r->Error(), re);
}

bool IsJSONRPCRespErrorNoSuchDevice(const support::Error& err) {
  const JSONClientError* j = AsJSONClientError(err);
  if (!j) return false;
  const ResponseError* r = AsResponseError(j->ErrorDetail);
  return r && r->Code == -19;
}

struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  // The decoder starts without a wake descriptor; NewClient replaces it once the eventfd exists
  // and before the reader thread starts.
  Impl(const Context& c, int fd) : ctx(c), conn(fd), decoder(fd, -1) {}

  Context ctx;
  Context::Subscription ctxSub;
  int conn;
  int wakeFd = -1;
  std::atomic<uint32_t> idCounter{0};

  std::mutex mu;  // guards the fields down to the condition variables
  // Set by the end of the context alone, while stopping is also set by the destructor. Callers
  // waiting for a token or for queue room look at this flag, the threads at stopping.
  bool ctxDone = false;
  bool stopping = false;
  size_t semFree = kMaxInFlight;
  std::deque<MessageWrapper> msgWrapperQueue;
  std::deque<std::shared_ptr<Response>> respReceiverQueue;
  // All of these wait under mu: callers on semCv for a token and on msgRoomCv for queue room, the
  // dispatcher on dispatchCv for work, the reader on respRoomCv for room and on readerCv for its
  // next tick.
  std::condition_variable semCv, msgRoomCv, dispatchCv, respRoomCv, readerCv;

  // Dispatcher only.
  std::unordered_map<uint32_t, std::shared_ptr<AnswerChannel>> responseChans;
  // Method and parameters by id, kept for the log line about an answer that arrives too late.
  std::unordered_map<uint32_t, std::string> responseChanInfoMap;
  std::mt19937 pick{std::random_device{}()};

  // Writes of the dispatcher and of the unqueued call.
  std::mutex writeMu;

  // Unqueued calls waiting for their id.
  std::mutex unqueuedMu;
  std::unordered_map<uint32_t, std::shared_ptr<AnswerChannel>> unqueued;

  StreamDecoder decoder;  // reader only
  std::thread dispatcherThread, readerThread;

  void stop(bool fromCtx) {
    {
      std::lock_guard lock(mu);
      // Comes before the early return, so the end of the context is recorded even when the client
      // is already stopping.
      if (fromCtx) ctxDone = true;
      if (stopping) return;
      stopping = true;
    }
    semCv.notify_all();
    msgRoomCv.notify_all();
    dispatchCv.notify_all();
    respRoomCv.notify_all();
    readerCv.notify_all();
    uint64_t one = 1;
    // The condition variables do not reach a thread that sits in poll; the eventfd does. Nothing
    // here reads it back, so it stays readable for later polls too.
    if (wakeFd >= 0) (void)!::write(wakeFd, &one, sizeof one);
  }

  void dispatcher();
  void handleSend(MessageWrapper& w);
  void handleRecv(const std::shared_ptr<Response>& r);
  void handleShutdown();
  void read();
};

void Client::Impl::dispatcher() {
  std::unique_lock lock(mu);
  for (;;) {
    dispatchCv.wait(lock, [&] { return stopping || !msgWrapperQueue.empty() || !respReceiverQueue.empty(); });
    int ready = (stopping ? 1 : 0) + (msgWrapperQueue.empty() ? 0 : 1) + (respReceiverQueue.empty() ? 0 : 1);
    // Picks evenly among the sources that are ready, so a steady flow in one queue cannot starve
    // the other. With both queues filled and no stop, 0 takes a response and 1 a request, as each
    // filled queue passed over lowers choice by one. While stopping, queued work may still be
    // handled before the shutdown branch is drawn.
    int choice = static_cast<int>(std::uniform_int_distribution<int>(0, ready - 1)(pick));
    if (!respReceiverQueue.empty() && choice-- == 0) {
      auto r = std::move(respReceiverQueue.front());
      respReceiverQueue.pop_front();
      // The lock is dropped while handling, because a write may block and callers need mu to queue
      // requests and return tokens.
      lock.unlock();
      respRoomCv.notify_one();
      handleRecv(r);
      lock.lock();
    } else if (!msgWrapperQueue.empty() && choice-- == 0) {
      MessageWrapper w = std::move(msgWrapperQueue.front());
      msgWrapperQueue.pop_front();
      lock.unlock();
      msgRoomCv.notify_one();
      handleSend(w);
      lock.lock();
    } else {
      lock.unlock();
      handleShutdown();
      return;
    }
  }
}

void Client::Impl::handleSend(MessageWrapper& w) {
  uint32_t id = idCounter.load();
  auto msg = NewMessage(id, w.method, w.params);
  Error err;
  {
    // Keeps this message from being mixed with one that an unqueued call writes at the same
    // moment.
    std::lock_guard lock(writeMu);
    err = writeAll(conn, wakeFd, EncodeMessage(*msg));
  }
  if (err) {
    // Nothing of the encoder survives a failed write, so the next request starts afresh.
    support::log::Std().WithError(err).Error("Failed to encode during handleSend");
    return;
  }
  // The counter moves on after a successful write only, so a failed request leaves its id to the
  // next one.
  idCounter.fetch_add(1);
  // Registering after the write loses no answer: responses are handled on this same thread, so
  // even one that is already queued waits until this method returns.
  responseChans[id] = w.responseChan;
  responseChanInfoMap[id] = fmt::format("method: {}, params: {}", w.method, w.params.text);
}

void Client::Impl::handleRecv(const std::shared_ptr<Response>& r) {
  auto it = responseChans.find(r->ID);
  // Happens, for example, with a second response for an id, since the first one removed the entry.
  if (it == responseChans.end()) {
    support::log::Std().Warning("Cannot find the response channel during handleRecv, will discard response: " +
                                FormatResponse(*r));
    return;
  }
  auto ch = std::move(it->second);
  responseChans.erase(it);
  std::string info = std::move(responseChanInfoMap[r->ID]);
  responseChanInfoMap.erase(r->ID);
  bool taken;
  {
    std::lock_guard lock(ch->mu);
    // Read under the channel's lock, in which the caller also sets abandoned, so a response is
    // never stored after the caller has given up.
    taken = !ch->abandoned;
    if (taken) ch->resp = r;
    ch->closed = true;
  }
  ch->cv.notify_all();
  if (!taken) {
    support::log::Std().Error(fmt::format("The caller is no longer waiting for the response {}, {}",
                                          r->Result ? formatJSON(*r->Result) : "<nil>", info));
  }
}

// Closes the channels of written but unanswered requests without a response, which wakes their
// callers with an error instead of leaving them to their deadline.
void Client::Impl::handleShutdown() {
  for (auto& [id, ch] : responseChans) {
    {
      std::lock_guard lock(ch->mu);
      ch->closed = true;
    }
    ch->cv.notify_all();
  }
  responseChans.clear();
  responseChanInfoMap.clear();
}

void Client::Impl::read() {
  auto start = Clock::now();
  int64_t lastTick = 0;
  for (;;) {
    // A ticker that keeps at most one missed tick, so a slow cycle is followed at once by the next.
    {
      std::unique_lock lock(mu);
      int64_t fired = (Clock::now() - start) / kReadCycle;
      // With lastTick at 3 and 57 ms gone, fired is 5, whose time has passed, so the cycle runs at
      // once; the next one then waits for tick 6 at 60 ms.
      int64_t next = fired > lastTick ? fired : lastTick + 1;
      readerCv.wait_until(lock, start + next * kReadCycle, [&] { return stopping; });
      if (stopping) return;
      lastTick = next;
    }
    // A stray closing bracket is no value: Decode fails on it and skips it like any malformed prefix.
    if (!decoder.PeekNonBlank().ok()) continue;
    auto v = decoder.Decode();
    Result<Response> r = v.ok() ? DecodeResponse(*v) : Result<Response>(v.error());
    if (!r.ok()) {
      {
        std::lock_guard lock(mu);
        if (stopping) return;
      }
      // The decoder has dropped the value (a malformed one up to the next '{'); what follows stays.
      support::log::Std().WithError(r.error()).Error("Failed to decoding response during read");
      continue;
    }
    auto resp = std::make_shared<Response>(std::move(*r));
    {
      std::shared_ptr<AnswerChannel> ch;
      {
        std::lock_guard lock(unqueuedMu);
        // Unqueued calls are looked up first, past the dispatcher. The entry is removed here, so a
        // call that got its answer has nothing to unregister.
        if (auto it = unqueued.find(resp->ID); it != unqueued.end()) {
          ch = std::move(it->second);
          unqueued.erase(it);
        }
      }
      if (ch) {
        {
          std::lock_guard lock(ch->mu);
          ch->resp = resp;
          ch->closed = true;
        }
        ch->cv.notify_all();
        continue;
      }
    }
    std::unique_lock lock(mu);
    // While the response queue is full, no further values are read from the stream. After the
    // limit the response is logged and dropped, and reading goes on.
    bool room = respRoomCv.wait_until(lock, Clock::now() + kHandOverLimit,
                                      [&] { return stopping || respReceiverQueue.size() < kMaxInFlight; });
    if (stopping) return;
    if (room) {
      respReceiverQueue.push_back(std::move(resp));
      lock.unlock();
      dispatchCv.notify_one();
    } else {
      lock.unlock();
      support::log::Std().Error(fmt::format("Response receiver queue is blocked for over {} second when sending response: {}",
                                            support::FormatDuration(kHandOverLimit), FormatResponse(*resp)));
    }
  }
}

std::shared_ptr<Client> NewClient(const Context& ctx, int fd) {
  auto impl = std::make_shared<Client::Impl>(ctx, fd);
  impl->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  impl->decoder = StreamDecoder(fd, impl->wakeFd);
  std::random_device rd;
  // Ids start at a random number from 0 to 9999.
  impl->idCounter = std::uniform_int_distribution<uint32_t>(0, UINT32_MAX)(rd) % 10000;
  // The context callback holds a weak pointer, so a long-lived context does not keep the client's
  // state alive.
  std::weak_ptr<Client::Impl> weak = impl;
  impl->ctxSub = ctx.OnDone([weak] {
    if (auto i = weak.lock()) i->stop(true);
  });
  // Started last, when the descriptors, the decoder and the first id are in place. The threads
  // hold plain pointers, which stay valid because the destructor joins them.
  impl->dispatcherThread = std::thread([i = impl.get()] { i->dispatcher(); });
  impl->readerThread = std::thread([i = impl.get()] { i->read(); });
  return std::make_shared<Client>(impl);
}

Client::~Client() {
  // The order matters: unsubscribe, stop, join both threads, and only then close wakeFd, which
  // they may still be polling. The stream descriptor is not closed here.
  impl_->ctxSub.Reset();
  impl_->stop(false);
  if (impl_->dispatcherThread.joinable()) impl_->dispatcherThread.join();
  if (impl_->readerThread.joinable()) impl_->readerThread.join();
  if (impl_->wakeFd >= 0) ::close(impl_->wakeFd);
}

// Sends through the dispatcher and blocks until the answer, the deadline or the end of the
// context. One deadline covers all the waits, so time spent on a token is missing later. Failures
// come back as a JSONClientError, with id 0 as long as no response is known.
Result<std::string> Client::SendMsgAsyncWithTimeout(const std::string& method, const Params& callerParams, Duration timeout) {
  Impl& c = *impl_;
  const auto deadline = deadlineAfter(timeout);
  const Params params = callerParams.Normalized();
  auto fail = [&](uint32_t id, Error detail) -> Result<std::string> {
    return JSONClientError{id, method, params, std::move(detail)}.AsError();
  };
  auto timeoutErr = [&](const char* stage) {
    return Error::New(fmt::format("timeout {} {} during async message send, method {}, params {}",
                                  support::FormatDuration(timeout), stage, method, params.text));
  };
  auto ctxErr = [&] {
    return Error::New(fmt::format("context done during async message send, method {}, params {}", method, params.text));
  };

  // 1. a token of the semaphore
  {
    std::unique_lock lock(c.mu);
    if (!c.semCv.wait_until(lock, deadline, [&] { return c.ctxDone || c.semFree > 0; })) {
      return fail(0, timeoutErr("getting semaphores"));
    }
    // The wait succeeded without a free token, so the context must have ended. If a token is free,
    // the call goes on even then.
    if (c.semFree == 0) return fail(0, ctxErr());
    c.semFree--;
  }
  struct Token {
    Impl& c;
    // Returns the token on every way out of the call, including the early error returns.
    ~Token() {
      {
        std::lock_guard lock(c.mu);
        c.semFree++;
      }
      c.semCv.notify_one();
    }
  } token{c};

  // 2. the answer channel, woken also when the context ends
  auto ch = std::make_shared<AnswerChannel>();
  Context::Subscription sub = c.ctx.OnDone([ch] {
    {
      std::lock_guard lock(ch->mu);
      ch->ctxDone = true;
    }
    ch->cv.notify_all();
  });

  // 3. queue the request for the dispatcher
  {
    std::unique_lock lock(c.mu);
    // Tokens alone do not guarantee room: a caller that times out gives its token back while its
    // request may still be queued.
    if (!c.msgRoomCv.wait_until(lock, deadline, [&] { return c.ctxDone || c.msgWrapperQueue.size() < kMaxInFlight; })) {
      return fail(0, timeoutErr("queueing message"));
    }
    if (c.msgWrapperQueue.size() >= kMaxInFlight) return fail(0, ctxErr());
    c.msgWrapperQueue.push_back(MessageWrapper{method, params, ch});
  }
  c.dispatchCv.notify_one();

  // 4. the answer
  std::shared_ptr<Response> resp;
  {
    std::unique_lock lock(ch->mu);
    bool got = ch->cv.wait_until(lock, deadline, [&] { return ch->closed || ch->ctxDone; });
    // An answer that has arrived wins over a context that ended at the same time.
    if (!got || (!ch->closed && ch->ctxDone)) {
      // Set while the lock is still held, so the dispatcher sees it and logs the late answer
      // instead of storing it.
      ch->abandoned = true;
      return fail(0, got ? ctxErr() : timeoutErr("waiting for response"));
    }
    resp = ch->resp;
  }
  if (!resp) {
    return fail(0, Error::New(fmt::format("received nil response during async message send, maybe the response channel "
                                          "somehow is closed, method {}, params {}",
                                          method, params.text)));
  }
  if (resp->ErrorInfo) return fail(resp->ID, resp->ErrorInfo->AsError());
  return resultBytes(*resp);
}

Result<std::string> Client::SendCommand(const std::string& method, const Params& params) {
  return SendMsgAsyncWithTimeout(method, params, std::chrono::seconds(60));
}

Result<std::string> Client::SendCommandWithLongTimeout(const std::string& method, const Params& params) {
  return SendMsgAsyncWithTimeout(method, params, std::chrono::hours(24));
}

// Bypasses the token and the queues, writes from the calling thread, and prints both request and
// response to stderr whatever the outcome.
Result<std::string> Client::SendMsgWithTimeout(const std::string& method, const Params& params, Duration timeout) {
  Impl& c = *impl_;
  uint32_t id = c.idCounter.fetch_add(1) + 1;
  auto msg = NewMessage(id, method, params.Normalized());
  Response resp;
  Result<std::string> res = [&]() -> Result<std::string> {
    auto ch = std::make_shared<AnswerChannel>();
    {
      std::lock_guard lock(c.unqueuedMu);
      // Registered before the write, because the reader may see the answer before writeAll
      // returns.
      c.unqueued[id] = ch;
    }
    auto unregister = [&] {
      std::lock_guard lock(c.unqueuedMu);
      c.unqueued.erase(id);
    };
    Error err;
    {
      std::lock_guard lock(c.writeMu);
      err = writeAll(c.conn, c.wakeFd, EncodeMessage(*msg));
    }
    if (err) {
      unregister();
      return err;
    }
    // Polls once a second up to the whole seconds of the time-out plus one, then checks once more.
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    auto deadline = deadlineAfter(seconds + std::chrono::seconds(1));
    std::shared_ptr<Response> got;
    {
      std::unique_lock lock(ch->mu);
      ch->cv.wait_until(lock, deadline, [&] { return ch->closed; });
      got = ch->resp;
    }
    if (!got) {
      // After this a late response finds no entry, goes to the dispatcher and is discarded there
      // with a warning.
      unregister();
      double secs = std::chrono::duration<double>(timeout).count();
      return Error::New(fmt::format("timeout {} second waiting for the response from the SPDK JSON RPC server", secs));
    }
    resp = *got;
    if (resp.ID != id) {
      return Error::New(fmt::format("received response but the id mismatching, message id {}, response id {}", id, resp.ID));
    }
    if (resp.ErrorInfo) return resp.ErrorInfo->AsError();
    return resultBytes(resp);
  }();
  if (!res.ok()) res = JSONClientError{id, method, params, res.error()}.AsError();

  OrderedJson req = OrderedJson::object();
  req["id"] = msg->ID;
  req["jsonrpc"] = msg->Version;
  req["method"] = msg->Method;
  req["params"] = msg->Params.present ? msg->Params.value : OrderedJson(nullptr);
  // After a time-out or a failed write, resp still holds its defaults, and those are what gets
  // printed. The result key is left out when there is none, while error is always written, as null
  // if need be.
  OrderedJson rsp = OrderedJson::object();
  rsp["id"] = resp.ID;
  rsp["jsonrpc"] = resp.Version;
  if (resp.Result) rsp["result"] = *resp.Result;
  rsp["error"] = resp.ErrorInfo ? OrderedJson{{"code", resp.ErrorInfo->Code}, {"message", resp.ErrorInfo->Message}}
                                : OrderedJson(nullptr);
  // A failure to print is logged only and does not change the result of the call.
  if (std::fputs((json::MarshalIndent(req) + "\n").c_str(), stderr) < 0) {
    support::log::Std().WithError(support::ErrnoError("write", errno)).Warning("failed to encode the request message");
  }
  if (std::fputs((json::MarshalIndent(rsp) + "\n").c_str(), stderr) < 0) {
    support::log::Std().WithError(support::ErrnoError("write", errno)).Warning("failed to encode the response message");
  }
  return res;
}

}  // namespace ferrowick::jsonrpc
