/*
 * Walks nested maps by member name and reads or writes what it finds there. Get is the shared step
 * behind the path readers: it yields a pointer into the owner's tree, and its callers convert that
 * value or wrap it as another Object without copying the map. The setters can be const because
 * they alter the map referred to, not the Object.
 */
#include "ostrand/pkg/data/data.h"

#include "ostrand/pkg/data/convert/convert.h"

namespace ostrand::data {

Value* Object::Get(Path path) const {
  if (!m_ || path.size() == 0) return nullptr;
  convert::Map* cur = m_;
  Value* v = nullptr;
  for (auto name : path) {
    if (!cur) return nullptr;
    auto it = cur->find(name);
    if (it == cur->end()) return nullptr;
    v = &it->second;
    // A value that is no map leaves cur null, which matters just when another name follows: {"a",
    // "t"} can return a text, while {"a", "t", "deeper"} gives nullptr.
    cur = v->As<convert::Map>();
  }
  return v;
}

Object Object::Map(Path path) const {
  Value* v = Get(path);
  return Object(v ? v->As<convert::Map>() : nullptr);
}

std::vector<Object> Object::Slice(Path path) const {
  std::vector<Object> out;
  Value* v = Get(path);
  if (!v) return out;
  if (List* l = v->As<List>()) {
    for (auto& e : *l) out.emplace_back(e.As<convert::Map>());
  }
  return out;
}

std::vector<Object> Object::Values() const {
  std::vector<Object> out;
  if (!m_) return out;
  for (auto& [k, v] : *m_) out.emplace_back(v.As<convert::Map>());
  return out;
}

std::string Object::String(Path path) const {
  Value* v = Get(path);
  return v ? convert::ToString(*v) : std::string();
}

std::optional<std::vector<std::string>> Object::StringSlice(Path path) const {
  Value* v = Get(path);
  return v ? convert::ToStringSlice(*v) : std::nullopt;
}

bool Object::Bool(Path path) const {
  Value* v = Get(path);
  return v && convert::ToBool(*v);
}

void Object::Set(std::string_view key, Value v) const {
  if (m_) (*m_)[std::string(key)] = std::move(v);
}

void Object::SetNested(Value v, Path path) const {
  if (!m_ || path.size() == 0) return;
  convert::Map* cur = m_;
  auto last = path.end() - 1;
  for (auto it = path.begin(); it != last; ++it) {
    auto found = cur->find(*it);
    if (found == cur->end()) {
      // A new map is empty, so each later step makes its own map too. A walk can thus be blocked
      // only before anything was added, and a blocked call leaves the tree unchanged.
      found = cur->emplace(std::string(*it), Value(convert::Map())).first;
    }
    cur = found->second.As<convert::Map>();
    if (!cur) return;
  }
  (*cur)[std::string(*last)] = std::move(v);
}

}  // namespace ostrand::data
