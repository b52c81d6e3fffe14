// CustomResourceDefinition conversion: apiextensions.k8s.io/v1beta1 keeps one schema, subresource
// set and column list for all versions at the top of spec (per-version ones only where versions
// differ), names the columns' path JSONPath, and has a single-version form; v1 keeps them per
// version.
#include "kubeapi/convert/families.h"
#include "kubeapi/convert/fields.h"

namespace kubeapi::convert {

using nlohmann::json;

namespace {

void renameColumnPaths(json& columns, const char* from, const char* to) {
  if (!columns.is_array()) return;
  for (auto& c : columns) Rename(c, from, to);
}

json* specOf(json& obj) { return obj.contains("spec") && obj["spec"].is_object() ? &obj["spec"] : nullptr; }

// The per-version member of v1 and the top-level member of v1beta1 that stand for each other.
struct Shared {
  Path v1;
  const char* v1beta1;
};
const Shared kShared[] = {
    {{"schema"}, "validation"},
    {{"subresources"}, "subresources"},
    {{"additionalPrinterColumns"}, "additionalPrinterColumns"},
};

}  // namespace

void CRDV1beta1ToV1(json& obj) {
  json* spec = specOf(obj);
  if (!spec) return;
  json& s = *spec;
  if (!s.contains("versions") || !s["versions"].is_array() || s["versions"].empty()) {
    if (s.contains("version") && s["version"].is_string())
      s["versions"] = json::array({{{"name", s["version"]}, {"served", true}, {"storage", true}}});
  }
  s.erase("version");
  if (s.contains("versions") && s["versions"].is_array()) {
    for (auto& v : s["versions"]) {
      if (!v.is_object()) continue;
      for (const auto& sh : kShared) {
        if (s.contains(sh.v1beta1) && !v.contains(sh.v1[0])) v[sh.v1[0]] = s[sh.v1beta1];
      }
      if (v.contains("additionalPrinterColumns")) renameColumnPaths(v["additionalPrinterColumns"], "JSONPath", "jsonPath");
    }
  }
  for (const auto& sh : kShared) s.erase(sh.v1beta1);
  if (s.contains("conversion") && s["conversion"].is_object()) {
    json& c = s["conversion"];
    json webhook = json::object();
    if (c.contains("webhookClientConfig")) webhook["clientConfig"] = c["webhookClientConfig"];
    if (c.contains("conversionReviewVersions")) webhook["conversionReviewVersions"] = c["conversionReviewVersions"];
    c.erase("webhookClientConfig");
    c.erase("conversionReviewVersions");
    if (!webhook.empty()) c["webhook"] = webhook;
  }
}

void CRDV1ToV1beta1(json& obj) {
  json* spec = specOf(obj);
  if (!spec) return;
  json& s = *spec;
  if (!s.contains("versions") || !s["versions"].is_array() || s["versions"].empty()) return;
  json& versions = s["versions"];
  if (versions[0].is_object() && versions[0].contains("name")) s["version"] = versions[0]["name"];
  // What every version has alike goes to the top.
  for (const auto& sh : kShared) {
    const json* first = versions[0].is_object() ? At(versions[0], sh.v1) : nullptr;
    bool same = first != nullptr;
    for (const auto& v : versions) same = same && v.is_object() && At(v, sh.v1) && *At(v, sh.v1) == *first;
    if (!same) continue;
    s[sh.v1beta1] = *first;
    for (auto& v : versions) v.erase(sh.v1[0]);
  }
  if (s.contains("additionalPrinterColumns")) renameColumnPaths(s["additionalPrinterColumns"], "jsonPath", "JSONPath");
  for (auto& v : versions) {
    if (v.is_object() && v.contains("additionalPrinterColumns")) renameColumnPaths(v["additionalPrinterColumns"], "jsonPath", "JSONPath");
  }
  if (s.contains("conversion") && s["conversion"].is_object()) {
    json& c = s["conversion"];
    json webhook = c.value("webhook", json::object());
    c.erase("webhook");
    if (webhook.is_object() && webhook.contains("clientConfig")) c["webhookClientConfig"] = webhook["clientConfig"];
    if (webhook.is_object() && webhook.contains("conversionReviewVersions")) c["conversionReviewVersions"] = webhook["conversionReviewVersions"];
  }
}

}  // namespace kubeapi::convert
