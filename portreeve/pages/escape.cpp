/*
 * Makes values fit for the place where a template puts them in an HTML page. HTMLScanner follows
 * the literal page text given to Feed, one state machine step at a time, and Here turns the
 * current state into a Slot, or an error inside tag and attribute names. Escape uses the Slot to
 * encode the value for URL, script or style and then, where needed, for HTML. The scanner keeps
 * its state between calls, so text and values have to be reported in page order, with AfterValue
 * following each value.
 */
#include "portreeve/pages/escape.h"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

#include "support/url.h"

namespace portreeve::pages {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAlnum(char c) { return isLetter(c) || (c >= '0' && c <= '9'); }
// ASCII only and independent of the locale; other bytes pass unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

std::string lowerText(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// Text and quoted values need only the markup characters and NUL replaced. An unquoted value would
// end at a blank, so blanks, "=" and "`" become numeric references too: "a b" gives "a&#32;b".
std::string attrEscape(std::string_view s, bool unquoted) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\0': out += "\xEF\xBF\xBD"; break;
      default:
        if (unquoted && (isSpace(c) || c == '=' || c == '`')) {
          out += fmt::format("&#{};", int(c));
        } else {
          out += c;
        }
    }
  }
  return out;
}

// Characters that stay as they are in a normalised URL: RFC 3986 unreserved and reserved
// characters and "%" (an escape already made). Quotes and parentheses are escaped too, so a value
// cannot end a CSS url() or a quoted attribute.
bool urlKeeps(char c) {
  if (isAlnum(c)) return true;
  return std::string_view("-._~:/?#[]@!$&*+,;=%").find(c) != std::string_view::npos;
}

// Works on bytes, so "é" in UTF-8 becomes "%C3%A9". The unsigned cast keeps bytes above 0x7F from
// being formatted as negative numbers.
std::string percentEncode(std::string_view s, bool (*keep)(char)) {
  std::string out;
  for (char c : s) {
    if (keep(c)) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

// A value at the start of a URL must not bring a scheme that runs code (javascript:, data:, ...).
bool safeURLStart(std::string_view v) {
  size_t colon = v.find(':');
  if (colon == std::string_view::npos) return true;
  size_t sep = v.find_first_of("/?#");
  if (sep != std::string_view::npos && sep < colon) return true;  // the colon is in a path or query
  // Browsers ignore case in schemes, so "JavaScript:x" is lowered to "javascript" and refused. A
  // blank before the scheme makes the comparison fail as well.
  std::string scheme = lowerText(v.substr(0, colon));
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

std::string urlEscape(const Slot& slot, std::string_view v) {
  switch (slot.urlPart) {
    case Slot::URLPart::Start:
      // The replacement is a bare fragment, so the link stays on the current page.
      if (!safeURLStart(v)) return "#blocked";
      return percentEncode(v, urlKeeps);
    case Slot::URLPart::Path:
      return percentEncode(v, urlKeeps);
    case Slot::URLPart::Query:
      break;
  }
  // urlKeeps would leave "&" and "=" alone, and a value such as "a&b=c" could then add a parameter
  // of its own, so a query value does not use it.
  return support::PercentEncode(v);
}

std::string jsEscape(std::string_view s, bool inString) {
  std::string out = inString ? "" : "\"";
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // U+2028 and U+2029 end a line in older script engines.
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      // Skips the second and third byte of the sequence, together with the loop's own i++.
      i += 2;
      continue;
    }
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '"': case '\'': case '`': case '<': case '>': case '&': case '$': case '/': case '=': case '+':
        out += fmt::format("\\u{:04x}", int(c));
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04x}", int(c));
        } else {
          out += char(c);
        }
    }
  }
  if (!inString) out += '"';
  return out;
}

std::string cssEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (isAlnum(c) || u >= 0x80) {
      out += c;  // bytes of UTF-8 sequences cannot end a CSS token
    } else {
      // The blank ends the hex escape. Without it, ";a" would become "\3ba", which CSS reads as
      // one longer code, instead of "\3b a".
      out += fmt::format("\\{:x} ", int(u));
    }
  }
  return out;
}

// The comparison is exact, which works because step stores attribute names in lower case. A name
// not listed here gets no URL escaping or scheme check.
bool isURLAttr(const std::string& name) {
  static const std::array<const char*, 14> names = {"href",     "src",    "action",  "formaction", "cite",
                                                    "data",     "poster", "background", "longdesc", "usemap",
                                                    "codebase", "manifest", "srcset", "xmlns"};
  return std::any_of(names.begin(), names.end(), [&](const char* n) { return name == n; });
}

}  // namespace

std::string HTMLEscape(std::string_view s) { return attrEscape(s, false); }

// The inner escape comes first and the HTML escape goes around it, because the browser decodes the
// attribute before it reads the URL, script or style in it. For example, the value x in a
// double-quoted onclick, outside a script string, becomes "x" with quotes and then &#34;x&#34;.
std::string Escape(const Slot& slot, std::string_view value) {
  std::string inner;
  switch (slot.kind) {
    case Slot::Kind::Drop: return "";
    case Slot::Kind::Text:
    case Slot::Kind::Attr: inner = std::string(value); break;
    case Slot::Kind::URL: inner = urlEscape(slot, value); break;
    case Slot::Kind::JS: inner = jsEscape(value, slot.jsInString); break;
    case Slot::Kind::CSS: inner = cssEscape(value); break;
  }
  switch (slot.quote) {
    case Slot::Quote::None:
      // Script and style elements hold raw text: their escapes above already keep out "<".
      if (slot.kind == Slot::Kind::JS || slot.kind == Slot::Kind::CSS) return inner;
      return attrEscape(inner, false);
    case Slot::Quote::Unquoted: return attrEscape(inner, true);
    default: return attrEscape(inner, false);
  }
}

// step may change the state without moving i, so that the next state reads the same character.
// Such a change must lead to a state that consumes the character, or this loop would not end.
void HTMLScanner::Feed(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) step(text, i);
}

bool HTMLScanner::rawTextEnds(std::string_view text, size_t& i, std::string_view tag) {
  // "</tag" followed by a blank, "/" or ">" ends raw text, whatever the script's own state.
  if (text[i] != '<' || i + 1 + tag.size() >= text.size() || text[i + 1] != '/') return false;
  if (lowerText(text.substr(i + 2, tag.size())) != tag) return false;
  char after = text[i + 2 + tag.size()];
  if (!isSpace(after) && after != '/' && after != '>') return false;
  // Stops on the character after the name, so that EndTag still sees a ">" there and returns to
  // Text.
  i += 2 + tag.size();
  state_ = State::EndTag;
  return true;
}

void HTMLScanner::jsChar(char c) {
  char prev = jsPrev_;
  jsPrev_ = c;
  switch (js_) {
    case JS::Code:
      if (c == '\'') js_ = JS::SingleQuote;
      else if (c == '"') js_ = JS::DoubleQuote;
      else if (c == '`') js_ = JS::Template;
      else if (prev == '/' && c == '/') js_ = JS::LineComment;
      else if (prev == '/' && c == '*') { js_ = JS::BlockComment; jsPrev_ = 0; }
      return;
    case JS::SingleQuote:
    case JS::DoubleQuote:
    case JS::Template: {
      // The character after a backslash is passed over whatever it is, so \' does not close the
      // string and a backslash before a line end continues it.
      if (jsEscape_) {
        jsEscape_ = false;
        return;
      }
      if (c == '\\') {
        jsEscape_ = true;
        return;
      }
      char end = js_ == JS::SingleQuote ? '\'' : js_ == JS::DoubleQuote ? '"' : '`';
      if (c == end || (c == '\n' && js_ != JS::Template)) {
        js_ = JS::Code;
        jsPrev_ = 0;
      }
      return;
    }
    case JS::LineComment:
      if (c == '\n') js_ = JS::Code;
      return;
    case JS::BlockComment:
      if (prev == '*' && c == '/') {
        js_ = JS::Code;
        // The closing "/" must not count as the first half of a "//" that would start a line
        // comment.
        jsPrev_ = 0;
      }
      return;
  }
}

void HTMLScanner::startAttr() {
  attrName_.clear();
  state_ = State::AttrName;
}

// The attribute's name decides how its value is read: "href" as URL, "onclick" as script, "style"
// as CSS, others as plain text. The prefix and script state are reset so that nothing carries over
// from an earlier attribute.
void HTMLScanner::beginAttrValue(Slot::Quote q) {
  attrKind_ = isURLAttr(attrName_)            ? AttrKind::URL
              : attrName_.rfind("on", 0) == 0 ? AttrKind::JS
              : attrName_ == "style"          ? AttrKind::CSS
                                              : AttrKind::Plain;
  attrPrefix_.clear();
  js_ = JS::Code;
  jsEscape_ = false;
  jsPrev_ = 0;
  quote_ = q;
  state_ = State::AttrValue;
}

// Runs at the ">" of a start tag, from whichever state meets it. Inside script, style, title and
// textarea a "<" opens no tag, so rawEnd_ keeps the lower-case name whose end tag rawTextEnds
// looks for.
void HTMLScanner::endStartTag() {
  std::string t = lowerText(tagName_);
  if (t == "script") {
    state_ = State::Script;
    js_ = JS::Code;
    jsEscape_ = false;
    jsPrev_ = 0;
  } else if (t == "style") {
    state_ = State::Style;
  } else if (t == "title" || t == "textarea") {
    state_ = State::RCData;
  } else {
    state_ = State::Text;
  }
  rawEnd_ = state_ == State::Text ? "" : t;
}

void HTMLScanner::step(std::string_view text, size_t& i) {
  char c = text[i];
  switch (state_) {
    case State::Text:
      if (c == '<') state_ = State::TagOpen;
      i++;
      return;
    case State::TagOpen:
      // Decided by the character after "<", which may come after a value: a value there is refused.
      if (isLetter(c)) {
        state_ = State::TagName;
        tagName_.clear();
        return;
      }
      // A "<" followed by anything else is plain text. i then stays put and Text reads the
      // character again, so in "<<b" the second "<" can still open a tag.
      state_ = c == '/' ? State::EndTag : c == '!' ? State::DeclOpen : c == '?' ? State::Bogus : State::Text;
      dashes_ = 0;
      if (state_ != State::Text) i++;
      return;
    case State::DeclOpen:
      // Two dashes make a comment, which only "-->" ends; other declarations such as "<!DOCTYPE
      // html>" run as Bogus up to the next ">".
      if (c == '-' && ++dashes_ == 2) {
        state_ = State::Comment;
      } else if (c != '-') {
        state_ = c == '>' ? State::Text : State::Bogus;
      }
      i++;
      return;
    case State::RCData:
    case State::Style:
    case State::Script:
      if (rawTextEnds(text, i, rawEnd_)) return;
      if (state_ == State::Script) jsChar(c);
      i++;
      return;
    case State::Comment:
      if (text.substr(i, 3) == "-->") {
        state_ = State::Text;
        i += 3;
        return;
      }
      i++;
      return;
    case State::Bogus:
    case State::EndTag:
      if (c == '>') state_ = State::Text;
      i++;
      return;
    case State::TagName:
      if (isSpace(c) || c == '/') {
        state_ = State::InTag;
      } else if (c == '>') {
        endStartTag();
      } else {
        tagName_ += c;
      }
      i++;
      return;
    case State::InTag:
      if (c == '>') {
        endStartTag();
      } else if (!isSpace(c) && c != '/') {
        startAttr();
        return;  // the character is the attribute name's first
      }
      i++;
      return;
    case State::AttrName:
      if (isSpace(c)) {
        state_ = State::AfterAttrName;
      } else if (c == '=') {
        state_ = State::BeforeValue;
      } else if (c == '>') {
        endStartTag();
      } else if (c == '/') {
        state_ = State::InTag;
      } else {
        attrName_ += lower(c);
      }
      i++;
      return;
    // A blank after the name leaves open whether a value follows: "a = b" goes on to BeforeValue,
    // while in "a b" the second name starts a new attribute.
    case State::AfterAttrName:
      if (c == '=') {
        state_ = State::BeforeValue;
      } else if (c == '>') {
        endStartTag();
      } else if (!isSpace(c) && c != '/') {
        startAttr();
        return;
      }
      i++;
      return;
    case State::BeforeValue:
      if (isSpace(c)) {
        i++;
        return;
      }
      if (c == '>') {
        endStartTag();
        i++;
        return;
      }
      if (c == '"' || c == '\'') {
        beginAttrValue(c == '"' ? Slot::Quote::Double : Slot::Quote::Single);
        i++;
      } else {
        beginAttrValue(Slot::Quote::Unquoted);
      }
      return;
    case State::AttrValue: {
      bool ends = quote_ == Slot::Quote::Double   ? c == '"'
                  : quote_ == Slot::Quote::Single ? c == '\''
                                                  : (isSpace(c) || c == '>');
      if (ends) {
        quote_ = Slot::Quote::None;
        // Only an unquoted value can end on ">"; between quotes it is ordinary content.
        if (c == '>') {
          endStartTag();
        } else {
          state_ = State::InTag;
        }
        i++;
        return;
      }
      // Here judges the URL part by this literal text.
      attrPrefix_ += c;
      if (attrKind_ == AttrKind::JS) jsChar(c);
      i++;
      return;
    }
  }
}

// Call it once for each value, at the value's position, since it can change the state: right after
// "=" it starts an unquoted attribute value.
support::Result<Slot> HTMLScanner::Here() {
  Slot s;
  switch (state_) {
    case State::Text:
    case State::RCData:
      s.kind = Slot::Kind::Text;
      return s;
    case State::Comment:
    case State::Bogus:
      s.kind = Slot::Kind::Drop;
      return s;
    case State::Style:
      s.kind = Slot::Kind::CSS;
      return s;
    case State::Script:
      if (js_ == JS::LineComment || js_ == JS::BlockComment) {
        s.kind = Slot::Kind::Drop;
      } else {
        s.kind = Slot::Kind::JS;
        // Tells jsEscape whether the page already supplies the quotes.
        s.jsInString = js_ != JS::Code;
      }
      return s;
    case State::TagOpen:
    case State::DeclOpen:
    case State::TagName:
    case State::EndTag:
    case State::InTag:
    case State::AttrName:
    case State::AfterAttrName:
      return support::Error::New("a value inside a tag or attribute name");
    case State::BeforeValue:
      beginAttrValue(Slot::Quote::Unquoted);  // an unquoted value begins with this one
      break;
    case State::AttrValue:
      break;
  }
  s.quote = quote_;
  switch (attrKind_) {
    case AttrKind::Plain: s.kind = Slot::Kind::Attr; break;
    case AttrKind::CSS: s.kind = Slot::Kind::CSS; break;
    case AttrKind::JS:
      s.kind = js_ == JS::LineComment || js_ == JS::BlockComment ? Slot::Kind::Drop : Slot::Kind::JS;
      s.jsInString = js_ != JS::Code;
      break;
    case AttrKind::URL:
      s.kind = Slot::Kind::URL;
      // In href, a value right after the opening quote is Start, one after "/u/" is Path, and one
      // after "/s?q=" is Query.
      s.urlPart = attrPrefix_.empty()                                   ? Slot::URLPart::Start
                  : attrPrefix_.find_first_of("?#") != std::string::npos ? Slot::URLPart::Query
                                                                          : Slot::URLPart::Path;
      break;
  }
  return s;
}

void HTMLScanner::AfterValue() {
  // The "x" stands for the inserted value, so a second value directly after the first is taken as
  // Path and not as Start. It is neither "?" nor "#", so it does not switch the URL to Query.
  if (state_ == State::AttrValue) attrPrefix_ += 'x';
}

}  // namespace portreeve::pages
