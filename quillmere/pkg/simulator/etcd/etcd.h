// The simulator's etcd: Debian's etcd server run beside the simulator as a child process, with
// client and peer TLS that require client certificates signed by the simulator's CA. The child
// lives in its own process group and gets SIGKILL when the simulator dies, so it never outlives it.
#pragma once

#include <future>
#include <string>
#include <vector>

#include "quillmere/pkg/simulator/certs/certs.h"
#include "support/context.h"
#include "support/error.h"

namespace quillmere::simulator::etcd {

// Client side TLS settings towards etcd.
struct TLSConfig {
  std::string CertFile;
  std::string KeyFile;
  std::string CAFile;
  std::string ServerName;
};

struct EtcdConfig {
  std::vector<std::string> Endpoints;
  TLSConfig TLS;
  // Ready once the etcd process has ended and been reaped (after the context was stopped).
  std::shared_future<void> Done;
};

// Starts etcd with its data below home/embedded and returns once it serves clients. etcd runs
// until ctx is stopped (then it gets SIGTERM, and SIGKILL after 10 seconds). certs may be null,
// which gives plain http on both URLs.
support::Result<EtcdConfig> RunEmbeddedEtcd(support::Context ctx, const std::string& home,
                                            const certs::CertInfo* certs);

}  // namespace quillmere::simulator::etcd
