// The loader's client of the simulator's API server: HTTPS with the admin client certificate over
// one kept-alive connection, one request in flight, a token-bucket rate limit (QPS and burst from
// the command line), requests whose failures carry the Status answer's reason, and the REST
// mapping of a kind read from API discovery.
#pragma once

#include <memory>
#include <string>

#include "ostrand/pkg/data/convert/value.h"
#include "quillmere/pkg/simulator/apiserver/apiserver.h"
#include "support/error.h"
#include "support/context.h"
#include "support/kube/kube.h"

namespace quillmere::simulator::objects {

// The Status object of a refused request, found on its error with As<StatusError>().
using support::kube::ReasonOf;
using support::kube::StatusError;

class Client {
 public:
  static support::Result<std::shared_ptr<Client>> New(const apiserver::ClientConfig& cfg);
  ~Client();

  // One request with a JSON body (none when empty); the parsed answer, or an error that carries
  // a StatusError for an answer outside 2xx.
  support::Result<ostrand::data::convert::Value> Do(support::Context ctx, const std::string& method, const std::string& path,
                                                    const std::string& body = "");

 private:
  Client() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Where a kind is served.
struct RESTMapping {
  std::string Group, Version, Resource;
  bool Namespaced = false;
  // "group/version, Resource=resource"
  std::string ResourceString() const { return Group + "/" + Version + ", Resource=" + Resource; }
  // The collection path, below the namespace when namespaced and ns is given.
  std::string Path(const std::string& ns) const;
};

// Reads the discovery document of group/version and finds the resource of kind.
support::Result<RESTMapping> DiscoverMapping(Client& c, support::Context ctx, const std::string& group, const std::string& version,
                                             const std::string& kind);

}  // namespace quillmere::simulator::objects
