// The phase "prometheus bundle": the active alerts of the cluster's one Prometheus pod.
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "quillmere/pkg/manager/client/kubernetes.h"
#include "quillmere/pkg/manager/manager.h"
#include "quillmere/pkg/prometheus/prometheus.h"
#include "quillmere/pkg/bundle/bundle.h"
#include "quillmere/pkg/utils/files.h"
#include "support/log.h"

namespace quillmere::manager {
namespace {

constexpr const char* kMonitoringNamespace = "pellow-monitoring-system";
constexpr const char* kPrometheusSelector = "app.kubernetes.io/name=prometheus";

// The error is read after the flush, so a failure to write bytes still held by the stream is
// reported too. The descriptor is closed whether or not the write succeeded.
support::Error writeFile(const std::string& path, const std::string& content, unsigned perm) {
  auto fd = utils::CreateFile(path, perm, O_WRONLY);
  if (!fd.ok()) return fd.error();
  utils::FdOStream out(*fd, path);
  out << content;
  out.flush();
  support::Error err = out.Error();
  close(*fd);
  return err;
}

}  // namespace

// No Prometheus pod is a success that leaves no alerts file, while several pods are an error,
// because nothing here could choose between them.
support::Error FieldpackManager::collectPrometheusBundle() {
  auto& log = support::log::Std();
  auto pods = k8s->GetPodsListByLabels(kMonitoringNamespace, kPrometheusSelector);
  if (!pods.ok()) {
    // A not-found answer counts as a cluster without Prometheus; any other failure of the listing
    // fails the phase.
    if (client::IsNotFound(pods.error())) {
      log.Info("prometheus pods not found");
      return support::Error();
    }
    return support::Error::Wrap("failed to get prometheus pods", pods.error());
  }
  // One branch is a fresh array, so the conditional yields a temporary, which the const reference
  // keeps alive until the function returns. A missing or non-array "items" reads as an empty list.
  const auto& items = pods->contains("items") && (*pods)["items"].is_array() ? (*pods)["items"] : client::Json::array();
  if (items.empty()) {
    log.Info("prometheus pods not found");
    return support::Error();
  }
  if (items.size() > 1) return support::Error::New(fmt::format("multiple {} prometheus pods found", items.size()));
  // Stays empty when the pod reports no address yet; the address check in NewPrometheus then
  // decides on the empty host.
  std::string ip;
  if (auto st = items[0].find("status"); st != items[0].end() && st->is_object()) {
    if (auto p = st->find("podIP"); p != st->end() && p->is_string()) ip = p->get<std::string>();
  }
  auto prom = prometheus::NewPrometheus(ip);
  if (!prom.ok()) {
    log.Debug(fmt::format("host: {}, port: {}", ip, prometheus::kPrometheusPort));
    return support::Error::Wrap("failed to new prometheus", prom.error());
  }
  auto alerts = prom->GetAlerts(context);
  if (!alerts.ok()) return support::Error::Wrap("failed to get prometheus alert", alerts.error());
  std::string path = fmt::format("{}/{}", getWorkingDir(), bundle::kPrometheusAlertsFile);
  if (auto err = writeFile(path, prometheus::AlertsJSON(*alerts), bundle::kAlertsFileMode)) {
    return support::Error::Wrap("failed to write prometheus alert", err);
  }
  return support::Error();
}

}  // namespace quillmere::manager
