// The fake kubelet: a minimal kubelet API on 127.0.0.1:10250 whose only real job is to answer
// container-log requests from the bundle: ordinary pods from its logs folder, the node-info pods
// from the node archives. Logs are streamed, never held whole. Path segments must be valid
// Kubernetes names, and a file is served only when it lies inside the bundle after every link is
// resolved. Exec requests succeed without output; pod lists are not served.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/ssl/context.hpp>

#include "quillmere/pkg/simulator/certs/certs.h"
#include "support/context.h"
#include "support/error.h"

namespace quillmere::simulator::kubelet {

inline constexpr char kListenAddress[] = "127.0.0.1";
inline constexpr unsigned short kListenPort = 10250;

// The request's log options that the kubelet reads.
struct LogOptions {
  bool Previous = false;
  bool Follow = false;
  bool Timestamps = false;
  std::string TailLines, LimitBytes, SinceSeconds, SinceTime;
  std::string String(const std::string& container) const;  // the record's text form
};

// A log being read in pieces.
class LogStream {
 public:
  virtual ~LogStream() = default;
  // Up to n bytes; 0 at the end.
  virtual support::Result<std::size_t> Read(char* buf, std::size_t n) = 0;
};

class KubeletSimulator {
 public:
  static support::Result<std::unique_ptr<KubeletSimulator>> New(support::Context ctx, const certs::CertInfo* certs, std::string bundlePath);

  // Serves until ctx is stopped or the listener fails; after a shutdown the error is
  // "http: Server closed".
  support::Error RunFakeKubelet();

  support::Result<std::unique_ptr<LogStream>> getContainerLogs(const std::string& ns, const std::string& pod, const std::string& container,
                                                               const LogOptions& opts) const;

 private:
  KubeletSimulator() = default;
  support::Context ctx_;
  certs::CertInfo certs_;
  std::string bundlePath_;
};

// The log of a container: logs/{ns}/{pod}/{container}.log (or .log.1), or for the node-info
// namespace the first entry named {container}.log of nodes/{pod}.zip.
support::Result<std::unique_ptr<LogStream>> readLogFiles(const std::string& bundlePath, const std::string& ns, const std::string& pod,
                                                         const std::string& container, bool previous);
support::Result<std::unique_ptr<LogStream>> readZipFiles(const std::string& bundlePath, const std::string& pod, const std::string& container);

// The TLS server settings: TLS 1.2 at least, the fixed TLS 1.2 suite order, the CA as client CA.
support::Result<std::shared_ptr<boost::asio::ssl::context>> loadTLSConfig(const std::string& certFile, const std::string& keyFile,
                                                                           const std::string& caFile, bool allowUnauthenticated,
                                                                           bool webhookAuthentication);

// True for a DNS-1123 label (namespaces, containers) or subdomain (pods).
bool IsDNS1123Label(const std::string& s);
bool IsDNS1123Subdomain(const std::string& s);

}  // namespace quillmere::simulator::kubelet
