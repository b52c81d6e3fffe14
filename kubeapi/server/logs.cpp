#include <chrono>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <openssl/x509v3.h>

#include "kubeapi/server/api.h"
#include "kubeapi/server/input.h"
#include "kubeapi/server/status.h"
#include "support/http/framing.h"
#include "support/tls/tls.h"
#include "support/url.h"

// GCC 12 takes the sized delete of Asio's coroutine frames for a mismatch with their allocation
// when a coroutine's frame allocation is inlined; it is not one.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kubeapi::server {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using nlohmann::json;

namespace {

constexpr size_t kLogChunk = 64u << 10;
// The kubelet must connect, answer and go on sending within this long.
constexpr auto kKubeletTimeout = std::chrono::seconds(60);

std::string opError(const boost::system::error_code& ec, const char* op) {
  return boost::system::system_error(ec, op).what();
}

// Reads the log from the kubelet and passes it on as it comes, on the event loop: a slow client
// or a quiet container holds no worker thread.
net::awaitable<void> logStream(Stream& s, int port, std::string caFile, std::string target) {
  std::string url = "https://127.0.0.1:" + std::to_string(port) + target;
  // Named, not temporaries: GCC 12 may destroy a temporary of a co_await expression twice.
  auto fail = [&](const std::string& why) {
    Response r = InternalError("Get \"" + url + "\": " + why);
    return s.Reply(std::move(r));
  };
  ssl::context tls(ssl::context::tls_client);
  support::tls::ClientOptions to;
  to.protocol.minVersion = TLS1_2_VERSION;
  to.caFile = caFile;
  to.verifyPeer = !caFile.empty();
  if (support::Error err = support::tls::ConfigureClient(tls.native_handle(), to)) {
    std::string why = err.Text();
    co_await fail(why);
    co_return;
  }
  // The kubelet's certificate names "localhost" and carries only the client-auth usage.
  if (!caFile.empty()) SSL_CTX_set_purpose(tls.native_handle(), X509_PURPOSE_ANY);
  beast::ssl_stream<beast::tcp_stream> stream(co_await net::this_coro::executor, tls);
  if (!caFile.empty()) X509_VERIFY_PARAM_set1_host(SSL_get0_param(stream.native_handle()), "localhost", 0);
  SSL_set_tlsext_host_name(stream.native_handle(), "localhost");
  auto& tcp = beast::get_lowest_layer(stream);
  beast::error_code ec;
  auto use = net::redirect_error(net::use_awaitable, ec);
  tcp.expires_after(kKubeletTimeout);
  co_await tcp.async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), use);
  if (ec) {
    std::string why = opError(ec, "connect");
    co_await fail(why);
    co_return;
  }
  co_await stream.async_handshake(ssl::stream_base::client, use);
  if (ec) {
    std::string why = opError(ec, "handshake");
    co_await fail(why);
    co_return;
  }
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "localhost:" + std::to_string(port));
  req.set(http::field::user_agent, "kubeapi");
  co_await http::async_write(stream, req, use);
  if (ec) {
    std::string why = opError(ec, "write");
    co_await fail(why);
    co_return;
  }
  http::response_parser<http::buffer_body> parser;
  parser.body_limit(boost::none);
  beast::flat_buffer buffer;
  co_await http::async_read_header(stream, buffer, parser, use);
  if (ec) {
    std::string why = opError(ec, "read");
    co_await fail(why);
    co_return;
  }
  // A body framed otherwise than by one Content-Length or exactly "chunked" could be read in more
  // than one way: it is never passed on.
  if (!support::http::ResponseFramingOk(parser.get(), parser.get().version(), parser.chunked())) {
    std::string why = "the kubelet's answer has a malformed Transfer-Encoding";
    co_await fail(why);
    co_return;
  }
  std::vector<char> chunk(kLogChunk);
  // Reads the next piece of the body into chunk; its size, 0 at the end or on an error.
  auto readSome = [&](size_t max) -> net::awaitable<size_t> {
    parser.get().body().data = chunk.data();
    parser.get().body().size = max;
    tcp.expires_after(kKubeletTimeout);
    co_await http::async_read(stream, buffer, parser, use);
    if (ec == http::error::need_buffer) ec = {};
    co_return max - parser.get().body().size;
  };
  int status = static_cast<int>(parser.get().result_int());
  if (status != 200) {
    std::string body;
    while (!parser.is_done() && body.size() < 65536) {
      size_t n = co_await readSome(4096);
      body.append(chunk.data(), n);
      if (ec) break;
    }
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
    int code = status == 404 ? 404 : status == 400 ? 400 : 500;
    const char* reason = code == 404 ? "NotFound" : code == 400 ? "BadRequest" : "InternalError";
    Response r = StatusResponse(code, reason, body);
    co_await s.Reply(std::move(r));
    co_return;
  }
  if (!co_await s.Begin()) co_return;
  while (!parser.is_done()) {
    size_t n = co_await readSome(chunk.size());
    std::string_view piece(chunk.data(), n);
    if (n > 0 && !co_await s.Write(piece)) break;
    if (ec) break;
  }
  tcp.close();
}

}  // namespace

// Pod logs always come from the kubelet on this host's loopback: the address a Node object
// records is bundle content and never chooses where the server connects.
Response PodLog(API& api, const Request& r, const json& pod) {
  std::string ns = pod["metadata"].value("namespace", "");
  std::string name = pod["metadata"].value("name", "");
  std::vector<std::string> containers;
  for (const char* list : {"containers", "initContainers", "ephemeralContainers"}) {
    const json& cs = pod.value("spec", json::object()).value(list, json::array());
    if (!cs.is_array()) continue;
    for (const auto& c : cs) {
      if (c.is_object() && c.value("name", json()).is_string()) containers.push_back(c["name"].get<std::string>());
    }
  }
  std::string container = r.Query("container");
  if (container.empty()) {
    size_t regular = pod.value("spec", json::object()).value("containers", json::array()).size();
    if (regular != 1) {
      std::string names;
      for (const auto& c : containers) names += (names.empty() ? "" : " ") + c;
      return BadRequest("a container name must be specified for pod " + name + ", choose one of: [" + names + "]");
    }
    container = containers.front();
  } else if (std::find(containers.begin(), containers.end(), container) == containers.end()) {
    return BadRequest("container " + container + " is not valid for pod " + name);
  }
  for (const char* opt : {"tailLines", "limitBytes", "sinceSeconds"}) {
    if (auto n = QueryCount(r, opt, 0); !n.ok()) return BadRequest(n.error().Text());
  }
  std::string target = "/containerLogs/" + support::PercentEncode(ns) + "/" + support::PercentEncode(name) + "/" + support::PercentEncode(container);
  std::string q;
  for (const char* opt : {"previous", "follow", "timestamps", "tailLines", "limitBytes", "sinceSeconds", "sinceTime"}) {
    std::string v = r.Query(opt);
    if (!v.empty()) q += (q.empty() ? "?" : "&") + std::string(opt) + "=" + support::PercentEncode(v);
  }
  target += q;
  int port = api.options().kubeletPort;
  std::string caFile = api.options().kubeletCAFile;
  Response resp;
  resp.contentType = "text/plain";
  resp.stream = [port, caFile, target](Stream& s) { return logStream(s, port, caFile, target); };
  return resp;
}

}  // namespace kubeapi::server
