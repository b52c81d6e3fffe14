// Escaping by context for page templates. A scanner follows the HTML of a template (text, tags,
// attribute values, script and style elements, comments) as the literal parts arrive and tells,
// for the place where a value is inserted, how the browser will read it there; Escape then makes
// the value safe for exactly that place:
//   - HTML text and RCDATA (title, textarea): HTML entities;
//   - attribute values: entities (unquoted values also lose blanks, "=" and "`");
//   - URL attributes (href, src, action, ...): at the start of the value only http, https, mailto
//     and relative URLs pass (others become "#blocked"); the value is percent-normalised, and
//     fully query-escaped after a "?" or "#"; then entities for the attribute;
//   - script (element or on* attribute): a JavaScript string literal, quoted outside a string,
//     with <, >, &, quotes and line separators as \u escapes;
//   - style (element or attribute): CSS escapes for everything but letters and digits;
//   - comments: the value is dropped.
// A value inside a tag name or an attribute name has no safe form and is an error.
// Hand-written: the Debian template libraries escape for HTML text only. Limits of the scanner:
// character references inside attribute values are not decoded, and a regular-expression literal
// in a script is read as code.
#pragma once

#include <string>
#include <string_view>

#include "support/error.h"

namespace portreeve::pages {

// Where a value lands.
struct Slot {
  enum class Kind { Text, Attr, URL, JS, CSS, Drop };
  enum class URLPart { Start, Path, Query };
  enum class Quote { None, Double, Single, Unquoted };  // None: not inside an attribute value

  Kind kind = Kind::Text;
  URLPart urlPart = URLPart::Start;
  bool jsInString = false;
  Quote quote = Quote::None;
};

// The value made safe for its slot.
std::string Escape(const Slot& slot, std::string_view value);

// HTML-escapes for text and quoted attribute values.
std::string HTMLEscape(std::string_view s);

class HTMLScanner {
 public:
  // Advances over literal template text.
  void Feed(std::string_view text);
  // The slot of a value inserted at the current place; an error inside a tag or attribute name.
  support::Result<Slot> Here();
  // Records that a value was inserted at the current place.
  void AfterValue();

 private:
  enum class State { Text, TagOpen, DeclOpen, RCData, Script, Style, Comment, Bogus, TagName, EndTag, InTag, AttrName, AfterAttrName,
                     BeforeValue, AttrValue };
  enum class JS { Code, SingleQuote, DoubleQuote, Template, LineComment, BlockComment };
  enum class AttrKind { Plain, URL, JS, CSS };

  void step(std::string_view text, size_t& i);
  void startAttr();
  void beginAttrValue(Slot::Quote q);
  void endStartTag();
  void jsChar(char c);
  bool rawTextEnds(std::string_view text, size_t& i, std::string_view tag);

  State state_ = State::Text;
  std::string tagName_;
  std::string attrName_;
  AttrKind attrKind_ = AttrKind::Plain;
  Slot::Quote quote_ = Slot::Quote::None;
  std::string attrPrefix_;  // the attribute value so far (a value counts as one character)
  JS js_ = JS::Code;
  bool jsEscape_ = false;
  char jsPrev_ = 0;
  int dashes_ = 0;  // after "<!"
  std::string rawEnd_;  // "script", "style", "title" or "textarea" inside raw text
};

}  // namespace portreeve::pages
