/*
 * Turns JSON values into escaped text and text back into values, for both the sorted and the
 * insertion-ordered type through shared templates. Writing lets the library serialize and then
 * runs an escaping pass over the finished bytes. Reading without a limit leaves the building to
 * the library, while reading with one takes the library's parse events and builds the value
 * itself, so it can stop in the middle. Library exceptions raised while parsing come back as
 * errors.
 */
#include "support/json.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace support::json {
namespace {

template <class J>
std::string dump(const J& v, int indent) {
  // An indent of 1 with a tab gives one tab per level, and -1 gives compact output. Non-ASCII text
  // is left as raw UTF-8, which EscapeHTML relies on to find U+2028 and U+2029.
  return EscapeHTML(v.dump(indent, '\t', false, nlohmann::detail::error_handler_t::replace));
}

template <class J>
Result<J> parse(std::string_view text) {
  try {
    return J::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return Error::New(e.what());
  }
}

// Builds the value from the parser's events, refusing a container that would lie deeper than
// maxDepth. Only the open containers of the current path are held, each pointed to inside its
// parent: a parent grows only after the child on top of it has been closed.
template <class J>
class DepthLimitedBuilder {
 public:
  using Int = typename J::number_integer_t;
  using Uint = typename J::number_unsigned_t;
  using Float = typename J::number_float_t;
  using String = typename J::string_t;
  using Binary = typename J::binary_t;

  // Keeps a reference to root, which must outlive the builder.
  DepthLimitedBuilder(J& root, std::size_t maxDepth) : root_(root), maxDepth_(maxDepth) {}

  // A handler that returns false stops the parser. put returns the address of the stored value,
  // never null, so scalars always let parsing go on.
  bool null() { return put(J(nullptr)) != nullptr; }
  bool boolean(bool v) { return put(J(v)) != nullptr; }
  bool number_integer(Int v) { return put(J(v)) != nullptr; }
  bool number_unsigned(Uint v) { return put(J(v)) != nullptr; }
  bool number_float(Float v, const String&) { return put(J(v)) != nullptr; }
  bool string(String& v) { return put(J(std::move(v))) != nullptr; }
  bool binary(Binary& v) { return put(J::binary(std::move(v))) != nullptr; }
  // The key event comes before its value, so the name waits here until put uses it. Keys of a
  // nested object may overwrite it, because the parent's slot was already made when that object
  // was opened.
  bool key(String& k) {
    key_ = std::move(k);
    return true;
  }
  bool start_object(std::size_t) { return open(J::object()); }
  bool start_array(std::size_t) { return open(J::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  Error error() const {
    // Checked first: refusing a container stops the parser without a parse_error event, so error_
    // is empty in that case.
    if (tooDeep_) return Error::WithPayload("the document nests deeper than " + std::to_string(maxDepth_) + " levels", TooDeep{maxDepth_});
    return Error::New(error_.empty() ? "the document is not valid JSON" : error_);
  }

 private:
  J* put(J v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    J& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    // Finds or creates the member, so for a repeated key the last value wins: {"dup":1,"dup":2}
    // ends with 2.
    J& slot = top[key_];
    slot = std::move(v);
    return &slot;
  }
  bool open(J v) {
    // The test comes before the container is stored. With maxDepth 8 the ninth nested opening
    // finds eight on the stack and is refused; with 0 only scalars pass.
    if (stack_.size() >= maxDepth_) {
      tooDeep_ = true;
      return false;
    }
    stack_.push_back(put(std::move(v)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  J& root_;
  std::size_t maxDepth_;
  std::vector<J*> stack_;
  String key_;
  std::string error_;
  bool tooDeep_ = false;
};

template <class J>
Result<J> parseLimited(std::string_view text, std::size_t maxDepth) {
  J out;
  DepthLimitedBuilder<J> builder(out, maxDepth);
  bool ok = false;
  try {
    // The final true asks for strict parsing, so text after the document, as in "{} x", is an
    // error.
    ok = J::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true);
  } catch (const nlohmann::json::exception& e) {
    return Error::New(e.what());
  }
  if (!ok) return builder.error();
  return out;
}

// Walks with its own list on the heap, so deep values cannot exhaust the call stack. For [[],[[]]]
// the root is taken at 0 and counts 1, its children count 2 and the innermost array 3.
template <class J>
std::size_t depth(const J& v) {
  std::size_t deepest = 0;
  std::vector<std::pair<const J*, std::size_t>> todo{{&v, 0}};
  while (!todo.empty()) {
    auto [cur, d] = todo.back();
    todo.pop_back();
    // Matters for a scalar root, which gives 0; scalar children are never queued.
    if (!cur->is_structured()) continue;
    deepest = std::max(deepest, d + 1);
    for (const auto& child : *cur) {
      if (child.is_structured()) todo.emplace_back(&child, d + 1);
    }
  }
  return deepest;
}

}  // namespace

std::string EscapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      // In UTF-8 the two separators are E2 80 A8 and E2 80 A9, differing in the last byte only.
      // The index skips two bytes here and the loop steps over the third.
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string MarshalIndent(const Json& v) { return dump(v, 1); }
std::string MarshalIndent(const OrderedJson& v) { return dump(v, 1); }
std::string Marshal(const Json& v) { return dump(v, -1); }
std::string Marshal(const OrderedJson& v) { return dump(v, -1); }

Result<Json> Parse(std::string_view text) { return parse<Json>(text); }
Result<OrderedJson> ParseOrdered(std::string_view text) { return parse<OrderedJson>(text); }
Result<Json> Parse(std::string_view text, std::size_t maxDepth) { return parseLimited<Json>(text, maxDepth); }
Result<OrderedJson> ParseOrdered(std::string_view text, std::size_t maxDepth) {
  return parseLimited<OrderedJson>(text, maxDepth);
}
std::size_t Depth(const Json& v) { return depth(v); }
std::size_t Depth(const OrderedJson& v) { return depth(v); }

}  // namespace support::json
