/*
 * Builds the server from its options and runs it from start to shutdown. New checks the service
 * range, then creates the parts in the order they depend on each other, from the etcd gateway up
 * to the HTTPS server, and links them by plain pointers and callbacks. Start runs Bootstrap before
 * it starts the HTTPS server, so no request meets a registry without its stored CRDs. Shutdown
 * ends the watches, the HTTPS server and the caches in that order.
 */
#include "kubeapi/server/apiserver.h"

#include <arpa/inet.h>

#include "kubeapi/registry/registry.h"
#include "kubeapi/server/api.h"
#include "kubeapi/server/tokens.h"
#include "kubeapi/storage/store.h"

namespace kubeapi::server {

using support::Error;
using support::Result;

Result<std::string> FirstServiceAddress(const std::string& cidr) {
  auto slash = cidr.find('/');
  std::string addr = cidr.substr(0, slash);
  // Stays 32 without a slash, which the check below refuses.
  int bits = 32;
  if (slash != std::string::npos) {
    std::string b = cidr.substr(slash + 1);
    if (b.empty() || b.size() > 2 || b.find_first_not_of("0123456789") != std::string::npos)
      return Error::New("invalid CIDR address: " + cidr);
    bits = std::stoi(b);
  }
  in_addr a{};
  if (inet_pton(AF_INET, addr.c_str(), &a) != 1 || bits > 30 || bits < 8)
    return Error::New("specified --service-cluster-ip-range is invalid: " + cidr);
  uint32_t host = ntohl(a.s_addr);
  uint32_t mask = bits == 0 ? 0 : ~uint32_t(0) << (32 - bits);
  uint32_t first = (host & mask) + 1;
  in_addr out{htonl(first)};
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &out, buf, sizeof buf);
  return std::string(buf);
}

// Members are destroyed in reverse order, so the HTTPS server goes before the API its callbacks
// use, and the API before the store and caches it points to. A new member belongs below what it
// uses.
struct APIServer::Impl {
  Options opts;
  std::unique_ptr<storage::Gateway> gateway;
  std::unique_ptr<storage::Store> store;
  std::unique_ptr<registry::Registry> reg;
  std::unique_ptr<TokenIssuer> tokens;
  std::unique_ptr<storage::Broadcaster> watches;
  std::unique_ptr<storage::CacheSet> caches;
  std::unique_ptr<API> api;
  std::unique_ptr<HTTPSServer> https;
};

Result<std::unique_ptr<APIServer>> APIServer::New(Options opts) {
  if (auto ip = FirstServiceAddress(opts.serviceClusterIPRange); !ip.ok()) return ip.error();
  std::unique_ptr<APIServer> s(new APIServer());
  s->impl_ = std::make_unique<Impl>();
  Impl& i = *s->impl_;
  i.opts = opts;
  i.gateway = std::make_unique<storage::Gateway>(opts.etcd);
  i.store = std::make_unique<storage::Store>(*i.gateway);
  i.reg = std::make_unique<registry::Registry>();
  if (!opts.serviceAccountKeyFile.empty()) {
    auto tokens = TokenIssuer::Load(opts.serviceAccountKeyFile, opts.serviceAccountIssuer);
    if (!tokens.ok()) return tokens.error();
    i.tokens = std::move(*tokens);
  }
  i.watches = std::make_unique<storage::Broadcaster>(
      [gw = i.gateway.get()](const std::string& key, const std::string& end, int64_t from,
                             const std::function<bool(const std::vector<storage::WatchEvent>&, int64_t)>& onEvents,
                             std::function<bool()> stopped) { return gw->Watch(key, end, from, onEvents, std::move(stopped)); });
  i.caches = std::make_unique<storage::CacheSet>(*i.store, *i.watches);
  // Can be set only now, as the caches are themselves built on the store.
  i.store->OnWrite([caches = i.caches.get()](const std::string& key, const std::string& end, int64_t revision) {
    caches->Written(key, end, revision);
  });
  i.api = std::make_unique<API>(opts, *i.reg, *i.store, i.tokens.get(), i.watches.get(), i.caches.get());
  i.https = std::make_unique<HTTPSServer>(
      opts.https, [api = i.api.get()](const Request& r) { return api->Handle(r); },
      [api = i.api.get()](std::string_view token) { return api->AuthenticateToken(token); });
  return s;
}

APIServer::~APIServer() {
  if (impl_) Shutdown();
}

Error APIServer::Start() {
  if (Error err = impl_->api->Bootstrap()) return Error::Wrap("bootstrap", err);
  return impl_->https->Start();
}

void APIServer::Shutdown() {
  // The watches end first, so that their answers close cleanly within the grace of the server.
  impl_->watches->Stop();
  impl_->https->Shutdown();
  // Last, because requests still being finished may read from the caches.
  impl_->caches->Stop();
}

}  // namespace kubeapi::server
