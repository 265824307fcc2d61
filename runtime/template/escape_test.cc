// Contextual escaping: each context's escaper, the safe kinds, and the
// templates the analysis refuses.
#include "absl/strings/match.h"
#include "gtest/gtest.h"
#include "runtime/template/template.h"

namespace rt::tmpl {
namespace {

TEST(TemplateEscape, ValueByContext) {
  // Holds a tag, both kinds of quote and an attribute-like tail, so one missed character in
  // element text changes the result.
  const std::string hostile = "<script>alert('x')</script>\" onmouseover=\"x";
  // The value v is the dot of the whole render, so a text with several actions shows the same
  // value escaped for each place, as in the case with title and class.
  struct Case {
    std::string text;
    Value v;
    std::string want;
  } cases[] = {
      // Element text and attributes.
      {"<p>{{.}}</p>", hostile, "<p>&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&#34; onmouseover=&#34;x</p>"},
      {"<p title=\"{{.}}\">", "a\"b'c", "<p title=\"a&#34;b&#39;c\">"},
      {"<p title='{{.}}'>", "a'b", "<p title='a&#39;b'>"},
      {"<p title={{.}}>", "a b=c>", "<p title=a&#32;b&#61;c&gt;>"},
      {"<p title=\"x-{{.}}\" class={{.}}>", "1", "<p title=\"x-1\" class=1>"},
      {"<title>{{.}}</title>", SafeHTML{"<b>"}, "<title>&lt;b&gt;</title>"},
      {"<textarea>{{.}}</textarea>", "</textarea><b>", "<textarea>&lt;/textarea&gt;&lt;b&gt;</textarea>"},
      // URLs: the scheme filter at the start, normalizing before "?", query escaping after.
      {"<a href=\"{{.}}\">", "javascript:alert(1)", "<a href=\"#ZUTMPL\">"},
      {"<a href=\"{{.}}\">", " JavaScript:alert(1)", "<a href=\"#ZUTMPL\">"},
      {"<a href=\"{{.}}\">", "data:text/html,x", "<a href=\"#ZUTMPL\">"},
      {"<a href=\"{{.}}\">", "HTTPS://h/a b?q=1", "<a href=\"HTTPS://h/a%20b?q=1\">"},
      {"<a href=\"{{.}}\">", "/rel/a:b", "<a href=\"/rel/a:b\">"},
      {"<a href=\"{{.}}\">", "mailto:a@b", "<a href=\"mailto:a@b\">"},
      {"<a href=\"{{.}}\">", SafeURL{"zu-build:run"}, "<a href=\"zu-build:run\">"},
      {"<a href=\"/log/{{.}}\">", "javascript:x\"", "<a href=\"/log/javascript:x%22\">"},
      {"<a href=\"?repo={{.}}&amp;x=1\">", "a&b=c d/e", "<a href=\"?repo=a%26b%3Dc%20d%2Fe&amp;x=1\">"},
      {"<a href=\"/x#{{.}}\">", "a b", "<a href=\"/x#a%20b\">"},
      {"<img src={{.}}>", "javascript:x", "<img src=#ZUTMPL>"},
      {"<form action=\"{{.}}\">", "vbscript:x", "<form action=\"#ZUTMPL\">"},
      // Scripts: JSON values, JS string contents, safe JSON as it is.
      {"<script>var x = {{.}};</script>", "</script><b>", "<script>var x = \"\\u003c/script\\u003e\\u003cb\\u003e\";</script>"},
      {"<script>var x = {{.}};</script>", Value(List{1, "a", true, Value()}), "<script>var x = [1,\"a\",true,null];</script>"},
      {"<script>var x = {{.}};</script>", Value::Map({{"k", 1.5}}), "<script>var x = {\"k\":1.5};</script>"},
      {"<script>var x = '{{.}}';</script>", "';alert(1)//\n", "<script>var x = '\\u0027;alert(1)//\\n';</script>"},
      {"<script>var x = \"{{.}}\";</script>", "\"+1", "<script>var x = \"\\u0022+1\";</script>"},
      {"<script>var x = `{{.}}`;</script>", "`${alert(1)}", "<script>var x = `\\u0060\\u0024{alert(1)}`;</script>"},
      {"<script>var d = {{.}};</script>", SafeJS{"{\"burndown\":[1,2]}"}, "<script>var d = {\"burndown\":[1,2]};</script>"},
      {"<script>// {{.}}\nx</script>", "gone", "<script>// \nx</script>"},
      {"<button onclick=\"f({{.}})\">", "a\"b", "<button onclick=\"f(&#34;a\\u0022b&#34;)\">"},
      {"<SCRIPT>{{.}}</SCRIPT><p>{{.}}</p>", "<", "<SCRIPT>\"\\u003c\"</SCRIPT><p>&lt;</p>"},
      // Styles refuse all but SafeCSS.
      {"<style>p { color: {{.}} }</style>", "red}body{x", "<style>p { color: ZUTMPL }</style>"},
      {"<p style=\"color: {{.}}\">", "red;x", "<p style=\"color: ZUTMPL\">"},
      {"<p style=\"{{.}}\">", SafeCSS{"color: red"}, "<p style=\"color: red\">"},
      // Comments are dropped with what is in them; SafeHTML only as element text.
      {"a<!-- {{.}} -->b", "secret", "ab"},
      {"<p>{{.}}</p>", SafeHTML{"<b>bold</b>"}, "<p><b>bold</b></p>"},
      {"<p title=\"{{.}}\">", SafeHTML{"<b>"}, "<p title=\"&lt;b&gt;\">"},
      {"<p>{{.}}</p>", SafeURL{"<x>"}, "<p>&lt;x&gt;</p>"},
      {"<p>{{.}} {{.}}</p>", 42, "<p>42 42</p>"},
      {"<td{{if .}} class=\"{{.}}\"{{end}}>x</td>", "a\"", "<td class=\"a&#34;\">x</td>"},
      // A branch that may add "?" keeps a later URL value under the filter.
      {"<a href=\"{{if false}}/x{{end}}{{.}}\">", "javascript:x", "<a href=\"#ZUTMPL\">"},
  };
  // ASSERT leaves the whole test at the first parse or render error because t and out are
  // dereferenced next; a mere mismatch goes through EXPECT, so the remaining cases still run.
  for (const auto& c : cases) {
    auto t = Template::Parse("t", c.text);
    ASSERT_TRUE(t.ok()) << c.text << ": " << t.status();
    auto out = t->Render(c.v);
    ASSERT_TRUE(out.ok()) << c.text << ": " << out.status();
    EXPECT_EQ(*out, c.want) << c.text;
  }
}

// One definition is called from element text, from a URL attribute and from a script, so its
// single action needs three different escapings within one set.
TEST(TemplateEscape, NamedTemplatesTakeTheCallersContext) {
  auto t = Template::Parse("t",
                           "{{define \"v\"}}{{.}}{{end}}"
                           "<p>{{template \"v\" .}}</p><a href=\"{{template \"v\" .}}\">"
                           "<script>var x = {{template \"v\" .}};</script>");
  ASSERT_TRUE(t.ok()) << t.status();
  EXPECT_EQ(*t->Render("javascript:<"),
            "<p>javascript:&lt;</p><a href=\"#ZUTMPL\"><script>var x = \"javascript:\\u003c\";</script>");
  // Recursion that ends where it begins is fine.
  auto r = Template::Parse("r", "{{define \"tree\"}}<ul>{{range .}}<li>{{template \"tree\" .}}</li>{{end}}</ul>{{end}}"
                                "{{template \"tree\" .}}");
  ASSERT_TRUE(r.ok()) << r.status();
  // The outer list has one element, an empty list: it gives one list item, whose recursive call
  // ranges over nothing and writes an empty pair of tags.
  EXPECT_EQ(*r->Render(Value(List{Value(List{})})), "<ul><li><ul></ul></li></ul>");
}

// Refusals come from Parse, before there is a value. Positions count from 1 and point at the
// action's braces: in the second case they open at column 3, and after a leading newline the third
// case reports 2:4.
TEST(TemplateEscape, RefusedTemplates) {
  struct Case {
    // want is a part of the error message; an empty want marks a text that must parse.
    std::string text, want;
  } cases[] = {
      {"<{{.}}>", ""},  // a "<" before an action is text: allowed, checked below
      {"<a{{.}}>", "template: t:1:3: action inside a tag name"},
      {"\n<a {{.}}=\"x\">", "template: t:2:4: action in an attribute name"},
      {"<a x{{.}}>", "action in an attribute name"},
      {"</a{{.}}>", "action inside a tag name"},
      {"{{if .}}<a href=\"x{{else}}<b>{{end}}", "{{if}} branches end in different contexts"},
      {"{{range .}}<td{{end}}", "{{range}} body ends in a context"},
      {"<a href=\"/x{{if .}}?a=1{{end}}&b={{.}}\">", "ambiguous URL context"},
      {"{{define \"r\"}}<a {{if .}}{{template \"r\"}}{{end}}{{end}}", "{{if}} branches end in different contexts"},
  };
  for (const auto& c : cases) {
    auto t = Template::Parse("t", c.text);
    if (c.want.empty()) {
      ASSERT_TRUE(t.ok()) << c.text << ": " << t.status();
      // The literal "<" before the action comes out as &lt;, so the value "script" cannot complete
      // a tag; the closing ">" stays as written.
      EXPECT_EQ(*t->Render("script"), "&lt;script>");
      continue;
    }
    ASSERT_FALSE(t.ok()) << c.text;
    EXPECT_TRUE(absl::StrContains(t.status().message(), c.want)) << c.text << ": " << t.status();
  }
  // A template whose text ends inside a tag cannot be executed on its own.
  auto open = Template::Parse("t", "<a href=\"x");
  // Parsing accepts the open tag, and the error appears on rendering.
  ASSERT_TRUE(open.ok());
  EXPECT_TRUE(absl::StrContains(open->Render(1).status().message(), "ends in a non-text context"));
}

// In text mode neither the value nor the literal text is touched, so even the comment that HTML
// mode drops is kept.
TEST(TemplateEscape, TextModeWritesValuesAsTheyAre) {
  auto t = Template::Parse("t", "<p>{{.}}</p><!-- kept -->", {}, Mode::kText);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*t->Render("<b>"), "<p><b></p><!-- kept -->");
}

}  // namespace
}  // namespace rt::tmpl
