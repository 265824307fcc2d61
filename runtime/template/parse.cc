// The lexer and parser of the template language.
#include <algorithm>
#include <charconv>
#include <set>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "runtime/status.h"
#include "runtime/template/tree.h"

namespace rt::tmpl::internal {

namespace {

// Turns template text into trees of nodes held in a Set, then binds the names in them. ParseInto
// makes a Parser, whose Run has the lexer split the whole text into tokens and then walks them by
// recursive descent: node lists hold actions, actions hold pipelines, pipelines hold commands,
// commands hold operands, and a parenthesized operand leads back to a pipeline. Finished trees
// enter the Set through Add. Resolve is a separate pass that fills in function and template
// pointers, so it has to run after the texts that define the called templates.
constexpr std::string_view kLeft = "{{", kRight = "}}";

// Keywords such as if and range have no kind of their own: they arrive as kIdent and the parser
// tells them apart by text. kField is a dot with a name, as in .A, while kDot is the dot alone.
enum class Tok {
  kText, kLeft, kRight, kIdent, kField, kDot, kVar, kString, kNumber, kLParen, kRParen, kPipe, kDeclare,
  kAssign, kComma, kEOF,
};

struct Token {
  Tok kind;
  std::string text;  // kText/kString: the (decoded) text; others as written
  // Byte offset into the source; PosOf turns it into a line and column.
  size_t off = 0;
  // Whether white space came before the token inside its action. This separates $x.A, one operand
  // with a field chain, from $x .A, which is two operands.
  bool space_before = false;
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsIdent(char c) { return absl::ascii_isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Run alternates between plain text, which it cuts out itself, and actions, which it hands to
// LexAction before resuming where that stopped. The lexer holds a view of the source and a
// reference to the name, so both must outlive it.
class Lexer {
 public:
  Lexer(std::string_view src, const std::string& name) : src_(src), name_(name) {
    lines_.push_back(0);
    for (size_t i = 0; i < src.size(); i++) {
      if (src[i] == '\n') lines_.push_back(i + 1);
    }
  }

  Pos PosOf(size_t off) const {
    auto it = std::upper_bound(lines_.begin(), lines_.end(), off);
    size_t line = static_cast<size_t>(it - lines_.begin());
    return Pos{static_cast<int>(line), static_cast<int>(off - lines_[line - 1] + 1)};
  }

  absl::Status ErrorAt(size_t off, std::string_view msg) const {
    Pos p = PosOf(off);
    return absl::InvalidArgumentError(absl::StrCat("template: ", name_, ":", p.line, ":", p.col, ": ", std::string(msg)));
  }

  // The whole text as tokens.
  absl::Status Run(std::vector<Token>* out) {
    size_t i = 0;
    bool trim_next = false;
    while (i <= src_.size()) {
      size_t l = src_.find(kLeft, i);
      size_t end = l == std::string_view::npos ? src_.size() : l;
      std::string_view text = src_.substr(i, end - i);
      // The action or comment before this text ended in a trim marker. i advances with the text,
      // so the token's offset still points at its first kept character.
      if (trim_next) {
        while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1), i++;
      }
      // A minus counts as a trim marker only with white space after it; {{-3}} is an action
      // holding the number -3.
      bool trim_before = l != std::string_view::npos && l + 3 < src_.size() && src_[l + 2] == '-' &&
                         IsSpace(src_[l + 3]);
      if (trim_before) {
        while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
      }
      if (!text.empty()) out->push_back(Token{Tok::kText, std::string(text), i, false});
      if (l == std::string_view::npos) break;
      // A marker takes two more characters, the minus and one white space: in {{- x}} at offset 0,
      // p is 4, the x.
      size_t p = l + 2 + (trim_before ? 2 : 0);
      // A comment: {{/* ... */}}, with optional trim markers.
      size_t q = p;
      while (q < src_.size() && IsSpace(src_[q]) && trim_before) q++;
      if (src_.substr(q, 2) == "/*") {
        size_t c = src_.find("*/", q + 2);
        if (c == std::string_view::npos) return ErrorAt(l, "unclosed comment");
        size_t r = c + 2;
        bool trim_after = false;
        if (src_.substr(r, 3) == " -}") {
          trim_after = true;
          r += 2;
        }
        if (src_.substr(r, 2) != kRight) return ErrorAt(c, "comment ends before closing delimiter");
        i = r + 2;
        trim_next = trim_after;
        continue;
      }
      out->push_back(Token{Tok::kLeft, "{{", l, false});
      bool trim_after = false;
      RT_RETURN_IF_ERROR(LexAction(p, l, out, &i, &trim_after));
      trim_next = trim_after;
    }
    out->push_back(Token{Tok::kEOF, "", src_.size(), false});
    return absl::OkStatus();
  }

 private:
  // Lexes from p, inside the action, through its closing delimiter. On success *next is the offset
  // just past that delimiter. *trim_after is written only when a trim marker is found, so the
  // caller must start it as false. left is where an unclosed action gets reported.
  absl::Status LexAction(size_t p, size_t left, std::vector<Token>* out, size_t* next, bool* trim_after) {
    bool space = false;
    while (true) {
      if (p >= src_.size()) return ErrorAt(left, "unclosed action");
      char c = src_[p];
      if (IsSpace(c)) {
        // " -}}" trims what follows.
        if (src_.substr(p + 1, 3) == "-}}") {
          *trim_after = true;
          out->push_back(Token{Tok::kRight, "}}", p + 2, true});
          *next = p + 4;
          return absl::OkStatus();
        }
        space = true;
        p++;
        continue;
      }
      if (src_.substr(p, 2) == kRight) {
        out->push_back(Token{Tok::kRight, "}}", p, space});
        *next = p + 2;
        return absl::OkStatus();
      }
      size_t start = p;
      Token t{Tok::kEOF, "", start, space};
      space = false;
      if (c == '(') {
        t.kind = Tok::kLParen, p++;
      } else if (c == ')') {
        t.kind = Tok::kRParen, p++;
      } else if (c == '|') {
        t.kind = Tok::kPipe, p++;
      } else if (c == ',') {
        t.kind = Tok::kComma, p++;
      } else if (c == ':' && src_.substr(p, 2) == ":=") {
        t.kind = Tok::kDeclare, p += 2;
      } else if (c == '=') {
        t.kind = Tok::kAssign, p++;
      } else if (c == '"') {
        t.kind = Tok::kString;
        RT_RETURN_IF_ERROR(LexQuoted(&p, &t.text));
      } else if (c == '`') {
        size_t e = src_.find('`', p + 1);
        if (e == std::string_view::npos) return ErrorAt(p, "unterminated raw quoted string");
        t.kind = Tok::kString;
        t.text = std::string(src_.substr(p + 1, e - p - 1));
        p = e + 1;
      } else if (c == '$') {
        // A bare $ is also a kVar, since the loop may match no characters.
        p++;
        while (p < src_.size() && IsIdent(src_[p])) p++;
        t.kind = Tok::kVar;
      } else if (c == '.') {
        p++;
        if (p < src_.size() && absl::ascii_isdigit(static_cast<unsigned char>(src_[p]))) {
          return ErrorAt(start, "bad number syntax");
        }
        if (p < src_.size() && IsIdent(src_[p])) {
          while (p < src_.size() && IsIdent(src_[p])) p++;
          t.kind = Tok::kField;
        } else {
          t.kind = Tok::kDot;
        }
      } else if (absl::ascii_isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '+') {
        p++;
        // Accepts more than valid numbers, such as 12abc or a lone minus, and leaves the verdict
        // to ParseOperand. A sign is taken in only after e or E, so 1e-5 is one token, while 1-5
        // becomes two, which ParseCmd refuses for want of a space.
        while (p < src_.size() && (IsIdent(src_[p]) || src_[p] == '.' ||
                                   ((src_[p] == '-' || src_[p] == '+') && (src_[p - 1] == 'e' || src_[p - 1] == 'E')))) {
          p++;
        }
        t.kind = Tok::kNumber;
      } else if (IsIdent(c)) {
        while (p < src_.size() && IsIdent(src_[p])) p++;
        t.kind = Tok::kIdent;
      } else {
        return ErrorAt(p, absl::StrCat("unexpected \"", std::string(1, c), "\" in action"));
      }
      // Strings already hold their decoded text. The other kinds keep the source slice, so a
      // kField still has its dot and a kVar its $.
      if (t.kind != Tok::kString) t.text = std::string(src_.substr(start, p - start));
      out->push_back(std::move(t));
    }
  }

  // Decodes the string whose opening quote is at *p, appending to *out, and on success leaves *p
  // after the closing quote. A raw newline or the end of the source before that quote is an error,
  // reported at the opening quote.
  absl::Status LexQuoted(size_t* p, std::string* out) {
    size_t start = *p;
    size_t i = *p + 1;
    while (true) {
      if (i >= src_.size() || src_[i] == '\n') return ErrorAt(start, "unterminated quoted string");
      char c = src_[i];
      if (c == '"') break;
      if (c != '\\') {
        out->push_back(c);
        i++;
        continue;
      }
      if (i + 1 >= src_.size()) return ErrorAt(start, "unterminated quoted string");
      char e = src_[i + 1];
      i += 2;
      switch (e) {
        case 'n': out->push_back('\n'); break;
        case 't': out->push_back('\t'); break;
        case 'r': out->push_back('\r'); break;
        case '\\': out->push_back('\\'); break;
        case '"': out->push_back('"'); break;
        case '\'': out->push_back('\''); break;
        case 'x': {
          // Exactly two hex digits are needed: \x41 gives A. from_chars stops at the first
          // character that is not a hex digit, so comparing its end pointer rejects \x4g. The
          // length is tested first to keep the read inside src_.
          if (i + 2 > src_.size()) return ErrorAt(start, "bad escape in quoted string");
          unsigned v = 0;
          auto r = std::from_chars(src_.data() + i, src_.data() + i + 2, v, 16);
          if (r.ptr != src_.data() + i + 2) return ErrorAt(start, "bad escape in quoted string");
          out->push_back(static_cast<char>(v));
          i += 2;
          break;
        }
        default: return ErrorAt(start, "bad escape in quoted string");
      }
    }
    *p = i + 1;
    return absl::OkStatus();
  }

  std::string_view src_;
  const std::string& name_;
  std::vector<size_t> lines_;
};

// Function names that ParseOperand accepts even if the set does not supply them. Allocated once
// and never destroyed, so no destructor runs at exit.
const std::set<std::string, std::less<>>& Builtins() {
  static const auto* b = new std::set<std::string, std::less<>>{
      "and", "or", "not", "len", "index", "eq", "ne", "lt", "le", "gt", "ge", "print", "printf", "urlquery"};
  return *b;
}

// One instance parses one text. The methods share the cursor pos_, which goes back only where
// ParsePipe rewinds it, and the scope, range and open-block state. An error return can leave that
// state half unwound, so a Parser is finished once it has failed.
class Parser {
 public:
  Parser(Set* set, std::string name, std::string_view src) : set_(set), name_(std::move(name)), lex_(src, name_) {}

  absl::Status Run() {
    // Lexing completes before parsing starts, so a lexical error anywhere in the text is reported
    // first and leaves the set untouched.
    RT_RETURN_IF_ERROR(lex_.Run(&toks_));
    Tree top;
    top.name = name_;
    vars_.push_back({"$"});
    std::string end;
    RT_RETURN_IF_ERROR(ParseList(&top.nodes, &end, /*top=*/true));
    top.defined = true;
    // The top tree goes in last, after the trees of the define and block actions inside it; Add
    // depends on that order when names coincide.
    return Add(std::move(top));
  }

 private:
  // Past the end both Peek and Next keep returning the last token, the kEOF that the lexer
  // appends. Lookahead therefore needs no bounds check, but toks_ must not be empty.
  const Token& Peek(size_t k = 0) const { return toks_[std::min(pos_ + k, toks_.size() - 1)]; }
  const Token& Next() { return toks_[std::min(pos_++, toks_.size() - 1)]; }
  absl::Status Err(const Token& t, std::string_view msg) const { return lex_.ErrorAt(t.off, msg); }

  // Text holding nothing but definitions makes a blank top tree. Parsing {{define "a"}}x{{end}}
  // under the name a adds the define first, and the blank top tree is then dropped instead of
  // failing as a duplicate. An empty node list counts as blank, since all_of is true for it.
  absl::Status Add(Tree t) {
    auto it = set_->trees.find(t.name);
    if (it != set_->trees.end() && it->second.defined) {
      // A body of only white space does not replace a definition.
      bool blank = std::all_of(t.nodes.begin(), t.nodes.end(), [](const Node& n) {
        return n.kind == Node::kText && std::all_of(n.text.begin(), n.text.end(), IsSpace);
      });
      if (blank) return absl::OkStatus();
      // A blank definition gives way to one with content; two with content under one name are an
      // error.
      bool old_blank = std::all_of(it->second.nodes.begin(), it->second.nodes.end(), [](const Node& n) {
        return n.kind == Node::kText && std::all_of(n.text.begin(), n.text.end(), IsSpace);
      });
      if (!old_blank) {
        return absl::InvalidArgumentError(
            absl::StrCat("template: ", name_, ": multiple definition of template \"", t.name, "\""));
      }
    }
    set_->trees[t.name] = std::move(t);
    return absl::OkStatus();
  }

  // Parses nodes until {{end}} or {{else ...}} (which it leaves unread
  // past the keyword, naming it in *end), or the end of the text at the top.
  absl::Status ParseList(std::vector<Node>* nodes, std::string* end, bool top = false) {
    while (true) {
      const Token& t = Peek();
      if (t.kind == Tok::kEOF) {
        if (top) return absl::OkStatus();
        // Callers push the block's keyword index on open_ before a nested list is parsed, so
        // back() exists. An "else if" pushes nothing, so an unclosed chain is reported at its
        // first keyword.
        const Token& o = toks_[open_.back()];
        Pos p = lex_.PosOf(o.off);
        return Err(t, absl::StrCat("unexpected EOF: unclosed {{", o.text, "}} begun at line ", p.line, " column ", p.col));
      }
      if (t.kind == Tok::kText) {
        // Text tokens can meet where a comment stood, or across a define, which adds no node to
        // this list. Joining them keeps such a run in one node.
        if (!nodes->empty() && nodes->back().kind == Node::kText) {
          nodes->back().text += t.text;
          Next();
          continue;
        }
        Node n;
        n.kind = Node::kText;
        n.pos = lex_.PosOf(t.off);
        n.text = t.text;
        nodes->push_back(std::move(n));
        Next();
        continue;
      }
      // {{
      const Token& left = Next();
      const Token& kw = Peek();
      if (kw.kind == Tok::kIdent) {
        if (kw.text == "end" || kw.text == "else") {
          if (top) return Err(kw, absl::StrCat("unexpected {{", kw.text, "}}"));
          Next();
          *end = kw.text;
          if (kw.text == "end") RT_RETURN_IF_ERROR(ExpectRight("end"));
          return absl::OkStatus();
        }
        if (kw.text == "if" || kw.text == "range" || kw.text == "with") {
          // Only the opening delimiter has been read so far, so pos_ is the index of the keyword.
          open_.push_back(pos_);
          Next();
          Node n;
          RT_RETURN_IF_ERROR(ParseControl(kw.text, left, &n));
          open_.pop_back();
          nodes->push_back(std::move(n));
          continue;
        }
        if (kw.text == "define" || kw.text == "block") {
          if (kw.text == "define" && !top) return Err(kw, "unexpected {{define}} inside a block");
          open_.push_back(pos_);
          Next();
          RT_RETURN_IF_ERROR(ParseDefine(kw.text == "block", left, nodes));
          open_.pop_back();
          continue;
        }
        if (kw.text == "template") {
          Next();
          Node n;
          RT_RETURN_IF_ERROR(ParseTemplateCall(left, &n));
          nodes->push_back(std::move(n));
          continue;
        }
        if (kw.text == "break" || kw.text == "continue") {
          Next();
          if (range_depth_ == 0) return Err(kw, absl::StrCat("{{", kw.text, "}} outside {{range}}"));
          Node n;
          n.kind = kw.text == "break" ? Node::kBreak : Node::kContinue;
          n.pos = lex_.PosOf(kw.off);
          RT_RETURN_IF_ERROR(ExpectRight(kw.text));
          nodes->push_back(std::move(n));
          continue;
        }
      }
      Node n;
      n.kind = Node::kAction;
      n.pos = lex_.PosOf(left.off);
      n.has_pipe = true;
      RT_RETURN_IF_ERROR(ParsePipe(&n.pipe, "command", /*decl_ok=*/true, Tok::kRight));
      Next();  // }}
      nodes->push_back(std::move(n));
    }
  }

  absl::Status ExpectRight(std::string_view what) {
    const Token& t = Next();
    if (t.kind != Tok::kRight) return Err(t, absl::StrCat("unexpected \"", t.text, "\" in ", std::string(what)));
    return absl::OkStatus();
  }

  // Entered just after the keyword and returns past the matching {{end}}, with the node's body and
  // else_body filled.
  absl::Status ParseControl(const std::string& kw, const Token& left, Node* n) {
    n->kind = kw == "if" ? Node::kIf : kw == "range" ? Node::kRange : Node::kWith;
    n->pos = lex_.PosOf(left.off);
    n->has_pipe = true;
    // Names declared by the pipeline stay visible through the body and the else part; the resize
    // at the end drops them together with names declared inside.
    size_t mark = vars_.back().size();
    RT_RETURN_IF_ERROR(ParsePipe(&n->pipe, kw, /*decl_ok=*/true, Tok::kRight, kw == "range"));
    Next();  // }}
    if (kw == "range") range_depth_++;
    std::string end;
    RT_RETURN_IF_ERROR(ParseList(&n->body, &end));
    // Lowered before the else part is parsed, so a {{break}} there belongs to an enclosing range,
    // or is an error if there is none.
    if (kw == "range") range_depth_--;
    if (end == "else") {
      // "else if" / "else with": one nested node of the same kind, which ends the chain.
      if ((kw == "if" || kw == "with") && Peek().kind == Tok::kIdent && (Peek().text == "if" || Peek().text == "with")) {
        // The nested call reads the {{end}} that closes the whole chain, so none is expected here.
        // Having no {{ of its own, the nested node takes the position of its keyword. Either of if
        // and with may follow either.
        Token left2 = Peek();
        Next();
        Node nested;
        RT_RETURN_IF_ERROR(ParseControl(left2.text, left2, &nested));
        n->else_body.push_back(std::move(nested));
      } else {
        RT_RETURN_IF_ERROR(ExpectRight("else"));
        std::string end2;
        RT_RETURN_IF_ERROR(ParseList(&n->else_body, &end2));
        if (end2 != "end") return Err(Peek(), absl::StrCat("expected end; found {{else}}"));
      }
    }
    vars_.back().resize(mark);
    return absl::OkStatus();
  }

  // Parses the body into a tree of its own and adds it to the set. A define leaves nothing in
  // nodes, while a block also leaves a kTemplate node there that calls the new tree in place.
  absl::Status ParseDefine(bool block, const Token& left, std::vector<Node>* nodes) {
    const Token& nameTok = Next();
    if (nameTok.kind != Tok::kString) return Err(nameTok, "expected a quoted template name");
    Tree t;
    t.name = nameTok.text;
    Node call;
    if (block) {
      call.kind = Node::kTemplate;
      call.pos = lex_.PosOf(left.off);
      call.text = t.name;
      if (Peek().kind != Tok::kRight) {
        call.has_pipe = true;
        RT_RETURN_IF_ERROR(ParsePipe(&call.pipe, "block", false, Tok::kRight));
      }
    }
    RT_RETURN_IF_ERROR(ExpectRight(block ? "block" : "define"));
    vars_.push_back({"$"});
    // The body starts outside any range, so a {{break}} in a block cannot reach the range around
    // that block. The saved depth returns once the body is done.
    int saved_range = range_depth_;
    range_depth_ = 0;
    std::string end;
    RT_RETURN_IF_ERROR(ParseList(&t.nodes, &end));
    range_depth_ = saved_range;
    vars_.pop_back();
    if (end != "end") return Err(Peek(), "unexpected {{else}} in define");
    t.defined = true;
    RT_RETURN_IF_ERROR(Add(std::move(t)));
    if (block) nodes->push_back(std::move(call));
    return absl::OkStatus();
  }

  // The name is not looked up here, so a call may come before the definition; ResolveNodes binds
  // it later.
  absl::Status ParseTemplateCall(const Token& left, Node* n) {
    const Token& nameTok = Next();
    if (nameTok.kind != Tok::kString) return Err(nameTok, "expected a quoted template name");
    n->kind = Node::kTemplate;
    n->pos = lex_.PosOf(left.off);
    n->text = nameTok.text;
    if (Peek().kind != Tok::kRight) {
      n->has_pipe = true;
      RT_RETURN_IF_ERROR(ParsePipe(&n->pipe, "template", false, Tok::kRight));
    }
    called_.insert(n->text);
    return ExpectRight("template");
  }

  bool Declared(std::string_view v) const {
    for (const auto& scope : vars_) {
      if (std::find(scope.begin(), scope.end(), v) != scope.end()) return true;
    }
    return false;
  }

  // A pipeline up to (not past) the token until.
  absl::Status ParsePipe(Pipe* p, std::string_view context, bool decl_ok, Tok until, bool range = false) {
    p->pos = lex_.PosOf(Peek().off);
    // Declarations: "$x :=", "$x =", "$i, $e :=".
    if (decl_ok && Peek().kind == Tok::kVar) {
      // A leading variable may open a declaration or be an ordinary operand, as in {{$x.A}}. The
      // names are read tentatively, and without := or = after them pos_ goes back so that ParseCmd
      // sees the variable again.
      size_t save = pos_;
      std::vector<std::string> names{Next().text};
      if (range && Peek().kind == Tok::kComma) {
        Next();
        if (Peek().kind == Tok::kVar) names.push_back(Next().text);
      }
      if (Peek().kind == Tok::kDeclare || Peek().kind == Tok::kAssign) {
        bool assign = Next().kind == Tok::kAssign;
        if (assign) {
          // Assignment needs names that already exist, and for that reason adds none to the scope
          // further down.
          for (const auto& v : names) {
            if (!Declared(v)) return Err(toks_[save], absl::StrCat("undefined variable \"", v, "\""));
          }
        }
        p->decl = names;
        p->assign = assign;
      } else {
        pos_ = save;
      }
    }
    while (true) {
      Cmd c;
      c.pos = lex_.PosOf(Peek().off);
      RT_RETURN_IF_ERROR(ParseCmd(&c, until));
      p->cmds.push_back(std::move(c));
      const Token& t = Peek();
      if (t.kind == Tok::kPipe) {
        Next();
        continue;
      }
      if (t.kind == until) break;
      if (t.kind == Tok::kEOF) return Err(t, "unclosed action");
      return Err(t, absl::StrCat("unexpected \"", t.text, "\" in ", std::string(context)));
    }
    if (p->cmds.empty() || p->cmds[0].args.empty()) return Err(Peek(), absl::StrCat("missing value for ", std::string(context)));
    // Every command has at least one argument by now, as ParseCmd refuses empty ones, so args[0]
    // exists. Stages are reported from 1: {{.A | 3}} fails at i = 1 as stage 2.
    for (size_t i = 1; i < p->cmds.size(); i++) {
      const Operand& a = p->cmds[i].args[0];
      if (a.kind == Operand::kLiteral) return Err(Peek(), absl::StrCat("non executable command in pipeline stage ", i + 1));
    }
    // Declared after the pipeline, so "$x := $x" reads the outer one.
    if (!p->assign) {
      for (const auto& v : p->decl) vars_.back().push_back(v);
    }
    return absl::OkStatus();
  }

  // Collects operands up to a pipe, a closing parenthesis or until, leaving that token unread.
  // Stopping at a parenthesis even when until is }} lets ParsePipe report a stray one.
  absl::Status ParseCmd(Cmd* c, Tok until) {
    while (true) {
      const Token& t = Peek();
      if (t.kind == until || t.kind == Tok::kPipe || t.kind == Tok::kRParen) break;
      if (t.kind == Tok::kEOF) return Err(t, "unclosed action");
      // The first operand needs no space before it. A field directly after an operand does not get
      // this far, because ParseOperand has already taken it into the chain.
      if (!c->args.empty() && !t.space_before) return Err(t, absl::StrCat("missing space before \"", t.text, "\""));
      Operand o;
      RT_RETURN_IF_ERROR(ParseOperand(&o));
      c->args.push_back(std::move(o));
    }
    if (c->args.empty()) return Err(Peek(), "empty command");
    return absl::OkStatus();
  }

  // Reads one operand and the field chain attached to it. A parenthesis recurses into ParsePipe,
  // which stops at the closing one. For .A.B, fields becomes A and B, and text is rebuilt as .A.B.
  absl::Status ParseOperand(Operand* o) {
    const Token& t = Next();
    o->pos = lex_.PosOf(t.off);
    o->text = t.text;
    switch (t.kind) {
      case Tok::kDot: o->kind = Operand::kDot; break;
      case Tok::kField:
        o->kind = Operand::kField;
        o->fields.push_back(t.text.substr(1));
        break;
      case Tok::kVar:
        if (!Declared(t.text)) return Err(t, absl::StrCat("undefined variable \"", t.text, "\""));
        o->kind = Operand::kVar;
        o->name = t.text;
        break;
      case Tok::kString:
        o->kind = Operand::kLiteral;
        o->literal = Value(t.text);
        o->text = absl::StrCat("\"", t.text, "\"");
        break;
      case Tok::kNumber: {
        o->kind = Operand::kLiteral;
        int64_t i;
        double f;
        // Integers are tried first, so 3 is an int64_t and 3.0 a double. A whole number too large
        // for int64_t fails the first test and becomes a double. Hex spellings such as 0x1F are
        // refused by both branches.
        if (absl::SimpleAtoi(t.text, &i)) {
          o->literal = Value(i);
        } else if (t.text.find_first_of("xX") == std::string::npos && absl::SimpleAtod(t.text, &f)) {
          o->literal = Value(f);
        } else {
          return Err(t, absl::StrCat("bad number syntax: \"", t.text, "\""));
        }
        break;
      }
      case Tok::kIdent:
        // These words are tested before the function lookup, so a function in the set named true,
        // false or nil cannot be reached.
        if (t.text == "true" || t.text == "false") {
          o->kind = Operand::kLiteral;
          o->literal = Value(t.text == "true");
        } else if (t.text == "nil") {
          o->kind = Operand::kLiteral;
        } else {
          // An unknown function is a parse error, so the set's funcs must be filled before its
          // texts are parsed.
          if (!Builtins().contains(t.text) && !set_->funcs.contains(t.text)) {
            return Err(t, absl::StrCat("function \"", t.text, "\" not defined"));
          }
          o->kind = Operand::kFunc;
          o->name = t.text;
        }
        break;
      case Tok::kLParen: {
        o->kind = Operand::kPipe;
        o->pipe = std::make_shared<Pipe>();
        RT_RETURN_IF_ERROR(ParsePipe(o->pipe.get(), "parenthesized pipeline", false, Tok::kRParen));
        Next();  // )
        o->text = "(...)";
        break;
      }
      default: return Err(t, absl::StrCat("unexpected \"", t.text, "\" in operand"));
    }
    // A field chain right after it: $x.A, (pipe).A, .A.B
    while (Peek().kind == Tok::kField && !Peek().space_before) {
      // A literal or a bare function name takes no fields. A call's result can have them when
      // parenthesized, as in (index . 0).A.
      if (o->kind == Operand::kLiteral || o->kind == Operand::kFunc) {
        return Err(Peek(), absl::StrCat("unexpected ", Peek().text, " after ", o->text));
      }
      const Token& f = Next();
      o->fields.push_back(f.text.substr(1));
      absl::StrAppend(&o->text, f.text);
    }
    return absl::OkStatus();
  }

  Set* set_;
  // Must stay declared before lex_, which is constructed with a reference to it; members are
  // initialized in declaration order.
  std::string name_;
  Lexer lex_;
  // Not changed once lexing is done, which is why the parse methods can hold Token references
  // across calls to Next.
  std::vector<Token> toks_;
  size_t pos_ = 0;
  // Names in scope, one list for each tree being parsed, the innermost last. Each list starts with
  // $.
  std::vector<std::vector<std::string>> vars_;
  // How many range bodies of the current tree enclose the cursor; at 0, break and continue are
  // errors.
  int range_depth_ = 0;
  std::set<std::string> called_;
  std::vector<size_t> open_;  // the keyword tokens of the blocks open
};

}  // namespace

namespace {

void ResolvePipe(Set* set, Pipe* p);

// Descends into body and else_body but not into the called tree, so templates that call themselves
// do not make this loop.
void ResolveNodes(Set* set, std::vector<Node>* nodes) {
  for (Node& n : *nodes) {
    if (n.has_pipe) ResolvePipe(set, &n.pipe);
    if (n.kind == Node::kTemplate) {
      auto it = set->trees.find(n.text);
      n.target = it == set->trees.end() ? nullptr : &it->second;
    }
    ResolveNodes(set, &n.body);
    ResolveNodes(set, &n.else_body);
  }
}

void ResolvePipe(Set* set, Pipe* p) {
  for (Cmd& c : p->cmds) {
    for (Operand& o : c.args) {
      if (o.kind == Operand::kFunc) {
        // A builtin that the set's funcs lacks passes the parser and ends up with a null fn here.
        auto it = set->funcs.find(o.name);
        o.fn = it == set->funcs.end() ? nullptr : &it->second;
      }
      // Parenthesized operands carry a pipeline of their own, whose functions need binding too.
      if (o.pipe) ResolvePipe(set, o.pipe.get());
    }
  }
}

}  // namespace

// The pointers refer to entries inside the set, so they hold only as long as those entries do.
// Calling this again is fine, as each pointer is looked up afresh, and it is needed after a later
// text defines a template that had resolved to null.
void Resolve(Set* set) {
  for (auto& [name, tree] : set->trees) ResolveNodes(set, &tree.nodes);
}

// Can be called repeatedly on one set to gather templates from several texts. It leaves the
// function and template pointers unbound; Resolve does that.
absl::Status ParseInto(Set* set, const std::string& name, std::string_view text) {
  Parser p(set, name, text);
  return p.Run();
}

}  // namespace rt::tmpl::internal
