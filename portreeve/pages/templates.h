// The proxy's page templates: the built-in sign-in and error pages (with the Open Sans web font
// embedded, so a page loads nothing from elsewhere) or plain page templates from a folder,
// rendered with mustache syntax.
//
// Every value is escaped for its place in the page (see escape.h), also inside "{{{ }}}" and
// "{{& }}": only a value given as trusted HTML is inserted as it is, and only in HTML text. A
// section ("{{#Name}}...{{/Name}}", inverted "{{^Name}}") renders when a switch is on or a text is
// not empty. Partials and delimiter changes are refused.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "portreeve/pages/escape.h"
#include "support/error.h"

namespace kainjow::mustache {
template <typename string_type>
class basic_mustache;
}

namespace portreeve::pages {

// The values of one page, by name.
class PageData {
 public:
  struct Value {
    enum class Kind { Text, Switch, TrustedHTML };
    Kind kind = Kind::Text;
    std::string text;
    bool on = false;
  };
  PageData& Text(const std::string& name, std::string v);
  PageData& Switch(const std::string& name, bool v);
  PageData& TrustedHTML(const std::string& name, std::string v);
  const Value* Find(const std::string& name) const;
  const std::vector<std::pair<std::string, Value>>& Entries() const { return values_; }

 private:
  std::vector<std::pair<std::string, Value>> values_;
};

class TemplateSet {
 public:
  TemplateSet();
  ~TemplateSet();
  TemplateSet(TemplateSet&&) noexcept;
  TemplateSet& operator=(TemplateSet&&) noexcept;

  // Parses one template under its name; the error names what could not be parsed.
  support::Error Add(const std::string& name, const std::string& text);
  // Renders a template; safe to call from many threads.
  support::Result<std::string> Execute(const std::string& name, const PageData& data) const;
  bool Has(const std::string& name) const;

 private:
  struct variable {
    std::string name;
    Slot slot;
  };
  struct parsed {
    std::unique_ptr<kainjow::mustache::basic_mustache<std::string>> tmpl;
    std::vector<variable> vars;  // the value tags, rewritten to "pv<index>"
    std::unique_ptr<std::mutex> mu;  // the engine's render is not declared thread-safe
  };
  std::map<std::string, parsed> templates_;
};

// The two built-in pages, "sign_in.html" and "error.html".
support::Result<TemplateSet> BuiltinTemplates();
// "sign_in.html" and "error.html" read from dir; a missing or unparsable file is an error.
support::Result<TemplateSet> TemplatesFromDir(const std::string& dir);

}  // namespace portreeve::pages
