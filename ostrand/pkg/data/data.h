// The generic map Object: the unstructured form of platform objects, with path accessors. An
// Object refers to a map that someone else owns (it is a reference, so
// changes through it land in the owner's tree); a default Object is an absent map. A path is a
// list of member names walked through nested maps; a member on the way that is missing or not a
// map makes the rest of the walk find nothing.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrand/pkg/data/convert/value.h"

namespace ostrand::data {

using convert::List;
using convert::Value;
using Path = std::initializer_list<std::string_view>;

class Object {
 public:
  Object() = default;
  Object(convert::Map& m) : m_(&m) {}  // NOLINT(implicit): any owned map can be viewed as an Object
  explicit Object(convert::Map* m) : m_(m) {}

  bool IsNil() const { return m_ == nullptr; }
  convert::Map* get() const { return m_; }

  // The map at the path; absent when the value there is no map, and for an empty path.
  Object Map(Path path) const;
  // The list at the path, one Object per element (absent for an element that is no map); empty
  // when the value is no list or the path is empty.
  std::vector<Object> Slice(Path path) const;
  // Every value of the map as an Object (absent for a value that is no map), in key order.
  std::vector<Object> Values() const;
  std::string String(Path path) const;
  std::optional<std::vector<std::string>> StringSlice(Path path) const;
  bool Bool(Path path) const;
  // Sets a member; nothing for an absent map.
  void Set(std::string_view key, Value v) const;
  // Sets the member at the path, making missing maps on the way; stops without setting anything
  // at a member on the way that is no map. Nothing for an absent map or an empty path.
  void SetNested(Value v, Path path) const;

  // The value at the path, or nullptr.
  Value* Get(Path path) const;

 private:
  convert::Map* m_ = nullptr;
};

}  // namespace ostrand::data
