/*
 * Supplies small steps that request handling shares: time stamps, random identifiers, metadata
 * lookups, the CRD status, the validation answer and body checks. UIDs and name suffixes draw on
 * one pool of random bytes per thread, which is the only state kept between calls and needs no
 * lock. Refusals come back as values, either an error Result or a Response filled in for the
 * caller to send.
 */
#include "kubeapi/server/objects.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "kubeapi/server/input.h"
#include "kubeapi/server/status.h"
#include "kubeapi/validation/validation.h"
#include "support/timetext.h"

namespace kubeapi::server {

using nlohmann::json;
using registry::ResourceType;
using support::Error;
using support::Result;

std::string rfc3339(std::time_t t) { return support::FormatTime(t, "%Y-%m-%dT%H:%M:%SZ", true); }

std::string nowRFC3339() { return rfc3339(std::time(nullptr)); }

namespace {

// Random bytes for UIDs and generated names, drawn from OpenSSL a block at a time per thread: a
// call for each UID costs more than the rest of a create's own work.
void randomBytes(unsigned char* out, size_t n) {
  constexpr size_t kBlock = 512;
  thread_local unsigned char block[kBlock];
  thread_local size_t left = 0;
  // A request may straddle two blocks: with 3 bytes left and 16 wanted, the first pass copies 3,
  // the second refills the block and copies 13, leaving 499.
  while (n > 0) {
    if (left == 0) {
      if (RAND_bytes(block, kBlock) != 1) {
        // OpenSSL's generator failing is no reason to refuse a write; the bytes need only be unique.
        std::random_device rd;
        for (auto& c : block) c = static_cast<unsigned char>(rd());
      }
      left = kBlock;
    }
    size_t take = std::min(n, left);
    // Unused bytes sit at the end of the block, so with 496 left reading starts at offset 16.
    // Lowering left by the amount taken keeps any byte from being handed out twice.
    std::memcpy(out, block + (kBlock - left), take);
    left -= take;
    out += take;
    n -= take;
  }
}

}  // namespace

std::string newUID() {
  unsigned char b[16];
  randomBytes(b, sizeof b);
  // The high four bits become the version, so 0xab turns into 0x4b; below, the top two bits of
  // byte 8 become binary 10, the UUID variant, which makes that digit 8, 9, a or b.
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", b[0],
                     b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

// Checks the 8-4-4-4-12 shape alone: upper-case digits and other UUID versions pass too.
bool isUID(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); i++) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

std::string randomSuffix() {
  static const char* alphabet = "bcdfghjklmnpqrstvwxz2456789";
  unsigned char b[5];
  randomBytes(b, sizeof b);
  std::string s;
  // The divisor must equal the alphabet's length. As 256 is 9 * 27 + 13, the first 13 characters
  // turn up slightly more often than the rest.
  for (unsigned char c : b) s += alphabet[c % 27];
  return s;
}

std::string metaString(const json& obj, const char* key) {
  // On a const json, operator[] requires the key to exist, so the contains check must come first.
  if (!obj.is_object() || !obj.contains("metadata") || !obj["metadata"].is_object()) return "";
  const json& v = obj["metadata"].value(key, json());
  return v.is_string() ? v.get<std::string>() : "";
}

void establishCRD(json& crd) {
  json names = crd["spec"].value("names", json::object());
  std::string now = nowRFC3339();
  json stored = json::array();
  if (crd["spec"].contains("versions") && crd["spec"]["versions"].is_array()) {
    for (const auto& v : crd["spec"]["versions"])
      if (v.is_object() && v.value("storage", false)) stored.push_back(v.value("name", ""));
  }
  // A CRD that marks no version as the storage one falls back to the single spec.version, if it
  // has that.
  if (stored.empty() && crd["spec"].contains("version")) stored.push_back(crd["spec"]["version"]);
  crd["status"] = {
      {"acceptedNames", names},
      {"conditions",
       json::array({{{"type", "NamesAccepted"}, {"status", "True"}, {"lastTransitionTime", now}, {"reason", "NoConflicts"},
                     {"message", "no conflicts found"}},
                    {{"type", "Established"}, {"status", "True"}, {"lastTransitionTime", now}, {"reason", "InitialNamesAccepted"},
                     {"message", "the initial names have been accepted"}}})},
      {"storedVersions", stored}};
}

// Returns true when the object is refused; answer is written only then.
bool invalid(const ResourceType& rt, const std::string& name, const json& obj, Response& answer) {
  auto errs = validation::Validate(rt, obj);
  if (errs.empty()) return false;
  answer = JSONResponse(422, validation::InvalidStatus(rt, name, errs));
  return true;
}

bool isProtobuf(const Request& r) { return r.contentType.find("protobuf") != std::string::npos; }

Result<json> parseObject(const std::string& body) {
  auto obj = ParseBody(body);
  if (!obj.ok()) return obj.error();
  if (!obj->is_object()) return Error::New("the body of the request was in an unknown format - accepted media types include: application/json");
  return obj;
}

}  // namespace kubeapi::server
