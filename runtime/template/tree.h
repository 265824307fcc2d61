// The parse tree of a template set, the escaping analysis that annotates it,
// and the escapers it chooses. Internal to the engine.
#ifndef ZU_RUNTIME_TEMPLATE_TREE_H_
#define ZU_RUNTIME_TEMPLATE_TREE_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "runtime/template/template.h"

namespace rt::tmpl::internal {

struct Pos {
  int line = 0, col = 0;
};

struct Pipe;

// One operand of a command: the dot, a field chain of the dot, a variable,
// a function name, a literal or a parenthesized pipeline, each optionally
// followed by a field chain.
struct Operand {
  enum Kind { kDot, kField, kVar, kFunc, kLiteral, kPipe };
  Kind kind = kDot;
  std::string name;                 // variable ("$x") or function name
  std::vector<std::string> fields;  // ".A.B" after it (kField: the chain itself)
  Value literal;
  std::shared_ptr<Pipe> pipe;
  Pos pos;
  std::string text;  // as written, for errors ("<.Field>")
  const Func* fn = nullptr;  // kFunc of the table (not a built-in), resolved when parsed
};

struct Cmd {
  std::vector<Operand> args;
  Pos pos;
};

struct Pipe {
  std::vector<std::string> decl;  // variables declared or assigned
  bool assign = false;            // "=" rather than ":="
  std::vector<Cmd> cmds;
  Pos pos;
};

// How an action's value is written, in order.
enum class Esc : uint8_t {
  kHTML,         // element text: SafeHTML as it is, else escaped
  kAttr,         // a quoted attribute value: escaped
  kAttrNoSpace,  // an unquoted attribute value: escaped, blanks and = ` too
  kURLFilter,    // start of a URL: an unsafe scheme becomes "#ZUTMPL"
  kURLNorm,      // within a URL: invalid bytes %-escaped
  kURLQuery,     // past "?" or "#": every reserved byte %-escaped
  kJSValue,      // a script expression: JSON; SafeJS as it is
  kJSString,     // inside a JS string literal: the content escaped
  kCSS,          // a style: SafeCSS as it is, else "ZUTMPL"
  kDrop,         // inside an HTML or JS comment: nothing written
};

struct Node {
  enum Kind { kText, kAction, kIf, kRange, kWith, kTemplate, kBreak, kContinue };
  Kind kind = kText;
  Pos pos;
  std::string text;  // kText: the text; kTemplate: the template called
  Pipe pipe;
  bool has_pipe = false;
  std::vector<Node> body, else_body;  // "else if"/"else with": one node in else_body
  std::vector<Esc> esc;               // kAction, after the analysis
  const struct Tree* target = nullptr;  // kTemplate, resolved once the set is complete
};

struct Tree {
  std::string name;
  std::vector<Node> nodes;
  bool defined = false;  // has a body (not only a forward reference)
};

struct Set {
  Mode mode = Mode::kHTML;
  FuncMap funcs;
  // Templates by name; escaped copies for other start contexts are added
  // under "name$context".
  std::map<std::string, Tree, std::less<>> trees;
  // Names that end in a context other than element text when executed
  // from the start (an error to execute them directly).
  std::map<std::string, std::string, std::less<>> bad_end;
};

// Parses text into set as name (and what it defines). Errors name
// "template: NAME:LINE:COL: ".
absl::Status ParseInto(Set* set, const std::string& name, std::string_view text);
// Runs the escaping analysis over every template of set (HTML mode).
absl::Status Escape(Set* set);
// Points each template call at its tree (when it exists) and each function
// operand at its function; the set's trees and funcs must not change after.
void Resolve(Set* set);
// The escapers, applied at execution.
absl::Status ApplyEscapers(const std::vector<Esc>& esc, const Value& v, std::string* out);
void AppendHTMLEscaped(std::string_view s, std::string* out);
void AppendURLEscaped(std::string_view s, bool query, std::string* out);
void AppendJSStringEscaped(std::string_view s, std::string* out);

}  // namespace rt::tmpl::internal

#endif  // ZU_RUNTIME_TEMPLATE_TREE_H_
