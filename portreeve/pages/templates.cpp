/*
 * Renders page templates so that each value is escaped for the exact place where it lands. Add
 * walks a template once, feeds its literal parts to an HTMLScanner and swaps each value tag for a
 * numbered placeholder, keeping the tag's name and slot. Execute looks the names up in the page
 * data, escapes each value for its slot and gives the engine the finished text under the
 * placeholder. The engine must therefore insert placeholders raw. Compiled templates are shared
 * between threads, and each has its own mutex.
 */
#include "portreeve/pages/templates.h"


#include <kainjow/mustache.hpp>

#include "portreeve/pages/embedded.h"
#include "support/base64.h"
#include "portreeve/util/file.h"

namespace portreeve::pages {
namespace mustache = kainjow::mustache;

namespace {

std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// Add writes these names into the template and Execute sets them again, so the index in
// parsed::vars is the only link between a tag and its value.
std::string placeholder(size_t i) { return "pv" + std::to_string(i); }

// A section over a value renders when the switch is on or the text is not empty.
bool truthy(const PageData::Value& v) { return v.kind == PageData::Value::Kind::Switch ? v.on : !v.text.empty(); }

// The search resumes behind the inserted text, so a replacement that contains what is not expanded
// again. what must not be empty, since an empty string matches at every position.
void replaceAll(std::string& s, std::string_view what, std::string_view with) {
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size())) {
    s.replace(at, what.size(), with);
  }
}

}  // namespace

PageData& PageData::Text(const std::string& name, std::string v) {
  values_.push_back({name, Value{Value::Kind::Text, std::move(v), false}});
  return *this;
}

PageData& PageData::Switch(const std::string& name, bool v) {
  values_.push_back({name, Value{Value::Kind::Switch, "", v}});
  return *this;
}

PageData& PageData::TrustedHTML(const std::string& name, std::string v) {
  values_.push_back({name, Value{Value::Kind::TrustedHTML, std::move(v), false}});
  return *this;
}

// With duplicate names the first entry wins. The pointer leads into values_, so adding another
// value may invalidate it.
const PageData::Value* PageData::Find(const std::string& name) const {
  for (const auto& [n, v] : values_) {
    if (n == name) return &v;
  }
  return nullptr;
}

// Defined here rather than in the header because the header only forward-declares the engine's
// template class, and unique_ptr needs the complete type to destroy it.
TemplateSet::TemplateSet() = default;
TemplateSet::~TemplateSet() = default;
TemplateSet::TemplateSet(TemplateSet&&) noexcept = default;
TemplateSet& TemplateSet::operator=(TemplateSet&&) noexcept = default;

support::Error TemplateSet::Add(const std::string& name, const std::string& text) {
  // Every value tag becomes a raw placeholder whose text Execute escapes for the place the
  // scanner found; section and comment tags stay as they are.
  parsed p;
  HTMLScanner scanner;
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t open = text.find("{{", pos);
    if (open == std::string::npos) {
      scanner.Feed(std::string_view(text).substr(pos));
      out.append(text, pos);
      break;
    }
    scanner.Feed(std::string_view(text).substr(pos, open - pos));
    out.append(text, pos, open - pos);
    // The opening braces decide which closing braces are searched for. For "{{{Name}}}" at 10, the
    // content starts at 13, the closer is found at 17 and scanning goes on at 20.
    bool triple = text.compare(open, 3, "{{{") == 0;
    size_t contentAt = open + (triple ? 3 : 2);
    size_t close = text.find(triple ? "}}}" : "}}", contentAt);
    if (close == std::string::npos) return support::Error::New(name + ": unclosed tag at " + std::to_string(open));
    std::string content = trim(std::string_view(text).substr(contentAt, close - contentAt));
    size_t after = close + (triple ? 3 : 2);
    char kind = content.empty() ? '\0' : content[0];
    if (kind == '=' || kind == '>') {
      return support::Error::New(name + ": " + (kind == '=' ? "delimiter changes" : "partials") +
                                 " are not supported (at " + std::to_string(open) + ")");
    }
    // These tags reach the engine unchanged and are not shown to the scanner. It reads section
    // bodies straight through in source order, whether or not they will render, so a section must
    // leave the HTML context as it found it.
    if (!triple && (kind == '#' || kind == '^' || kind == '/' || kind == '!')) {
      out.append(text, open, after - open);
      pos = after;
      continue;
    }
    if (!triple && kind == '&') content = trim(content.substr(1));
    auto slot = scanner.Here();
    if (!slot.ok()) {
      return support::Error::New(name + ": {{" + content + "}} at " + std::to_string(open) + ": " + slot.error().Text());
    }
    // Must follow Here, which describes the place before the value. Afterwards a second tag in the
    // same attribute value no longer counts as standing at its start.
    scanner.AfterValue();
    // Triple braces keep the engine from HTML-escaping text that Execute has already escaped. The
    // first value tag, say "{{User}}", becomes "{{{pv0}}}"; the size is read before the push
    // below, so number and index agree.
    out += "{{{" + placeholder(p.vars.size()) + "}}}";
    p.vars.push_back({content, *slot});
    pos = after;
  }
  p.tmpl = std::make_unique<mustache::mustache>(out);
  if (!p.tmpl->is_valid()) return support::Error::New(name + ": " + p.tmpl->error_message());
  // Held by pointer because a mutex cannot be moved, while parsed and TemplateSet must be.
  p.mu = std::make_unique<std::mutex>();
  // Reached only when everything parsed, so a failed Add leaves an earlier template of this name
  // in place.
  templates_[name] = std::move(p);
  return {};
}

bool TemplateSet::Has(const std::string& name) const { return templates_.count(name) != 0; }

support::Result<std::string> TemplateSet::Execute(const std::string& name, const PageData& data) const {
  auto it = templates_.find(name);
  if (it == templates_.end()) return support::Error::New("no template " + name);
  const parsed& p = it->second;
  mustache::data d;
  // Under its own name a value reaches the engine only as a boolean, for sections. Its text
  // travels solely under a placeholder.
  for (const auto& [n, v] : data.Entries()) d.set(n, truthy(v));
  for (size_t i = 0; i < p.vars.size(); i++) {
    const variable& var = p.vars[i];
    const PageData::Value* v = data.Find(var.name);
    // Stays empty when the page data lacks the name, so an unknown value renders as nothing
    // instead of failing.
    std::string text;
    if (v != nullptr) {
      using Kind = PageData::Value::Kind;
      if (v->kind == Kind::Switch) {
        text = Escape(var.slot, v->on ? "true" : "false");
      } else if (v->kind == Kind::TrustedHTML && var.slot.kind == Slot::Kind::Text && var.slot.quote == Slot::Quote::None) {
        text = v->text;
      } else {
        text = Escape(var.slot, v->text);
      }
    }
    d.set(placeholder(i), text);
  }
  // Taken only after the escaping, so threads wait just for the render. It also covers the
  // validity check, which reads the state of the same shared engine object.
  std::lock_guard<std::mutex> lock(*p.mu);
  std::string out = p.tmpl->render(d);
  if (!p.tmpl->is_valid()) return support::Error::New(name + ": " + p.tmpl->error_message());
  return out;
}

support::Result<TemplateSet> BuiltinTemplates() {
  const std::string regular = support::Base64Encode(embedded::OpenSans400());
  const std::string bold = support::Base64Encode(embedded::OpenSans700());
  TemplateSet set;
  for (const auto& [name, text] : {std::pair{"sign_in.html", embedded::SignInPage()}, std::pair{"error.html", embedded::ErrorPage()}}) {
    std::string t(text);
    // The fonts go in before Add, so scanner and engine see the final page. Base64 text holds no
    // braces and cannot form a tag. TemplatesFromDir does not replace these markers.
    replaceAll(t, "@OPEN_SANS_400_WOFF@", regular);
    replaceAll(t, "@OPEN_SANS_700_WOFF@", bold);
    if (auto err = set.Add(name, t)) return err;
  }
  return set;
}

support::Result<TemplateSet> TemplatesFromDir(const std::string& dir) {
  TemplateSet set;
  for (const char* name : {"sign_in.html", "error.html"}) {
    std::string path = dir + "/" + name;
    auto text = util::ReadFile(path);
    if (!text.ok()) return text.error();
    if (auto err = set.Add(name, *text)) return err;
  }
  return set;
}

}  // namespace portreeve::pages
