/*
 * Applies a JSON patch operation by operation, working out before each one how deep the document
 * could become and how much text has been copied so far. The checks come first because an
 * operation's cost is paid once it runs. The document is the function's own copy, so when an
 * operation fails the half-patched state is dropped and the caller sees only the error.
 */
#include "kubeapi/server/patch.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "support/json.h"

namespace kubeapi::server {

using nlohmann::json;
using support::Error;
using support::Result;

namespace {

// About the length of v as compact JSON text, counted without recursion.
std::size_t textSize(const json& v) {
  std::size_t n = 0;
  std::vector<const json*> todo{&v};
  while (!todo.empty()) {
    const json* cur = todo.back();
    todo.pop_back();
    if (cur->is_string()) {
      n += cur->get_ref<const std::string&>().size() + 2;
    } else if (cur->is_object()) {
      n += 2;
      for (auto it = cur->begin(); it != cur->end(); ++it) {
        // The 4 stands for two quotes, a colon and a comma: {"a":"bc"} counts 2 + 5 + 4 = 11,
        // against 10 characters written.
        n += it.key().size() + 4;
        todo.push_back(&it.value());
      }
    } else if (cur->is_array()) {
      n += 2;
      for (const auto& e : *cur) {
        n += 1;
        todo.push_back(&e);
      }
    } else {
      n += 8;
    }
  }
  return n;
}

// The number of reference tokens of a JSON pointer: each begins with "/" ("/" inside a token is
// written "~1").
std::size_t tokens(const std::string& pointer) { return static_cast<std::size_t>(std::count(pointer.begin(), pointer.end(), '/')); }

// A missing or non-text member reads as "", which leaves it to patch_inplace to reject the
// malformed operation.
std::string member(const json& op, const char* key) {
  auto it = op.find(key);
  return it != op.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Result<json> ApplyJSONPatch(json doc, const json& patch, std::size_t maxDepth, std::size_t maxCopyBytes) {
  if (!patch.is_array()) return Error::New("a JSON patch must be an array of operations");
  // An upper bound of the document's depth, raised by every operation that puts a value in.
  std::size_t depth = support::json::Depth(doc);
  std::size_t copied = 0;
  try {
    for (const auto& op : patch) {
      if (!op.is_object()) return Error::New("a JSON patch operation must be an object");
      std::string kind = member(op, "op");
      std::size_t at = tokens(member(op, "path"));
      std::size_t reaches = 0;
      if (kind == "add" || kind == "replace") {
        auto value = op.find("value");
        if (value != op.end()) reaches = at + support::json::Depth(*value);
      } else if (kind == "copy" || kind == "move") {
        // A source that does not exist makes at() throw, which the handler below turns into an
        // error. The reference points into doc and must not be used after patch_inplace.
        const json& value = doc.at(json::json_pointer(member(op, "from")));
        reaches = at + support::json::Depth(value);
        if (kind == "copy") {
          // The sum runs over the whole patch, since copies can feed on each other: doubling a
          // value 20 times makes it about a million times larger.
          copied += textSize(value);
          if (copied > maxCopyBytes)
            return Error::New("the values a JSON patch copies add up to more than " + std::to_string(maxCopyBytes) + " bytes");
        }
      }
      // The bound never falls, even when a remove or replace makes the document shallower, so it
      // may exceed the real depth.
      depth = std::max(depth, reaches);
      if (depth > maxDepth)
        return Error::New("the patched object would nest deeper than " + std::to_string(maxDepth) + " levels");
      doc.patch_inplace(json::array({op}));
    }
  } catch (const json::exception& e) {
    return Error::New(e.what());
  }
  return doc;
}

}  // namespace kubeapi::server
