/*
 * Supplies what a Kubernetes API client needs around its HTTP calls: reading refusals, pacing
 * requests, and finding address and credentials. Refusals are parsed into a StatusError, which the
 * predicates later look up inside an Error. The in-cluster configuration records only the path of
 * the token, so that TokenFile can pick up a rotated one. The rate limiter and the token reader
 * guard their state with a mutex.
 */
#include "support/kube/kube.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <fmt/format.h>

#include "support/file.h"
#include "support/json.h"

namespace support::kube {

// The reason outranks the code: a 404 that carries another reason does not count as not found.
bool IsNotFound(const Error& err) {
  const StatusError* s = err.As<StatusError>();
  return s && (s->Reason == "NotFound" || (s->Reason.empty() && s->Code == 404));
}

bool IsForbidden(const Error& err) {
  const StatusError* s = err.As<StatusError>();
  return s && (s->Reason == "Forbidden" || (s->Reason.empty() && s->Code == 403));
}

std::string ReasonOf(const Error& err) {
  const StatusError* s = err.As<StatusError>();
  return s ? s->Reason : std::string();
}

std::optional<StatusError> ParseStatus(std::string_view body, long status, size_t maxDepth) {
  auto j = json::Parse(body, maxDepth);
  if (!j.ok() || !j->is_object()) return std::nullopt;
  auto kind = j->find("kind");
  if (kind == j->end() || !kind->is_string() || kind->get<std::string>() != "Status") return std::nullopt;
  StatusError s;
  s.Code = static_cast<int>(status);
  // Replaces the HTTP status only when the object holds an integer. With "code":"409" as a string,
  // the status passed in stays.
  if (auto c = j->find("code"); c != j->end() && c->is_number_integer()) s.Code = c->get<int>();
  if (auto r = j->find("reason"); r != j->end() && r->is_string()) s.Reason = r->get<std::string>();
  if (auto m = j->find("message"); m != j->end() && m->is_string()) s.Message = m->get<std::string>();
  return s;
}

// Starts full, so the first burst goes through without waiting. burst is raised to at least 1,
// since a smaller cap would keep the balance from ever reaching a whole token.
TokenBucket::TokenBucket(double qps, int burst)
    : qps_(qps), burst_(std::max(burst, 1)), tokens_(burst_), last_(std::chrono::steady_clock::now()) {}

Error TokenBucket::Wait(const Context& ctx) {
  // Without a limit there is no waiting, but an ended context is still reported.
  if (qps_ <= 0) return ctx.Err();
  std::chrono::nanoseconds wait{0};
  {
    std::lock_guard lock(mu_);
    auto now = std::chrono::steady_clock::now();
    // Refills for the time passed, capped at burst: at 5 per second and a burst of 10, an empty
    // bucket is full after 2 seconds.
    tokens_ = std::min(burst_, tokens_ + std::chrono::duration<double>(now - last_).count() * qps_);
    last_ = now;
    tokens_ -= 1;
    // A debt of 1 token at 5 per second means 0.2 s, and the next caller, at -2, waits 0.4 s. The
    // wait itself happens after the lock is released, so others can queue meanwhile.
    if (tokens_ < 0) wait = std::chrono::nanoseconds(static_cast<int64_t>(-tokens_ / qps_ * 1e9));
  }
  if (ctx.Done()) return ctx.Err();
  if (wait.count() > 0 && ctx.WaitFor(wait)) return ctx.Err();
  return Error();
}

Result<std::string> ReadSmallFile(const std::string& path, size_t maxBytes) { return ReadRegularFile(path, maxBytes); }

std::string TokenFile::Token() {
  std::lock_guard lock(mu_);
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0) return token_;
  // size_ starts at -1, which no file has, so the first call always reads.
  if (st.st_mtim.tv_sec == mtime_.tv_sec && st.st_mtim.tv_nsec == mtime_.tv_nsec && st.st_size == size_) return token_;
  auto t = ReadSmallFile(path_);
  if (!t.ok()) return token_;
  std::string tok = std::move(*t);
  while (!tok.empty() && std::isspace(static_cast<unsigned char>(tok.back()))) tok.pop_back();
  token_ = std::move(tok);
  // These come from the stat made before the read. If the file changes in between, the next call
  // sees a different time or size and reads again.
  mtime_ = st.st_mtim;
  size_ = st.st_size;
  return token_;
}

Result<Config> InClusterConfig(std::string_view saDir) {
  const char* host = std::getenv("KUBERNETES_SERVICE_HOST");
  const char* port = std::getenv("KUBERNETES_SERVICE_PORT");
  if (!host || !*host || !port || !*port) {
    return Error::New(
        "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must be defined");
  }
  Config c;
  std::string h = host;
  // A colon in the host means an IPv6 address, which needs brackets before a port can follow.
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  c.Host = "https://" + h + ":" + port;
  c.BearerTokenFile = std::string(saDir) + "/token";
  // Read only to fail early when the token is missing; the content is dropped.
  if (auto token = ReadSmallFile(c.BearerTokenFile); !token.ok()) return token.error();
  c.CAFile = std::string(saDir) + "/ca.crt";
  return c;
}

httpclient::Options ClientOptions(const Config& c) {
  httpclient::Options o;
  // PEM text takes precedence: the file is passed on only when CAData is empty.
  o.tls.caFile = c.CAData.empty() ? c.CAFile : "";
  o.tls.caPEM = c.CAData;
  o.tls.certPEM = c.CertData;
  o.tls.keyPEM = c.KeyData;
  o.tls.insecureSkipVerify = c.Insecure;
  o.timeout = c.Timeout;
  return o;
}

}  // namespace support::kube
