// Deployments and DaemonSets of the old groups: fields that apps/v1 no longer has travel in the
// annotations where apps/v1 keeps them.
#include <string>

#include "kubeapi/convert/families.h"
#include "kubeapi/convert/fields.h"

namespace kubeapi::convert {

using nlohmann::json;

namespace {

constexpr const char* kRollbackTo = "deprecated.deployment.rollback.to";
constexpr const char* kTemplateGeneration = "deprecated.daemonset.template.generation";

// Moves an integer at path (below spec) into the annotation as decimal text; without it, the
// annotation goes.
void intToAnnotation(json& obj, const Path& path, const char* key) {
  const json* v = At(obj, path);
  if (v && v->is_number_integer()) SetAnnotation(obj, key, std::to_string(v->get<int64_t>()));
  else DropAnnotations(obj, {key});
  Drop(obj, {path[0], path[1]});
}

// Moves the annotation's decimal text back to an integer at path; text that is no integer stays.
void annotationToInt(json& obj, const Path& path, const char* key) {
  const json* v = At(obj, {"metadata", "annotations", key});
  if (!v || !v->is_string()) return;
  const std::string& text = v->get_ref<const std::string&>();
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) return;
  Put(obj, path, std::stoll(text));
  DropAnnotations(obj, {key});
}

}  // namespace

void DeploymentV1beta1ToV1(json& obj) { intToAnnotation(obj, {"spec", "rollbackTo", "revision"}, kRollbackTo); }
void DeploymentV1ToV1beta1(json& obj) { annotationToInt(obj, {"spec", "rollbackTo", "revision"}, kRollbackTo); }
void DaemonSetExtensionsToV1(json& obj) { intToAnnotation(obj, {"spec", "templateGeneration"}, kTemplateGeneration); }
void DaemonSetV1ToExtensions(json& obj) { annotationToInt(obj, {"spec", "templateGeneration"}, kTemplateGeneration); }

}  // namespace kubeapi::convert
