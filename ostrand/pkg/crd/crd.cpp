/*
 * Turns a small description into a CustomResourceDefinition manifest. The v1 path fills in missing
 * names from the record type, picks a schema, builds the typed record, encodes it to a generic map
 * and patches what the encoding loses. The v1beta1 path starts from that v1 result and reshapes
 * the map, moving what the versions have in common to the top of the spec. Failures come back as
 * error results, and an override skips the building but still goes through the v1beta1 reshaping.
 */
#include "ostrand/pkg/crd/crd.h"

#include <algorithm>

#include "ostrand/pkg/data/convert/convert.h"
#include "ostrand/pkg/data/data.h"
#include "ostrand/pkg/name/name.h"
#include "ostrand/pkg/schemas/openapi/openapi.h"

namespace ostrand::crd {

namespace convert = data::convert;
using convert::List;
using convert::Map;
using convert::Value;

namespace {

std::string lower(std::string s) {
  // Changes ASCII letters only and does not depend on the locale; other bytes pass through as they
  // are.
  std::transform(s.begin(), s.end(), s.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
  return s;
}

// The last element of a folder path, and the path without it.
std::pair<std::string, std::string> splitLast(const std::string& path) {
  auto slash = path.rfind('/');
  // Without a slash the whole path is the last element and the parent is empty.
  if (slash == std::string::npos) return {"", path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

support::Error conversionError(const std::string& why) {
  return support::Error::New("unable to convert unstructured object to apiextensions.k8s.io/v1, "
                             "Kind=CustomResourceDefinition: " + why);
}

}  // namespace

const data::convert::Type& getType(const data::convert::Type& t) {
  // Removes one pointer level only.
  return t.kind == convert::Kind::Pointer ? t.elem() : t;
}

support::Result<unstructured::ObjectPtr> CRD::ToCustomResourceDefinition() const {
  if (Override) return Override;

  // A copy, because the method is const and the derived parts must not show in the description.
  auto gvk = GVK;
  if (SchemaObject) {
    const auto& t = getType(*SchemaObject);
    // The package path is read as group/version at its end: "example/apis/tools.example.io/v2"
    // gives version "v2" and then group "tools.example.io". Parts given explicitly in GVK are
    // kept.
    auto [parent, version] = splitLast(t.pkgPath);
    if (gvk.Kind.empty()) gvk.Kind = t.name;
    if (gvk.Version.empty()) gvk.Version = version;
    if (gvk.Group.empty()) gvk.Group = splitLast(parent).second;
  }

  std::string plural = PluralName.empty() ? lower(name::GuessPluralName(gvk.Kind)) : PluralName;
  std::string singular = SingularName.empty() ? lower(gvk.Kind) : SingularName;

  CustomResourceDefinition crd;
  // The API server demands the name to be the plural, a dot and the group, as in
  // "people.example.io".
  crd.ObjectMeta.Name = lower(plural) + "." + gvk.Group;
  crd.ObjectMeta.Labels = Labels;
  crd.ObjectMeta.Annotations = Annotations;
  crd.Spec.Group = gvk.Group;
  crd.Spec.Names.Plural = plural;
  crd.Spec.Names.Singular = singular;
  crd.Spec.Names.Kind = gvk.Kind;
  crd.Spec.Names.ShortNames = ShortNames;
  crd.Spec.Names.Categories = Categories;
  crd.Spec.PreserveUnknownFields = false;

  CustomResourceDefinitionVersion version;
  version.Name = gvk.Version;
  version.Served = true;
  version.Storage = true;
  version.AdditionalPrinterColumns = Columns;

  std::shared_ptr<JSONSchemaProps> schema;
  if (Schema) schema = std::make_shared<JSONSchemaProps>(*Schema);
  // Comes after the explicit Schema so that the generated one replaces it when both are given. An
  // error from the generator ends the build.
  if (SchemaObject) {
    auto generated = schemas::openapi::ToOpenAPIFromStruct(getType(*SchemaObject));
    if (!generated.ok()) return generated.error();
    schema = std::make_shared<JSONSchemaProps>(std::move(*generated));
  }
  // With no schema from either source, accept an object whose spec and status may hold anything.
  // Without the preserve flag the API server would prune the fields it does not know.
  if (!schema) {
    JSONSchemaProps preserve;
    preserve.XPreserveUnknownFields = true;
    schema = std::make_shared<JSONSchemaProps>();
    schema->Type = "object";
    schema->Properties = {{"spec", preserve}, {"status", preserve}};
  }
  version.Schema = CustomResourceValidation{schema};

  // Scale is looked at only when Status is set; Scale alone adds no subresources.
  if (Status) {
    version.Subresources.emplace();
    version.Subresources->Status.emplace();
    if (Scale) {
      version.Subresources->Scale = CustomResourceSubresourceScale{".spec.replicas", ".status.replicas", ".spec.selector"};
    }
  }
  crd.Spec.Versions.push_back(std::move(version));
  crd.Spec.Scope = NonNamespace ? "Cluster" : "Namespaced";

  auto m = convert::EncodeToMap(crd);
  if (!m.ok()) return m.error();
  auto u = std::make_shared<unstructured::Unstructured>(std::move(*m));
  // The typed record's kind and apiVersion were left empty, so they are written on the map.
  u->SetKind("CustomResourceDefinition");
  u->SetAPIVersion("apiextensions.k8s.io/v1");
  // The JSON form leaves a false value out; the API server must see it.
  data::Object(u->Object).SetNested(Value(false), {"spec", "preserveUnknownFields"});
  return unstructured::ObjectPtr(u);
}

support::Result<unstructured::ObjectPtr> CRD::ToCustomResourceDefinitionV1Beta1() const {
  auto obj = ToCustomResourceDefinition();
  if (!obj.ok()) return obj.error();
  // An override may be a typed object, and the reshaping below needs the generic map, so such an
  // override is an error here.
  auto u = std::dynamic_pointer_cast<unstructured::Unstructured>(*obj);
  if (!u) return support::Error::New("could not convert CRD runtime object to *unstructured.Unstructured");

  // v1 to v1beta1 through the internal form: the first version's name becomes spec.version, and
  // the per-version schema, subresources and printer columns move to the top of the spec when
  // every version has the same ones.
  Map m = u->Object;
  auto specIt = m.find("spec");
  // A missing or null spec is not an error: the object then only gets its new kind and apiVersion.
  if (specIt != m.end() && !specIt->second.IsNull()) {
    Map* spec = specIt->second.As<Map>();
    if (!spec) return conversionError("spec is not an object");
    // The v1beta1 form spells the column key JSONPath where v1 has jsonPath. Columns without the
    // old key are left alone.
    auto renameColumns = [](Value& columns) {
      if (List* l = columns.As<List>()) {
        for (auto& c : *l) {
          if (Map* cm = c.As<Map>(); cm && cm->count("jsonPath")) {
            (*cm)["JSONPath"] = std::move((*cm)["jsonPath"]);
            cm->erase("jsonPath");
          }
        }
      }
    };
    auto vit = spec->find("versions");
    if (vit != spec->end() && !vit->second.IsNull()) {
      List* versions = vit->second.As<List>();
      if (!versions) return conversionError("spec.versions is not a list");
      // All entries are checked before any is used, because the code below dereferences As<Map>()
      // without testing it.
      for (auto& v : *versions) {
        if (!v.Is<Map>()) return conversionError("spec.versions holds an entry that is not an object");
      }
      if (!versions->empty()) {
        const Map& first = *versions->front().As<Map>();
        // Copied, not moved: the entry in versions keeps its name too.
        if (auto n = first.find("name"); n != first.end()) (*spec)["version"] = n->second;
        // Pairs of the key within a version and the key at the top of the spec; only the schema
        // changes its name, to validation.
        for (auto names : {std::pair{"subresources", "subresources"}, std::pair{"schema", "validation"},
                           std::pair{"additionalPrinterColumns", "additionalPrinterColumns"}}) {
          const char* from = names.first;
          const char* to = names.second;
          auto get = [&](const Value& v) -> const Value* {
            const Map& vm = *v.As<Map>();
            auto it = vm.find(from);
            return it == vm.end() ? nullptr : &it->second;
          };
          const Value* want = get(versions->front());
          // A key missing from all versions counts as identical, but missing from just some does
          // not. With a schema in v1 and none in v2, the schema stays in its version.
          bool identical = std::all_of(versions->begin(), versions->end(), [&](const Value& v) {
            const Value* got = get(v);
            return (got == nullptr && want == nullptr) || (got && want && *got == *want);
          });
          if (!identical) continue;
          // want points into the first version, so the copy must come before the erase below
          // destroys its target.
          if (want) (*spec)[to] = *want;
          for (auto& v : *versions) v.As<Map>()->erase(from);
        }
        // Columns that differed between versions are still here and need the renamed key as well.
        for (auto& v : *versions) {
          if (auto c = v.As<Map>()->find("additionalPrinterColumns"); c != v.As<Map>()->end()) renameColumns(c->second);
        }
      }
    }
    // Covers the columns just lifted, and those an override already had at the top.
    if (auto c = spec->find("additionalPrinterColumns"); c != spec->end()) renameColumns(c->second);
  }
  auto out = std::make_shared<unstructured::Unstructured>(std::move(m));
  out->SetKind("CustomResourceDefinition");
  out->SetAPIVersion("apiextensions.k8s.io/v1beta1");
  return unstructured::ObjectPtr(out);
}

}  // namespace ostrand::crd
