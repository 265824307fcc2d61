/*
 * Runs small templates through the public interface of the engine and compares the output or the
 * error text. Most checks are tables of a template text and what it must give: one for the
 * language, one for texts that must fail in Parse, one for texts that parse but fail in Render.
 * The last tests cover calling a defined template directly, streaming into a Writer, and reading
 * from disk. Data reaches the templates as Value records, some holding borrowed pointers to C++
 * objects, so those objects are declared first and live until the test body ends.
 */
#include "runtime/template/template.h"

#include "absl/strings/match.h"
#include "gtest/gtest.h"
#include "runtime/testing_tempdir.h"

namespace rt::tmpl {
namespace {

// A C++ record handed over without copying: fields borrowed, one method.
struct Row {
  std::string hash;
  int64_t n = 0;
};
class RowObject : public Object {
 public:
  explicit RowObject(const Row& r) : r_(r) {}
  bool Field(std::string_view name, Value* out) const override {
    // The comma operator fills *out first and then returns true. The text is borrowed from the
    // Row, not copied.
    if (name == "Hash") return *out = Value::Ref(r_.hash), true;
    if (name == "N") return *out = Value(r_.n), true;
    if (name == "Plus") {
      // The lambda captures a copy of the number, not this, so the function value stays usable
      // apart from the object. With n = 2, {{.Plus 5}} gives 7.
      int64_t n = r_.n;
      *out = Value::Function(MakeFunc([n](int64_t k) { return n + k; }));
      return true;
    }
    // Reports an unknown name, which execution turns into the "can't evaluate field Nope in type
    // Row" error expected below; the type name there comes from TypeName.
    return false;
  }
  std::string_view TypeName() const override { return "Row"; }

 private:
  // A reference, so the Row must outlive this object and every text borrowed through Field.
  const Row& r_;
};

// Parse and execution errors come back through the same result. Text mode is the default here, so
// expected outputs such as "<a><b><c>" show the language alone, without HTML escaping.
absl::StatusOr<std::string> RunText(std::string_view text, const Value& data, const FuncMap& funcs = {},
                                Mode mode = Mode::kText) {
  auto t = Template::Parse("t", text, funcs, mode);
  if (!t.ok()) return t.status();
  return t->Render(data);
}

TEST(TemplateLanguage, Cases) {
  Row r1{"abc", 2}, r2{"def", 0};
  RowObject o1(r1), o2(r2);
  // Opt is present but null, unlike a name that is absent from the record: reading it is no error,
  // and it counts as false in if and with. Map is given y before x to show that range goes in key
  // order.
  Value data = Value::Record({
      {"Name", "zu"},
      {"Empty", ""},
      {"List", Value(List{"a", "b", "c"})},
      {"None", Value(List{})},
      {"Map", Value::Map({{"y", 2}, {"x", 1}})},
      {"Rows", Value(List{Value::Ref(&o1), Value::Ref(&o2)})},
      {"Opt", Value()},
      {"Sub", Value::Record({{"Deep", "d"}})},
      {"Three", 3},
  });
  FuncMap funcs{
      {"upper", MakeFunc([](std::string s) {
         for (char& c : s) c = static_cast<char>(toupper(c));
         return s;
       })},
      {"join", MakeFunc([](const std::vector<std::string>& v, std::string sep) {
         std::string out;
         // The separator goes before every element but the first, so three items get two
         // separators: "a, b, c".
         for (size_t i = 0; i < v.size(); i++) out += (i ? sep : "") + v[i];
         return out;
       })},
  };
  // Some results worth tracing: {{and .Opt .Opt.Never}} writes nothing because and stops at the
  // null Opt; evaluating .Opt.Never would be an error. {{$x := .}} inside a range declares a new
  // variable, so the outer one still reads "out", while {{$x = 2}} inside an if changes the outer
  // one. print puts a space only between two operands that are both not strings, hence "1 2a3".
  struct Case {
    std::string text, want;
  } cases[] = {
      {"{{.Name}} {{.Sub.Deep}} {{$.Name}}", "zu d zu"},
      {"{{if .Empty}}yes{{else if .Name}}name{{else}}no{{end}}", "name"},
      {"{{if not .Opt}}absent{{end}}{{with .Opt}}never{{else}}-{{end}}", "absent-"},
      {"{{with .Sub}}{{.Deep}}{{end}}", "d"},
      {"{{with $x := .Sub}}{{$x.Deep}}{{end}}", "d"},
      {"{{range .List}}[{{.}}]{{end}}", "[a][b][c]"},
      {"{{range $i, $e := .List}}{{$i}}={{$e}} {{end}}", "0=a 1=b 2=c "},
      {"{{range .None}}x{{else}}empty{{end}}", "empty"},
      {"{{range .Opt}}x{{else}}null{{end}}", "null"},
      {"{{range $k, $v := .Map}}{{$k}}{{$v}}{{end}}", "x1y2"},
      {"{{range .Three}}{{.}}{{end}}", "012"},
      {"{{range .List}}{{if eq . \"b\"}}{{continue}}{{end}}{{.}}{{end}}", "ac"},
      {"{{range .List}}{{if eq . \"b\"}}{{break}}{{end}}{{.}}{{end}}", "a"},
      {"{{range .Rows}}{{.Hash}}:{{.N}}:{{.Plus 5}} {{end}}", "abc:2:7 def:0:5 "},
      {"{{range .Rows}}{{5 | .Plus}}{{end}}", "75"},
      {"{{.Name | upper}} {{upper .Name | printf \"<%s>\"}}", "ZU <ZU>"},
      {"{{join .List \", \"}}", "a, b, c"},
      {"{{$x := 1}}{{if true}}{{$x = 2}}{{end}}{{$x}}", "2"},
      {"{{$x := \"out\"}}{{range .List}}{{$x := .}}{{end}}{{$x}}", "out"},
      {"{{len .List}} {{index .List 1}} {{index .Map \"y\"}} {{len .Name}}", "3 b 2 2"},
      {"{{and .Name .Empty}}|{{or .Empty .Name}}|{{and .Opt .Opt.Never}}", "|zu|"},
      {"{{if and (eq .Three 3) (ne .Name \"x\") (lt 1 2) (ge 2.5 2)}}ok{{end}}", "ok"},
      {"{{eq .Name \"a\" \"zu\"}} {{eq .Opt nil}}", "true true"},
      {"{{print 1 2 \"a\" 3}} {{printf \"%d-%q-%v%%\" 3 \"x\" true}}", "1 2a3 3-\"x\"-true%"},
      {"{{urlquery \"a b&c\"}}", "a%20b%26c"},
      {"a  {{- /* gone */ -}}  b {{- \" c \" -}} d", "ab c d"},
      {"{{define \"item\"}}<{{.}}>{{end}}{{range .List}}{{template \"item\" .}}{{end}}", "<a><b><c>"},
      {"{{block \"b\" .Name}}[{{.}}]{{end}}", "[zu]"},
      {"{{`raw \\n`}} {{\"esc\\t\\\"q\\\"\"}} {{-3}} {{1.5}}", "raw \\n esc\t\"q\" -3 1.5"},
      {"{{(index .List 2)}}{{(.Sub).Deep}}", "cd"},
  };
  for (const auto& c : cases) {
    auto out = RunText(c.text, data, funcs);
    // Stops the test on an error, since the next line dereferences the result; a mere mismatch
    // there lets the remaining cases run.
    ASSERT_TRUE(out.ok()) << c.text << ": " << out.status();
    EXPECT_EQ(*out, c.want) << c.text;
  }
}

TEST(TemplateLanguage, ParseErrorsNameTemplateLineAndColumn) {
  FuncMap funcs{{"f", MakeFunc([](int64_t i) { return i; })}};
  // Lines and columns count from 1. An unclosed action is placed at its braces (column 3 in "b
  // {{.X"), a stray {{end}} at its keyword, just after the braces, and a missing end where the
  // text stops: column 6, past the five characters of "{{.}}".
  struct Case {
    std::string text, want;
  } cases[] = {
      {"a\nb {{.X", "template: t:2:3: unclosed action"},
      {"{{range .X}}\n{{.}}", "template: t:2:6: unexpected EOF: unclosed {{range}} begun at line 1 column 3"},
      {"{{if .X}}{{else}}{{else}}{{end}}", "expected end"},
      {"{{end}}", "template: t:1:3: unexpected {{end}}"},
      {"{{nosuch 1}}", "template: t:1:3: function \"nosuch\" not defined"},
      {"{{$y}}", "undefined variable \"$y\""},
      {"{{break}}", "{{break}} outside {{range}}"},
      {"{{.X \"a}}", "unterminated quoted string"},
      {"{{/* open", "unclosed comment"},
      {"{{define \"a\"}}x{{end}}{{define \"a\"}}y{{end}}", "multiple definition of template \"a\""},
      {"{{template \"missing\"}}", "no such template \"missing\""},
      {"{{.X | 3}}", "non executable command in pipeline stage 2"},
  };
  for (const auto& c : cases) {
    auto t = Template::Parse("t", c.text, funcs, Mode::kHTML);
    ASSERT_FALSE(t.ok()) << c.text;
    // A substring match, so a case may give the whole message with its position or just the
    // telling part.
    EXPECT_TRUE(absl::StrContains(t.status().message(), c.want)) << c.text << ": " << t.status();
  }
}

TEST(TemplateLanguage, ExecutionErrorsNameTemplateLineAndField) {
  // The explicit return type lets the lambda yield an error, which the MakeFunc wrapper passes on
  // as the failure of the call.
  FuncMap funcs{{"twice", MakeFunc([](int64_t i) { return 2 * i; })},
                {"fail", MakeFunc([]() -> absl::StatusOr<std::string> { return absl::InternalError("broken"); })}};
  Row r{"h", 1};
  RowObject o(r);
  Value data = Value::Record({{"Name", "zu"}, {"Row", Value::Ref(&o)}, {"Opt", Value()}});
  struct Case {
    std::string text, want;
  } cases[] = {
      {"x\n  {{.Missing}}", "template: t:2:3: executing \"t\" at <.Missing>: can't evaluate field Missing in type record"},
      {"{{.Row.Nope}}", "can't evaluate field Nope in type Row"},
      {"{{twice .Name}}", "at <twice>: error calling twice: argument 1: expected int; got string"},
      {"{{twice 1 2}}", "wrong number of arguments: want 1, got 2"},
      {"{{fail}}", "error calling fail: broken"},
      {"{{.Opt.Field}}", "nil value evaluating field Field"},
      {"{{.Name 1}}", "Name is not a method but has arguments"},
      {"{{range .Name}}{{end}}", "range can't iterate over string"},
      {"{{eq .Name 1}}", "incompatible types for comparison"},
      {"{{index .Name 1}}", "can't index string"},
      {"{{define \"r\"}}{{template \"r\" .}}{{end}}{{template \"r\" .}}", "exceeded maximum template depth (1000)"},
  };
  for (const auto& c : cases) {
    auto t = Template::Parse("t", c.text, funcs, Mode::kHTML);
    // Parsing has to succeed first, which shows that these faults surface only with data. Even the
    // template that calls itself without end parses, and is stopped at run time by the depth
    // limit.
    ASSERT_TRUE(t.ok()) << c.text << ": " << t.status();
    auto out = t->Render(data);
    ASSERT_FALSE(out.ok()) << c.text;
    EXPECT_TRUE(absl::StrContains(out.status().message(), c.want)) << c.text << ": " << out.status();
  }
}

TEST(TemplateLanguage, ExecuteTemplateAndStreaming) {
  auto t = Template::Parse("page", "{{define \"row\"}}<{{.}}>{{end}}{{range .}}{{template \"row\" .}}{{end}}",
                           {}, Mode::kText);
  ASSERT_TRUE(t.ok()) << t.status();
  std::string out;
  // Here the dot is the text "x" itself, as the row template is entered directly and not through
  // the range of the page.
  ASSERT_TRUE(t->ExecuteTemplate(&out, "row", "x").ok());
  EXPECT_EQ(out, "<x>");
  EXPECT_TRUE(absl::IsNotFound(t->ExecuteTemplate(&out, "nope", "x")));

  // Streamed in pieces: the whole text arrives, in more than one write.
  struct Sink : Writer {
    std::string got;
    int writes = 0;
    absl::Status Write(std::string_view d) override {
      got.append(d);
      writes++;
      return absl::OkStatus();
    }
  } sink;
  // Each item is written as 10 letters plus "<" and ">", 12 bytes, so the output is 240000 bytes:
  // several times the piece size of about 32 KiB, which makes more than one write certain.
  List many(20000, Value(std::string(10, 'a')));
  ASSERT_TRUE(t->Execute(sink, Value(many)).ok());
  EXPECT_EQ(sink.got.size(), 20000u * 12);
  EXPECT_GT(sink.writes, 1);
}

TEST(TemplateLanguage, ParseFile) {
  rt::testutil::TempDir dir("template-test-");
  ASSERT_TRUE(WriteFile(dir / "page.html", "<b>{{.}}</b>").ok());
  auto t = Template::ParseFile(dir / "page.html");
  ASSERT_TRUE(t.ok()) << t.status();
  EXPECT_EQ(t->name(), "page.html");
  // ParseFile is called without a mode, so the default HTML escaping applies and "<" comes out as
  // a character reference.
  EXPECT_EQ(*t->Render("<"), "<b>&lt;</b>");
  auto missing = Template::ParseFile(dir / "none.html");
  EXPECT_TRUE(absl::StartsWith(missing.status().message(), "reading the template: ")) << missing.status();
  // The first path does not exist and is passed over; with that path alone, the search ends in
  // NotFound.
  auto found = FindFile({dir / "none.html", dir / "page.html"});
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, dir / "page.html");
  EXPECT_TRUE(absl::IsNotFound(FindFile({dir / "none.html"}).status()));
}

}  // namespace
}  // namespace rt::tmpl
