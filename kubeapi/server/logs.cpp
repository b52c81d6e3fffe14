#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <openssl/x509v3.h>

#include "kubeapi/server/api.h"
#include "kubeapi/server/input.h"
#include "kubeapi/server/status.h"
#include "support/http/framing.h"

namespace kubeapi::server {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using nlohmann::json;

namespace {
constexpr size_t kLogChunk = 64u << 10;
}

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
  std::string target = "/containerLogs/" + PercentEncode(ns) + "/" + PercentEncode(name) + "/" + PercentEncode(container);
  std::string q;
  for (const char* opt : {"previous", "follow", "timestamps", "tailLines", "limitBytes", "sinceSeconds", "sinceTime"}) {
    std::string v = r.Query(opt);
    if (!v.empty()) q += (q.empty() ? "?" : "&") + std::string(opt) + "=" + PercentEncode(v);
  }
  target += q;
  int port = api.options().kubeletPort;
  std::string caFile = api.options().kubeletCAFile;

  auto ioc = std::make_shared<net::io_context>();
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  auto stream = std::make_shared<ssl::stream<tcp::socket>>(*ioc, *tls);
  auto parser = std::make_shared<http::response_parser<http::buffer_body>>();
  auto buffer = std::make_shared<beast::flat_buffer>();
  std::string url = "https://127.0.0.1:" + std::to_string(port) + target;
  try {
    tls->set_options(ssl::context::no_sslv2 | ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    if (!caFile.empty()) {
      tls->load_verify_file(caFile);
      tls->set_verify_mode(ssl::verify_peer);
      // The kubelet's certificate names "localhost" and carries only the client-auth usage.
      SSL_CTX_set_purpose(tls->native_handle(), X509_PURPOSE_ANY);
    }
    stream = std::make_shared<ssl::stream<tcp::socket>>(*ioc, *tls);
    if (!caFile.empty()) {
      X509_VERIFY_PARAM* param = SSL_get0_param(stream->native_handle());
      X509_VERIFY_PARAM_set1_host(param, "localhost", 0);
    }
    SSL_set_tlsext_host_name(stream->native_handle(), "localhost");
    stream->next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    timeval tv{60, 0};
    setsockopt(stream->next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    stream->handshake(ssl::stream_base::client);
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, "localhost:" + std::to_string(port));
    req.set(http::field::user_agent, "kubeapi");
    http::write(*stream, req);
    parser->body_limit(boost::none);
    http::read_header(*stream, *buffer, *parser);
  } catch (const std::exception& e) {
    return InternalError("Get \"" + url + "\": " + e.what());
  }
  // A body framed otherwise than by one Content-Length or exactly "chunked" could be read in more
  // than one way: it is never passed on.
  if (!support::http::ResponseFramingOk(parser->get(), parser->get().version(), parser->chunked()))
    return InternalError("Get \"" + url + "\": the kubelet's answer has a malformed Transfer-Encoding");
  int status = static_cast<int>(parser->get().result_int());
  if (status != 200) {
    std::string body;
    char chunk[4096];
    beast::error_code ec;
    while (!parser->is_done() && body.size() < 65536) {
      parser->get().body().data = chunk;
      parser->get().body().size = sizeof chunk;
      http::read(*stream, *buffer, *parser, ec);
      if (ec && ec != http::error::need_buffer) break;
      body.append(chunk, sizeof chunk - parser->get().body().size);
    }
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
    int code = status == 404 ? 404 : status == 400 ? 400 : 500;
    const char* reason = code == 404 ? "NotFound" : code == 400 ? "BadRequest" : "InternalError";
    return StatusResponse(code, reason, body);
  }
  Response resp;
  resp.contentType = "text/plain";
  resp.stream = [ioc, tls, stream, parser, buffer](StreamWriter& w) {
    std::vector<char> chunk(kLogChunk);
    beast::error_code ec;
    while (!parser->is_done()) {
      parser->get().body().data = chunk.data();
      parser->get().body().size = chunk.size();
      http::read(*stream, *buffer, *parser, ec);
      if (ec && ec != http::error::need_buffer) break;
      size_t n = chunk.size() - parser->get().body().size;
      if (n > 0 && !w.Write(std::string_view(chunk.data(), n))) break;
    }
    beast::error_code ignored;
    stream->next_layer().close(ignored);
  };
  return resp;
}

}  // namespace kubeapi::server
