// Page templates: values escaped for their place in the page, the built-in pages (embedded fonts,
// no outside resource, the footer's three forms), and templates from a folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "handler_fixture.h"
#include "portreeve/pages/templates.h"

namespace {

using namespace portreeve;
using pages::PageData;
using pages::TemplateSet;

// Adds one template and executes it with the given data. A failed execution is recorded by EXPECT
// and returns "", so the result is not dereferenced when it holds an error.
std::string render(const std::string& tmpl, const PageData& d) {
  TemplateSet set;
  auto err = set.Add("t", tmpl);
  EXPECT_FALSE(err) << err.Text();
  auto out = set.Execute("t", d);
  EXPECT_TRUE(out.ok());
  return out.ok() ? *out : "";
}

TEST(PagesTest, ValuesAreEscapedForTheirPlace) {
  struct Case {
    std::string tmpl, value, want;
  };
  // Holds what is needed to leave either kind of quoted attribute, open a tag and start an entity,
  // so one value tests several places.
  const std::string attack = "\"'><script>alert(1)</script>&";
  // The place decides the escaping. Text and quoted attributes get entities, and an unquoted
  // attribute also loses its blanks and "=". At the start of a URL a script or data scheme turns
  // the value into "#blocked", while "/" stays readable; after "?to=" nearly everything is
  // percent-encoded. A bare script value becomes a quoted string. "/" is escaped there because the
  // browser ends a script at its closing tag even inside a string. Values in comments are dropped.
  const std::vector<Case> cases = {
      {"<p>{{V}}</p>", attack, "<p>&#34;&#39;&gt;&lt;script&gt;alert(1)&lt;/script&gt;&amp;</p>"},
      {"<p>{{{V}}}</p>", "<b>", "<p>&lt;b&gt;</p>"},  // raw tags escape too
      {"<title>{{V}}</title>", "</title><x>", "<title>&lt;/title&gt;&lt;x&gt;</title>"},
      {"<input value=\"{{V}}\">", attack, "<input value=\"&#34;&#39;&gt;&lt;script&gt;alert(1)&lt;/script&gt;&amp;\">"},
      {"<input value='{{V}}'>", "a' onclick='x", "<input value='a&#39; onclick=&#39;x'>"},
      {"<input value={{V}}>", "a onclick=x", "<input value=a&#32;onclick&#61;x>"},
      {"<a href=\"{{V}}\">", "javascript:alert(1)", "<a href=\"#blocked\">"},
      {"<a href=\"{{V}}\">", " JavaScript:alert(1)", "<a href=\"#blocked\">"},  // browsers drop the blank
      {"<a href=\"{{V}}\">", "data:text/html,x", "<a href=\"#blocked\">"},
      {"<a href=\"{{V}}/x\">", "/oauth", "<a href=\"/oauth/x\">"},
      {"<a href=\"{{V}}\">", "https://h.test/a b?c=\"d\"", "<a href=\"https://h.test/a%20b?c=%22d%22\">"},
      {"<a href=\"/go?to={{V}}\">", "x&admin=1#f", "<a href=\"/go?to=x%26admin%3D1%23f\">"},
      {"<form action=\"{{V}}/start\">", "/p\"><x", "<form action=\"/p%22%3E%3Cx/start\">"},
      {"<script>var v = {{V}};</script>", "</script><x>", "<script>var v = \"\\u003c\\u002fscript\\u003e\\u003cx\\u003e\";</script>"},
      {"<script>var v = 'a{{V}}';</script>", "';alert(1)//", "<script>var v = 'a\\u0027;alert(1)\\u002f\\u002f';</script>"},
      {"<script>// {{V}}\nx()</script>", "\nalert(1)", "<script>// \nx()</script>"},
      {"<button onclick=\"go({{V}})\">", "\");x(\"", "<button onclick=\"go(&#34;\\u0022);x(\\u0022&#34;)\">"},
      {"<style>p { color: {{V}}; }</style>", "red;}</style>", "<style>p { color: red\\3b \\7d \\3c \\2f style\\3e ; }</style>"},
      {"<p style=\"color: {{V}}\">", "red\"", "<p style=\"color: red\\22 \">"},
      {"<!-- {{V}} --><p>", "--><script>", "<!--  --><p>"},
      {"<p>1 < 2 {{V}}</p>", "<b>", "<p>1 < 2 &lt;b&gt;</p>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render(c.tmpl, PageData().Text("V", c.value)), c.want) << c.tmpl;
  }
}

TEST(PagesTest, TrustedHTMLSectionsAndSwitches) {
  PageData d;
  // Five kinds of value in one set: markup to insert unchanged, an empty text, a filled text, and
  // a switch in each position.
  d.TrustedHTML("F", "<b>bold</b>").Text("Empty", "").Text("Msg", "hi").Switch("On", true).Switch("Off", false);
  EXPECT_EQ(render("<p>{{F}}</p>", d), "<p><b>bold</b></p>");
  EXPECT_EQ(render("<p title=\"{{F}}\">", d), "<p title=\"&lt;b&gt;bold&lt;/b&gt;\">");  // only in text
  // An empty text counts as off: the "#" section is left out and the "^" section prints y. A
  // filled text counts as on, and its value can be used inside its own section.
  EXPECT_EQ(render("{{#Empty}}x{{/Empty}}{{^Empty}}y{{/Empty}}{{#Msg}}<i>{{Msg}}</i>{{/Msg}}", d), "y<i>hi</i>");
  // A name that was never set prints nothing and is not an error.
  EXPECT_EQ(render("{{#On}}on{{/On}}{{#Off}}off{{/Off}}{{^Off}}not{{/Off}}{{Missing}}", d), "onnot");
}

TEST(PagesTest, UnsafeOrUnsupportedTemplatesAreRefused) {
  // A value as a tag name or attribute name has no escaping that would keep it in its place, so
  // such templates fail in Add, before there is a value. Partials, changed delimiters and unclosed
  // sections or tags fail there too.
  for (const char* bad : {"<{{V}}>", "</{{V}}>", "<!{{V}}>", "<p {{V}}>", "<p a{{V}}=1>", "{{>partial}}", "{{=<% %>=}}", "{{#open}}x", "{{V"}) {
    TemplateSet set;
    EXPECT_TRUE(set.Add("t", bad)) << bad;
  }
}

TEST(PagesTest, BuiltinPagesAreSelfContained) {
  auto set = pages::BuiltinTemplates();
  ASSERT_TRUE(set.ok()) << set.error().Text();
  // ProviderName is empty and no value here contains "Verdane", so the name expected on the button
  // below has to come from the template itself.
  PageData signIn;
  signIn.Text("ProviderName", "").Text("SignInMessage", "Authenticate using @example.org").Switch("CustomLogin", true)
      .Text("Redirect", "/r").Text("ProxyPrefix", "/oauth").TrustedHTML("Footer", "").Switch("FooterDefault", true)
      .Switch("FooterCustom", false);
  auto page = set->Execute("sign_in.html", signIn);
  ASSERT_TRUE(page.ok());
  for (const char* want : {"<title>Log In</title>", "data:font/woff;base64,d09GRg", "font-weight: 700",
                           "action=\"/oauth/start\"", "action=\"/oauth/sign_in\"", "<p>Authenticate using @example.org</p>",
                           "Log in with Verdane", "Secured with", "alt=\"Verdane\""}) {
    EXPECT_NE(page->find(want), std::string::npos) << want;
  }
  // Nothing the browser would load comes from elsewhere: the only outside address is the footer link.
  EXPECT_EQ(page->find("src=\"http"), std::string::npos);
  // Stylesheets can load too, through url() and @import, so looking at src attributes alone would
  // not be enough.
  EXPECT_EQ(page->find("url(http"), std::string::npos);
  EXPECT_EQ(page->find("@import"), std::string::npos);

  // The message looks like a tag on purpose: it must arrive as visible text and not as an element.
  auto err = set->Execute("error.html", PageData().Text("Title", "403 Permission Denied").Text("Message", "<csrf>")
                                             .Text("ProxyPrefix", "/oauth"));
  ASSERT_TRUE(err.ok());
  EXPECT_NE(err->find("<title>403 Permission Denied</title>"), std::string::npos);
  EXPECT_NE(err->find("<p>&lt;csrf&gt;</p>"), std::string::npos);
  EXPECT_NE(err->find("<a href=\"/oauth/sign_in\">Log In</a>"), std::string::npos);
}

TEST(PagesTest, FooterForms) {
  struct Case {
    std::string footer;
    bool secured;
    std::string has;
  };
  // An empty option gives the built-in footer, "-" gives an empty footer element, and other text
  // is inserted as markup without escaping.
  for (const auto& c : std::vector<Case>{{"", true, "Secured with"}, {"-", false, "<footer></footer>"},
                                         {"<a href=\"/help\">Help</a>", false, "<footer><a href=\"/help\">Help</a></footer>"}}) {
    // Goes through the real option and handler, so the choice between the three forms is tested as
    // well as the template.
    prtest::proxyFixture f({"-footer=" + c.footer});
    auto w = f.serve(prtest::request("GET", "/oauth/sign_in"));
    // Compares presence with the expected flag, so the built-in text must also be absent in the
    // two other forms.
    EXPECT_EQ(w.body.find("Secured with") != std::string::npos, c.secured) << c.footer;
    EXPECT_NE(w.body.find(c.has), std::string::npos) << c.footer;
  }
}

TEST(PagesTest, TemplatesFromAFolder) {
  namespace fs = std::filesystem;
  fs::path dir = fs::path(::testing::TempDir()) / "pr-templates";
  // An error.html left by an earlier run would make the first load succeed, so the folder is
  // emptied before it is filled.
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "sign_in.html") << "<html><a href=\"{{ProxyPrefix}}/start?rd={{Redirect}}\">go</a></html>";
  // Both pages are required: with sign_in.html alone, loading fails and the error names the page
  // that is not there.
  auto missing = pages::TemplatesFromDir(dir.string());
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().Text().find("error.html"), std::string::npos) << missing.error().Text();

  // The temporary stream is destroyed at the end of the statement, which writes and closes the
  // file before it is loaded.
  std::ofstream(dir / "error.html") << "<h1>{{Title}}</h1>";
  auto set = pages::TemplatesFromDir(dir.string());
  ASSERT_TRUE(set.ok()) << set.error().Text();
  auto page = set->Execute("sign_in.html", PageData().Text("ProxyPrefix", "/oauth").Text("Redirect", "/a?b=c&d"));
  ASSERT_TRUE(page.ok());
  // The prefix stands at the start of the URL and keeps its slash. The redirect stands in the
  // query, so its "/", "?", "=" and "&" are encoded and cannot add parameters.
  EXPECT_EQ(*page, "<html><a href=\"/oauth/start?rd=%2Fa%3Fb%3Dc%26d\">go</a></html>");

  // Replaces the good page with one that has a value where an attribute name belongs. Such a page
  // is refused on loading, not when it is first shown.
  std::ofstream(dir / "error.html") << "<h1 {{Title}}>";
  EXPECT_FALSE(pages::TemplatesFromDir(dir.string()).ok());
  fs::remove_all(dir);
}

}  // namespace
