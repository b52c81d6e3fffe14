// What stands between the network and the request handler: the plain HTTP listener (TCP or a
// Unix socket), the HTTPS listener with the TLS defaults and a serving certificate reloaded from
// its files, and the access-log wrapper that writes one line per request to standard output.
#pragma once

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>

#include "portreeve/options.h"
#include "portreeve/util/http.h"
#include "support/http/server.h"

namespace portreeve {

class Server {
 public:
  std::shared_ptr<util::Handler> Handler;
  const Options* Opts = nullptr;
  std::shared_ptr<support::http::Loop> Loop;        // the event loop every listener shares
  std::shared_ptr<support::http::WorkerPool> Pool;  // where handlers run

  // Starts the listeners and returns when done becomes ready. A listener that cannot be opened
  // ends the process with status 1.
  void ListenAndServe(std::shared_future<void> done);
  // Starts serving plain HTTP.
  std::shared_ptr<support::http::Server> ServeHTTP();
  // Starts serving HTTPS; the certificate source runs until done.
  std::shared_ptr<support::http::Server> ServeHTTPS(std::shared_future<void> done);

 private:
  std::shared_ptr<support::http::Server> newServer(int keepAliveSeconds);
};

// One access-log line (with its line feed) in the format
// "client - user [time] host method upstream "uri" proto "agent" status size seconds".
std::string buildLogLine(const std::string& username, const std::string& upstream, const util::Request& req,
                         std::chrono::system_clock::time_point start, int status, int64_t size,
                         const util::URL& url);

// The response as the access log sees it: status, body size and the two metadata headers,
// which it removes before they reach the client. Offers neither flushing nor connection takeover.
class responseLogger : public util::ResponseWriter {
 public:
  explicit responseLogger(util::ResponseWriter& w) : w_(w) {}
  util::Header& Hdr() override { return w_.Hdr(); }
  void WriteHeader(int code) override;
  support::Result<size_t> Write(std::string_view data) override;
  boost::asio::awaitable<support::Result<size_t>> WriteAsync(std::string_view data) override;
  int Status() const { return status_; }
  int64_t Size() const { return size_; }
  void ExtractSarrowMetadata();
  const std::string& upstream() const { return upstream_; }
  const std::string& authInfo() const { return authInfo_; }

 private:
  void beforeWrite();
  void wrote(const support::Result<size_t>& n);

  util::ResponseWriter& w_;
  int status_ = 0;
  int64_t size_ = 0;
  std::string upstream_;
  std::string authInfo_;
};

class loggingHandler : public util::Handler {
 public:
  loggingHandler(int fd, std::shared_ptr<util::Handler> h, bool enabled)
      : fd_(fd), handler_(std::move(h)), enabled_(enabled) {}
  void ServeHTTP(util::ResponseWriter& w, util::Request& r) override;
  boost::asio::awaitable<bool> ServeAsync(util::ResponseWriter& w, util::Request& r, util::Async& x) override;

 private:
  void log(responseLogger& logger, const util::Request& r, std::chrono::system_clock::time_point start,
           const util::URL& url);

  int fd_;
  std::shared_ptr<util::Handler> handler_;
  bool enabled_;
};

}  // namespace portreeve
