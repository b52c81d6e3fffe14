/*
 * Parses label and field selectors from text and tests JSON objects against them. Label selectors
 * go through a small lexer that reads one requirement at a time; field selectors are first split
 * into terms at unescaped commas, then each term is split at its operator. Both parsers cap the
 * text length and the number of requirements, and report bad input as an Error. Matching ands the
 * requirements together, so a selector without any matches everything. Field matching reads values
 * through FieldValue, using the paths and absent texts a requirement holds at that moment.
 */
#include "kubeapi/selectors/selectors.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace kubeapi::selectors {
namespace {

using support::Error;
using support::Result;
using nlohmann::json;

constexpr size_t kMaxSelector = 16384;
constexpr size_t kMaxRequirements = 256;

// The cast matters: isalnum is undefined for negative values, which a plain char holding a
// non-ASCII byte can have. Keys admit '/' for the prefix, values do not.
bool keyChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == '/'; }
bool valueChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.'; }

// A cursor over text it does not own, so the text must outlive it. The reading methods skip
// leading whitespace first, and a failed take or keyword consumes nothing beyond that whitespace.
class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}
  void skip() {
    while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) i_++;
  }
  bool done() {
    skip();
    return i_ >= s_.size();
  }
  char peek() {
    skip();
    // The null character marks the end of input, and error messages built from peek() then contain
    // it.
    return i_ < s_.size() ? s_[i_] : '\0';
  }
  bool take(std::string_view t) {
    skip();
    if (s_.substr(i_, t.size()) == t) {
      i_ += t.size();
      return true;
    }
    return false;
  }
  // A word of key characters.
  std::string word(bool (*ok)(char)) {
    // The result is empty when no accepted character follows; the caller decides whether that is
    // an error.
    skip();
    size_t start = i_;
    while (i_ < s_.size() && ok(s_[i_])) i_++;
    return std::string(s_.substr(start, i_ - start));
  }
  // The keywords "in" and "notin" must stand alone.
  bool keyword(std::string_view kw) {
    skip();
    if (s_.substr(i_, kw.size()) != kw) return false;
    size_t after = i_ + kw.size();
    // "in(a)" passes because '(' is no key character, while "inside" is not read as "in".
    if (after < s_.size() && keyChar(s_[after])) return false;
    i_ = after;
    return true;
  }
  size_t pos() const { return i_; }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

Error invalidLabel(std::string_view text, std::string_view why) {
  return Error::New("unable to parse requirement: " + std::string(why) + " in selector \"" + std::string(text) + "\"");
}

// Checks the shape only. The characters inside the name need no check, since the lexer's
// word(keyChar) lets no others through.
Error validateKey(const std::string& key) {
  if (key.empty()) return Error::New("key must be non-empty");
  auto slash = key.find('/');
  std::string name = slash == std::string::npos ? key : key.substr(slash + 1);
  // The slash position equals the prefix length, so this demands a prefix of 1 to 253 characters
  // and a single slash: "a/b/c" fails on its second one.
  if (slash != std::string::npos && (slash == 0 || slash > 253 || key.find('/', slash + 1) != std::string::npos))
    return Error::New("invalid label key \"" + key + "\"");
  if (name.empty() || name.size() > 63 || !std::isalnum(static_cast<unsigned char>(name.front())) ||
      !std::isalnum(static_cast<unsigned char>(name.back())))
    return Error::New("invalid label key \"" + key + "\": name part must consist of alphanumeric characters, '-', '_' or '.', and must start and end with an alphanumeric character");
  return Error();
}

bool isInteger(const std::string& v) {
  if (v.empty()) return false;
  char* end = nullptr;
  // strtoll reports overflow only through errno and never clears it, so a stale ERANGE would
  // reject a good number.
  errno = 0;
  std::strtoll(v.c_str(), &end, 10);
  // Parsing must reach the terminator: "7x" stops at 'x' and is refused.
  return *end == '\0' && errno != ERANGE;
}

}  // namespace

Result<LabelSelector> LabelSelector::Parse(std::string_view text) {
  if (text.size() > kMaxSelector) return Error::New("label selector too long");
  LabelSelector sel;
  Lexer lx(text);
  if (lx.done()) return sel;
  while (true) {
    Requirement r;
    if (lx.take("!")) {
      r.key = lx.word(keyChar);
      r.op = Op::DoesNotExist;
      if (Error err = validateKey(r.key)) return invalidLabel(text, err.Text());
    } else {
      r.key = lx.word(keyChar);
      if (Error err = validateKey(r.key)) return invalidLabel(text, err.Text());
      // A bare key is followed by the end or a comma. This is tested before the operators, which
      // would all fail there and give an error.
      if (lx.done() || lx.peek() == ',') {
        r.op = Op::Exists;
      } else if (lx.take("==") || lx.take("=")) {
        // "==" is tried before "="; otherwise "tier==a" would leave "=a" behind and fail as
        // trailing text.
        r.op = Op::Equals;
      } else if (lx.take("!=")) {
        r.op = Op::NotEquals;
      } else if (lx.take(">")) {
        r.op = Op::GreaterThan;
      } else if (lx.take("<")) {
        r.op = Op::LessThan;
      } else if (lx.keyword("notin")) {
        r.op = Op::NotIn;
      } else if (lx.keyword("in")) {
        r.op = Op::In;
      } else {
        return invalidLabel(text, "found '" + std::string(1, lx.peek()) + "', expected: in, notin, =, ==, !=, gt, lt");
      }
      if (r.op == Op::In || r.op == Op::NotIn) {
        if (!lx.take("(")) return invalidLabel(text, "found '" + std::string(1, lx.peek()) + "', expected: '('");
        while (true) {
          // An empty word counts as a value: "(a,)" yields "a" and "", and "()" yields one "", so
          // the list is never empty.
          std::string v = lx.word(valueChar);
          if (v.size() > 63) return invalidLabel(text, "invalid label value: \"" + v + "\"");
          r.values.push_back(v);
          if (lx.take(")")) break;
          if (!lx.take(",")) return invalidLabel(text, "found '" + std::string(1, lx.peek()) + "', expected: ',' or ')'");
        }
      } else if (r.op != Op::Exists) {
        // The value may be empty, so "tier=" matches a label that is present with empty text.
        std::string v = lx.word(valueChar);
        if (v.size() > 63) return invalidLabel(text, "invalid label value: \"" + v + "\"");
        if ((r.op == Op::GreaterThan || r.op == Op::LessThan) && !isInteger(v))
          return invalidLabel(text, "for 'Gt', 'Lt' operators, the value must be an integer");
        r.values.push_back(v);
      }
    }
    sel.reqs_.push_back(std::move(r));
    // Checked after the push, so 256 requirements pass and the 257th fails.
    if (sel.reqs_.size() > kMaxRequirements) return Error::New("label selector has too many requirements");
    if (lx.done()) break;
    // After a comma the loop expects another key, so a trailing comma fails as an empty key.
    if (!lx.take(",")) return invalidLabel(text, "found '" + std::string(1, lx.peek()) + "', expected: ',' or 'end of string'");
  }
  return sel;
}

bool LabelSelector::Matches(const json& labels) const {
  for (const auto& r : reqs_) {
    const json* v = nullptr;
    if (labels.is_object()) {
      auto it = labels.find(r.key);
      // A label whose value is not a string counts as absent.
      if (it != labels.end() && it->is_string()) v = &*it;
    }
    // Absent and empty both give "" here, so the cases below test v as well to tell them apart.
    std::string value = v ? v->get<std::string>() : "";
    auto in = [&] {
      for (const auto& x : r.values) {
        if (x == value) return true;
      }
      return false;
    };
    switch (r.op) {
      case Op::Equals:
      case Op::In:
        if (!v || !in()) return false;
        break;
      case Op::NotEquals:
      case Op::NotIn:
        // A missing label satisfies the negative operators: "missing!=b" matches.
        if (v && in()) return false;
        break;
      case Op::Exists:
        if (!v) return false;
        break;
      case Op::DoesNotExist:
        if (v) return false;
        break;
      case Op::GreaterThan:
      case Op::LessThan: {
        if (!v || !isInteger(value)) return false;
        // Both conversions stay in range, because the label has just passed isInteger and Parse
        // accepted the single operand by the same check.
        long long a = std::atoll(value.c_str()), b = std::atoll(r.values.front().c_str());
        if (r.op == Op::GreaterThan ? !(a > b) : !(a < b)) return false;
        break;
      }
    }
  }
  return true;
}

Result<FieldSelector> FieldSelector::Parse(std::string_view text) {
  if (text.size() > kMaxSelector) return Error::New("field selector too long");
  FieldSelector sel;
  // Terms split on unescaped commas; a backslash escapes the next character.
  std::vector<std::string> terms(1);
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      // The backslash is kept at this stage so that the operator search can still see which
      // characters are escaped.
      terms.back() += text[i];
      terms.back() += text[++i];
    } else if (text[i] == ',') {
      terms.emplace_back();
    } else {
      terms.back() += text[i];
    }
  }
  for (const auto& t : terms) {
    // Empty terms are dropped, so stray commas are accepted here, unlike in label selectors.
    if (t.empty()) continue;
    if (sel.reqs_.size() >= kMaxRequirements) return Error::New("field selector has too many requirements");
    FieldRequirement r;
    size_t op = std::string::npos, len = 0;
    for (size_t i = 0; i < t.size(); i++) {
      // Steps over the escaped character, so "\=" does not end the field name.
      if (t[i] == '\\') {
        i++;
        continue;
      }
      // Two-character operators go first; with '=' tested earlier, "a==b" would get the value
      // "=b".
      if (t.compare(i, 2, "!=") == 0) {
        op = i, len = 2, r.equal = false;
      } else if (t.compare(i, 2, "==") == 0) {
        op = i, len = 2;
      } else if (t[i] == '=') {
        op = i, len = 1;
      }
      if (op != std::string::npos) break;
    }
    if (op == std::string::npos) return Error::New("invalid selector: '" + std::string(text) + "'; can't understand '" + t + "'");
    r.field = t.substr(0, op);
    std::string raw = t.substr(op + len);
    for (size_t i = 0; i < raw.size(); i++) {
      // Unescaping turns "a\,b" into "a,b"; a lone backslash at the end stays as it is.
      if (raw[i] == '\\' && i + 1 < raw.size()) i++;
      r.value += raw[i];
    }
    while (!r.field.empty() && std::isspace(static_cast<unsigned char>(r.field.back()))) r.field.pop_back();
    while (!r.field.empty() && std::isspace(static_cast<unsigned char>(r.field.front()))) r.field.erase(0, 1);
    sel.reqs_.push_back(std::move(r));
  }
  return sel;
}

std::string FieldValue(const json& obj, std::string_view path) {
  const json* cur = &obj;
  size_t start = 0;
  // The bound includes path.size() so that a path ending in a dot still looks up an empty last key
  // instead of returning the parent.
  while (start <= path.size()) {
    size_t dot = path.find('.', start);
    std::string part(path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    // Arrays stop the walk too, so a path cannot reach into list elements.
    if (!cur->is_object()) return "";
    auto it = cur->find(part);
    if (it == cur->end()) return "";
    cur = &*it;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (cur->is_string()) return cur->get<std::string>();
  if (cur->is_null()) return "";
  // Numbers and booleans become their JSON text, so 1 compares equal to the selector text "1";
  // objects and arrays are dumped whole.
  return cur->dump();
}

bool FieldSelector::Matches(const json& obj) const {
  for (const auto& r : reqs_) {
    std::string v = FieldValue(obj, r.field);
    // A field present but empty is treated like an absent one and takes the same substitute text.
    if (v.empty()) v = r.absent;
    if ((v == r.value) != r.equal) return false;
  }
  return true;
}

}  // namespace kubeapi::selectors
