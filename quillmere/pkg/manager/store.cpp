/*
 * Keeps bundle objects in a map under a key built from namespace and name. NewLocalStore fills in
 * the single first entry, and both getters go through getSb, which turns a missing key into an
 * error.
 */
#include "quillmere/pkg/manager/store.h"

#include <fmt/format.h>

#include "support/log.h"

namespace quillmere::manager {
namespace {

std::string storeKey(const std::string& ns, const std::string& name) { return fmt::format("{}-{}", ns, name); }

}  // namespace

std::unique_ptr<LocalStore> NewLocalStore(const std::string& ns, const std::string& name) {
  support::log::Std().Debug(fmt::format("Create a local state store. ({}/{})", ns, name));
  auto s = std::make_unique<LocalStore>();
  auto sb = std::make_shared<types::Fieldpack>();
  // The state is set here once; GetState reports whatever the shared object holds at the time of
  // the call.
  sb->Status.State = types::StateGenerating;
  s->sbs[storeKey(ns, name)] = sb;
  return s;
}

// Looks up with find, since indexing the map would insert a null object for an unknown key.
support::Result<std::shared_ptr<types::Fieldpack>> LocalStore::getSb(const std::string& ns, const std::string& name) {
  auto it = sbs.find(storeKey(ns, name));
  if (it == sbs.end()) return support::Error::New(fmt::format("fieldpack {} is not found", name));
  return it->second;
}

// Hands out the stored object itself, not a copy, so a change made by the caller shows up in later
// GetState calls.
support::Result<std::shared_ptr<types::Fieldpack>> LocalStore::GetFieldpack(const std::string& ns, const std::string& name) {
  support::log::Std().Debug(fmt::format("Get fieldpack {}/{}", ns, name));
  return getSb(ns, name);
}

support::Result<types::FieldpackState> LocalStore::GetState(const std::string& ns, const std::string& name) {
  auto sb = getSb(ns, name);
  if (!sb.ok()) return sb.error();
  support::log::Std().Debug(fmt::format("Get fieldpack {}/{} state {}", ns, name, (*sb)->Status.State));
  return (*sb)->Status.State;
}

}  // namespace quillmere::manager
