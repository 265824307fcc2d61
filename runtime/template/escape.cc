// The escaping analysis: the HTML context of every action, found by
// running the template's text through a small state machine of the HTML
// around it, and the escapers each context calls for.
#include <set>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "runtime/status.h"
#include "runtime/template/tree.h"

namespace rt::tmpl::internal {

namespace {

// Where in the HTML the text stands. The order matters: Describe indexes its names by these
// values. kTagName and kAttrName outlive a text only when it stops in the middle of a name.
enum class St : uint8_t {
  kText, kTagName, kTag, kAttrName, kAfterName, kBeforeValue, kAttr, kRCDATA, kScript, kStyle, kComment, kEndTag,
};
enum class Delim : uint8_t { kNone, kDouble, kSingle, kSpace };
enum class AttrT : uint8_t { kNormal, kURL, kJS, kCSS };
// How far a URL value has come: nothing written yet, before any "?" or "#", after one, or unknown
// because two branches disagree about it.
enum class UrlP : uint8_t { kNone, kPre, kQuery, kUnknown };
// Position inside JavaScript: plain code, the three kinds of quoted string, and the two kinds of
// comment.
enum class JsS : uint8_t { kExpr, kDq, kSq, kTmpl, kLine, kBlock };
enum class El : uint8_t { kNone, kScript, kStyle, kTitle, kTextarea };

// A full context. The default value is plain text, and equality covers every field, so a
// transition that leaves a state must also reset the fields belonging to it; a leftover delim or
// url would make equal places compare as different.
struct Ctx {
  St st = St::kText;
  Delim delim = Delim::kNone;
  AttrT attr = AttrT::kNormal;
  UrlP url = UrlP::kNone;
  JsS js = JsS::kExpr;
  El el = El::kNone;
  bool operator==(const Ctx&) const = default;
  bool IsText() const { return *this == Ctx{}; }
  // Names the copy of a template escaped for this context. The start of a double-quoted URL
  // attribute gives "6.1.1.0.0.0".
  std::string Key() const {
    return absl::StrCat(static_cast<int>(st), ".", static_cast<int>(delim), ".", static_cast<int>(attr), ".",
                        static_cast<int>(url), ".", static_cast<int>(js), ".", static_cast<int>(el));
  }
  std::string Describe() const {
    static const char* const names[] = {"text", "tag name", "tag", "attribute name", "after attribute name",
                                        "before attribute value", "attribute value", "RCDATA", "script", "style",
                                        "HTML comment", "end tag"};
    return names[static_cast<int>(st)];
  }
};

bool IsHTMLSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool IsNameChar(char c) {
  return absl::ascii_isalnum(static_cast<unsigned char>(c)) || c == '-' || c == ':' || c == '_';
}

// Picks out the elements whose content is not ordinary HTML text; the rest give kNone.
El ElementOf(std::string_view name) {
  std::string n = absl::AsciiStrToLower(std::string(name));
  if (n == "script") return El::kScript;
  if (n == "style") return El::kStyle;
  if (n == "title") return El::kTitle;
  if (n == "textarea") return El::kTextarea;
  return El::kNone;
}

// Decides by the name alone, after dropping a "data-" prefix and a namespace: "data-src" is judged
// as "src" and "xlink:href" as "href", both URLs. An "xmlns:" declaration holds a URL too.
AttrT AttrTypeOf(std::string_view name) {
  std::string n = absl::AsciiStrToLower(std::string(name));
  if (absl::StartsWith(n, "data-")) n = n.substr(5);
  if (size_t colon = n.find(':'); colon != std::string::npos) {
    if (n.substr(0, colon) == "xmlns") return AttrT::kURL;
    n = n.substr(colon + 1);
  }
  if (absl::StartsWith(n, "on")) return AttrT::kJS;
  if (n == "style") return AttrT::kCSS;
  // Allocated once and not freed, so no destructor runs at exit.
  static const std::set<std::string>* urls = new std::set<std::string>{
      "href", "src", "action", "formaction", "cite", "poster", "background", "longdesc", "usemap", "codebase",
      "data", "icon", "manifest", "profile", "classid", "archive", "ping", "srcset"};
  if (urls->contains(n)) return AttrT::kURL;
  // Custom names are judged by their parts: "data-thumb-url" becomes "thumb-url" and is taken as a
  // URL.
  if (absl::StrContains(n, "src") || absl::StrContains(n, "uri") || absl::StrContains(n, "url")) return AttrT::kURL;
  return AttrT::kNormal;
}

// The context of an element's content.
Ctx Content(El el) {
  Ctx c;
  switch (el) {
    case El::kScript: c.st = St::kScript; break;
    case El::kStyle: c.st = St::kStyle; break;
    case El::kTitle:
    case El::kTextarea: c.st = St::kRCDATA; break;
    case El::kNone: break;
  }
  c.el = el;
  return c;
}

// Where "</name" (any case) begins in s from i, or npos.
size_t FindEndTag(std::string_view s, size_t i, std::string_view name) {
  while (true) {
    size_t lt = s.find("</", i);
    if (lt == std::string_view::npos) return lt;
    std::string_view rest = s.substr(lt + 2);
    if (rest.size() >= name.size() && absl::EqualsIgnoreCase(absl::string_view(rest.data(), name.size()),
                                                            absl::string_view(name.data(), name.size()))) {
      // The name has to end here too: "</scripts>" does not close a script.
      if (rest.size() == name.size() || !IsNameChar(rest[name.size()])) return lt;
    }
    i = lt + 2;
  }
}

// One step of the JS machine at s[i]; returns the bytes consumed.
size_t JSStep(JsS* js, std::string_view s, size_t i) {
  char c = s[i];
  switch (*js) {
    case JsS::kExpr:
      if (c == '"') *js = JsS::kDq;
      else if (c == '\'') *js = JsS::kSq;
      else if (c == '`') *js = JsS::kTmpl;
      else if (c == '/' && i + 1 < s.size() && s[i + 1] == '/') *js = JsS::kLine, i++;
      else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') *js = JsS::kBlock, i++;
      return 1 + (*js == JsS::kLine || *js == JsS::kBlock ? 1 : 0);
    case JsS::kDq:
    case JsS::kSq:
    case JsS::kTmpl: {
      char q = *js == JsS::kDq ? '"' : *js == JsS::kSq ? '\'' : '`';
      // Skips the escaped byte as well, so \" does not close the string.
      if (c == '\\') return i + 1 < s.size() ? 2 : 1;
      if (c == q) *js = JsS::kExpr;
      return 1;
    }
    case JsS::kLine:
      if (c == '\n') *js = JsS::kExpr;
      return 1;
    case JsS::kBlock:
      if (c == '*' && i + 1 < s.size() && s[i + 1] == '/') {
        *js = JsS::kExpr;
        return 2;
      }
      return 1;
  }
  return 1;
}

// Runs text through the machine from c, appending what is written of it
// (HTML comments dropped) to out.
Ctx Transition(Ctx c, std::string_view s, std::string* out) {
  size_t i = 0;
  while (i < s.size()) {
    switch (c.st) {
      case St::kText: {
        size_t lt = s.find('<', i);
        if (lt == std::string_view::npos) {
          out->append(s.substr(i));
          return c;
        }
        out->append(s.substr(i, lt - i));
        i = lt;
        // Nothing is appended here or in kComment, which is how comments vanish from the output.
        if (s.substr(i, 4) == "<!--") {
          c.st = St::kComment;
          i += 4;
        } else if (i + 1 < s.size() && absl::ascii_isalpha(static_cast<unsigned char>(s[i + 1]))) {
          c.st = St::kTagName;
          out->push_back('<');
          i++;
        } else if (s.substr(i, 2) == "</" && i + 2 < s.size() &&
                   absl::ascii_isalpha(static_cast<unsigned char>(s[i + 2]))) {
          c.st = St::kEndTag;
          out->append("</");
          // Only "</" is consumed; kEndTag copies the name and the rest up to '>'.
          i += 2;
        } else if (i + 1 == s.size() || (i + 2 == s.size() && s[i + 1] == '/')) {
          // A "<" that a value after it could turn into a tag.
          out->append("&lt;");
          i++;
        } else {
          // A '<' that starts no tag, as in "a < b", stays as written.
          out->push_back('<');
          i++;
        }
        break;
      }
      case St::kTagName: {
        size_t j = i;
        while (j < s.size() && IsNameChar(s[j])) j++;
        out->append(s.substr(i, j - i));
        // If the text resumes just after a finished name, j equals i and the element found earlier
        // is kept.
        if (j > i) c.el = ElementOf(s.substr(i, j - i));
        if (j < s.size()) c.st = St::kTag;  // else the name may go on
        i = j;
        break;
      }
      case St::kEndTag: {
        size_t gt = s.find('>', i);
        if (gt == std::string_view::npos) {
          out->append(s.substr(i));
          return c;
        }
        out->append(s.substr(i, gt + 1 - i));
        c = Ctx{};
        i = gt + 1;
        break;
      }
      case St::kTag: {
        char ch = s[i];
        // '/' is treated like a space, so "<br/>" reaches '>' and closes as usual.
        if (IsHTMLSpace(ch) || ch == '/') {
          out->push_back(ch);
          i++;
        } else if (ch == '>') {
          out->push_back(ch);
          i++;
          c = Content(c.el);
        } else {
          size_t j = i;
          while (j < s.size() && !IsHTMLSpace(s[j]) && s[j] != '=' && s[j] != '>' && s[j] != '/') j++;
          // Only '=' can get here with an empty name; without this step the loop would not
          // advance.
          if (j == i) j++;  // a stray character; HTML takes it as a name
          out->append(s.substr(i, j - i));
          c.attr = AttrTypeOf(s.substr(i, j - i));
          // At the end of the text the name is left open, and kAttrName picks it up in the next
          // one.
          c.st = j == s.size() ? St::kAttrName : St::kAfterName;
          i = j;
        }
        break;
      }
      case St::kAttrName: {
        // A name that went on past the end of the previous text.
        size_t j = i;
        while (j < s.size() && !IsHTMLSpace(s[j]) && s[j] != '=' && s[j] != '>' && s[j] != '/') j++;
        out->append(s.substr(i, j - i));
        c.st = St::kAfterName;
        i = j;
        break;
      }
      case St::kAfterName: {
        char ch = s[i];
        if (IsHTMLSpace(ch)) {
          out->push_back(ch);
          i++;
        } else if (ch == '=') {
          out->push_back(ch);
          i++;
          c.st = St::kBeforeValue;
        } else {
          // An attribute without a value, such as "disabled". The byte is not consumed; kTag reads
          // it again as '>', '/' or the next name.
          c.st = St::kTag;
          c.attr = AttrT::kNormal;
        }
        break;
      }
      case St::kBeforeValue: {
        char ch = s[i];
        if (IsHTMLSpace(ch)) {
          out->push_back(ch);
          i++;
        } else if (ch == '"' || ch == '\'') {
          out->push_back(ch);
          i++;
          c.st = St::kAttr;
          c.delim = ch == '"' ? Delim::kDouble : Delim::kSingle;
          c.url = UrlP::kNone;
          c.js = JsS::kExpr;
        } else if (ch == '>') {
          // An empty value, as in "<a href=>". '>' is left for kTag, which then enters the
          // element's content.
          c.st = St::kTag;
          c.attr = AttrT::kNormal;
        } else {
          // The byte is the first of an unquoted value, so it is left for kAttr.
          c.st = St::kAttr;
          c.delim = Delim::kSpace;
          c.url = UrlP::kNone;
          c.js = JsS::kExpr;
        }
        break;
      }
      case St::kAttr: {
        // A quoted value ends at its own quote only; an unquoted one ends at HTML space or '>'.
        size_t end = c.delim == Delim::kDouble   ? s.find('"', i)
                     : c.delim == Delim::kSingle ? s.find('\'', i)
                                                 : s.find_first_of(" \t\n\f\r>", i);
        std::string_view value = s.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
        switch (c.attr) {
          case AttrT::kURL:
            // Any bytes at all move the URL past its start; a "?" or "#" then moves it on to the
            // query. A value of "/s?q=" ends as kQuery, and an action after it is escaped as a
            // query part.
            if (!value.empty() && c.url == UrlP::kNone) c.url = UrlP::kPre;
            if (value.find_first_of("?#") != std::string_view::npos) c.url = UrlP::kQuery;
            break;
          case AttrT::kJS:
            // In onclick="f('{{.X}}')" the text before the action ends in kSq, so X is escaped as
            // the inside of a string.
            for (size_t k = 0; k < value.size();) k += JSStep(&c.js, value, k);
            break;
          default: break;
        }
        out->append(value);
        // The value goes on after the action, so delim, url and js are kept as they are.
        if (end == std::string_view::npos) return c;
        i = end;
        // A closing quote belongs to the value and is written here; the space or '>' after an
        // unquoted value is left for kTag.
        if (c.delim != Delim::kSpace) {
          out->push_back(s[i]);
          i++;
        }
        c.st = St::kTag;
        c.delim = Delim::kNone;
        c.attr = AttrT::kNormal;
        c.url = UrlP::kNone;
        c.js = JsS::kExpr;
        break;
      }
      case St::kRCDATA:
      case St::kStyle: {
        // kRCDATA serves two elements, so el decides whose end tag is looked for.
        std::string_view name = c.el == El::kStyle ? "style" : c.el == El::kTitle ? "title" : "textarea";
        size_t end = FindEndTag(s, i, name);
        if (end == std::string_view::npos) {
          out->append(s.substr(i));
          return c;
        }
        out->append(s.substr(i, end - i));
        // i stays at "</", which kText then reads as an ordinary end tag.
        c = Ctx{};
        i = end;
        break;
      }
      case St::kScript: {
        // The element ends at "</script" whatever the script's state.
        size_t end = FindEndTag(s, i, "script");
        size_t stop = end == std::string_view::npos ? s.size() : end;
        std::string_view body = s.substr(i, stop - i);
        // The state is tracked across the whole body so that an action knows whether it stands in
        // code, a string or a comment.
        for (size_t k = 0; k < body.size();) k += JSStep(&c.js, body, k);
        out->append(body);
        if (end == std::string_view::npos) return c;
        c = Ctx{};
        i = end;
        break;
      }
      case St::kComment: {
        size_t end = s.find("-->", i);
        // The comment is still open: the rest of the text is dropped, and actions in it get kDrop
        // until "-->" is found.
        if (end == std::string_view::npos) return c;
        c = Ctx{};
        i = end + 3;
        break;
      }
    }
  }
  return c;
}

// Walks each template from the text context and records in every action the escapers its place
// calls for. A template called from another context gets a copy of its own, made by Analyze from
// the untouched original. Walk, Visit and Analyze call one another as templates nest, passing the
// current context along.
class Escaper {
 public:
  explicit Escaper(Set* set) : set_(set), originals_(set->trees) {}

  // Loops over originals_ because Analyze adds to and replaces entries of set_->trees.
  absl::Status Run() {
    for (const auto& [name, tree] : originals_) {
      if (!tree.defined) continue;
      Ctx end;
      RT_RETURN_IF_ERROR(Analyze(name, Ctx{}, &end));
      if (!end.IsText()) {
        // Recorded rather than returned as an error: a template that ends inside a tag, say, can
        // still be called by another that goes on from there.
        set_->bad_end[name] = absl::StrCat("template: ", name, ": ends in a non-text context: ", end.Describe());
      }
    }
    return absl::OkStatus();
  }

 private:
  // The copy of template name escaped for start, analyzed once; its end
  // context in *end.
  absl::Status Analyze(const std::string& name, Ctx start, Ctx* end, std::string* key = nullptr) {
    // The copy for plain text keeps the plain name and so replaces the original in the set. Others
    // get a suffix, for example "link$6.1.1.0.0.0".
    std::string k = start.IsText() ? name : absl::StrCat(name, "$", start.Key());
    if (key != nullptr) *key = k;
    if (auto it = ends_.find(k); it != ends_.end()) {
      *end = it->second;
      return absl::OkStatus();
    }
    if (in_progress_.contains(k)) {
      // A recursive call: taken to end where it began, checked below.
      *end = start;
      return absl::OkStatus();
    }
    auto orig = originals_.find(name);
    // Also covers a name that is present in the set but was not defined.
    if (orig == originals_.end() || !orig->second.defined) {
      return absl::InvalidArgumentError(absl::StrCat("template: no such template \"", name, "\""));
    }
    in_progress_.insert(k);
    // Works on a copy; the original stays unescaped for other contexts, and a failed walk stores
    // nothing.
    Tree t = orig->second;
    t.name = k;
    std::string saved = current_;
    // ErrAt reports current_, so it is set for the walk and put back for the caller, whose later
    // errors must name the caller.
    current_ = name;
    Ctx c = start;
    absl::Status st = Walk(&t.nodes, &c);
    current_ = saved;
    // Erased before the status is looked at, so the set is right on failure too.
    in_progress_.erase(k);
    RT_RETURN_IF_ERROR(st);
    // The inner call was given the start context as its end. If the walk came out elsewhere,
    // everything after that call was escaped for the wrong place.
    if (called_recursively_.contains(k) && !(c == start)) {
      return absl::InvalidArgumentError(
          absl::StrCat("template: ", name, ": a recursive template ends in another context than it begins"));
    }
    ends_[k] = c;
    set_->trees[k] = std::move(t);
    *end = c;
    return absl::OkStatus();
  }

  absl::Status ErrAt(const Node& n, std::string_view msg) const {
    return absl::InvalidArgumentError(
        absl::StrCat("template: ", current_, ":", n.pos.line, ":", n.pos.col, ": ", std::string(msg)));
  }

  // A name that may go on, taken as ended (what follows is no name).
  static Ctx Settled(Ctx c) {
    if (c.st == St::kTagName) c.st = St::kTag;
    if (c.st == St::kAttrName) c.st = St::kAfterName;
    return c;
  }

  // Finds one context for the code after two branches. Equal contexts, or ones equal once names
  // are settled, join as they are; two URL values may also differ in url alone. Otherwise *ok is
  // false.
  static Ctx Join(const Ctx& a0, const Ctx& b0, bool* ok) {
    *ok = true;
    if (a0 == b0) return a0;
    Ctx a = Settled(a0), b = Settled(b0);
    if (a == b) return a;
    Ctx x = a, y = b;
    x.url = y.url = UrlP::kNone;
    if (x == y && a.st == St::kAttr && a.attr == AttrT::kURL) {
      Ctx r = a;
      bool query = a.url == UrlP::kQuery || b.url == UrlP::kQuery;
      // With "/x?q=" in one branch and nothing in the other, the next action may or may not be in
      // the query, so kUnknown makes it an error. With "/x" against nothing the result is kNone,
      // the stricter start-of-URL treatment.
      r.url = query ? UrlP::kUnknown : UrlP::kNone;
      return r;
    }
    *ok = false;
    return a;
  }

  absl::Status Walk(std::vector<Node>* nodes, Ctx* c) {
    for (Node& n : *nodes) RT_RETURN_IF_ERROR(Visit(&n, c));
    return absl::OkStatus();
  }

  // Rewrites the node in place and moves *c from the context before it to the one after it.
  absl::Status Visit(Node* n, Ctx* c) {
    switch (n->kind) {
      case Node::kText: {
        std::string out;
        *c = Transition(*c, n->text, &out);
        n->text = std::move(out);
        return absl::OkStatus();
      }
      case Node::kAction: {
        if (!n->pipe.decl.empty()) return absl::OkStatus();  // a declaration writes nothing
        return ActionEscapers(*n, c, &n->esc);
      }
      case Node::kIf:
      case Node::kWith:
      case Node::kRange: {
        // Both branches start from the same context. Without an else, b stays at the start, so the
        // body alone has to end in a context that joins with it.
        Ctx a = *c, b = *c;
        RT_RETURN_IF_ERROR(Walk(&n->body, &a));
        RT_RETURN_IF_ERROR(Walk(&n->else_body, &b));
        const char* kw = n->kind == Node::kIf ? "if" : n->kind == Node::kWith ? "with" : "range";
        if (n->kind == Node::kRange) {
          // The body runs again after itself: it must end where it began.
          if (!(Settled(a) == Settled(*c))) {
            return ErrAt(*n, absl::StrCat("{{range}} body ends in a context (", a.Describe(),
                                          ") other than the one it begins in (", c->Describe(), ")"));
          }
        }
        bool ok;
        Ctx j = Join(a, b, &ok);
        if (!ok) {
          return ErrAt(*n, absl::StrCat("{{", kw, "}} branches end in different contexts: ", a.Describe(), ", ",
                                        b.Describe()));
        }
        *c = j;
        return absl::OkStatus();
      }
      case Node::kTemplate: {
        Ctx end;
        std::string key;
        // Must be formed exactly as in Analyze, since it is looked up in the same sets.
        std::string k = c->IsText() ? n->text : absl::StrCat(n->text, "$", c->Key());
        // Noted before the call, because Analyze answers a recursive call with a guess that it
        // checks by this set.
        if (in_progress_.contains(k)) called_recursively_.insert(k);
        absl::Status st = Analyze(n->text, *c, &end, &key);
        if (!st.ok()) return ErrAt(*n, std::string(st.message()));
        // The node now names the copy escaped for this context, not the original.
        n->text = key;
        *c = end;
        return absl::OkStatus();
      }
      case Node::kBreak:
      case Node::kContinue: return absl::OkStatus();
    }
    return absl::OkStatus();
  }

  // Adds the escapers in the order in which ApplyEscapers runs them: the language of the place
  // first, the HTML attribute around it last. *c moves on only where the action itself begins or
  // continues an attribute value.
  absl::Status ActionEscapers(const Node& n, Ctx* c, std::vector<Esc>* esc) {
    switch (c->st) {
      case St::kText: esc->push_back(Esc::kHTML); return absl::OkStatus();
      // Not kHTML, which lets values of kind kHTML through unchanged; here a "</title>" in one
      // would end the element.
      case St::kRCDATA: esc->push_back(Esc::kAttr); return absl::OkStatus();
      case St::kComment: esc->push_back(Esc::kDrop); return absl::OkStatus();
      case St::kTagName:
      case St::kEndTag: return ErrAt(n, "action inside a tag name");
      case St::kTag:
      case St::kAttrName:
      case St::kAfterName: return ErrAt(n, "action in an attribute name");
      case St::kStyle: esc->push_back(Esc::kCSS); return absl::OkStatus();
      case St::kScript: JSEscapers(c->js, esc); return absl::OkStatus();
      case St::kBeforeValue:
        // The action is the first thing after '=', so it begins an unquoted value. The state is
        // set up as Transition does for one, and the kAttr case goes on from there.
        c->st = St::kAttr;
        c->delim = Delim::kSpace;
        c->url = UrlP::kNone;
        c->js = JsS::kExpr;
        [[fallthrough]];
      case St::kAttr: {
        // Without quotes a space would end the value, so spaces have to be escaped as well.
        Esc base = c->delim == Delim::kSpace ? Esc::kAttrNoSpace : Esc::kAttr;
        switch (c->attr) {
          case AttrT::kNormal: break;
          case AttrT::kCSS: esc->push_back(Esc::kCSS); break;
          case AttrT::kJS: JSEscapers(c->js, esc); break;
          case AttrT::kURL:
            switch (c->url) {
              // At the start of the URL the value may bring its own scheme, so it is checked
              // first. After that the URL counts as begun, and a second action in the same value
              // gets kURLNorm alone.
              case UrlP::kNone:
                esc->push_back(Esc::kURLFilter);
                esc->push_back(Esc::kURLNorm);
                c->url = UrlP::kPre;
                break;
              case UrlP::kPre: esc->push_back(Esc::kURLNorm); break;
              case UrlP::kQuery: esc->push_back(Esc::kURLQuery); break;
              case UrlP::kUnknown:
                return ErrAt(n, "action in an ambiguous URL context (a branch before it may or may not add \"?\")");
            }
            break;
        }
        // A dropped value needs no attribute escaping. The list is still empty here for a normal
        // attribute, which gets just the base escaper.
        if (esc->empty() || esc->back() != Esc::kDrop) esc->push_back(base);
        return absl::OkStatus();
      }
    }
    return absl::OkStatus();
  }

  // In plain code the action becomes a whole JSON value with its own quotes if needed; inside a
  // string only the contents are escaped; inside a comment nothing is written.
  static void JSEscapers(JsS js, std::vector<Esc>* esc) {
    switch (js) {
      case JsS::kExpr: esc->push_back(Esc::kJSValue); break;
      case JsS::kDq:
      case JsS::kSq:
      case JsS::kTmpl: esc->push_back(Esc::kJSString); break;
      case JsS::kLine:
      case JsS::kBlock: esc->push_back(Esc::kDrop); break;
    }
  }

  Set* set_;
  // A copy taken before the first change. Copies for every context start from it, so none is
  // escaped twice.
  const std::map<std::string, Tree, std::less<>> originals_;
  // The end context of each finished copy, by key; a hit saves a second walk.
  std::map<std::string, Ctx> ends_;
  // Keys being walked now, and those among them that were called again meanwhile.
  std::set<std::string> in_progress_, called_recursively_;
  std::string current_;
};

constexpr std::string_view kHex = "0123456789ABCDEF";

// A URL without a scheme passes, and so does one whose first colon comes after "/", "?" or "#":
// "a/b:c" is a relative path. Otherwise the scheme must be one of the three below in any case, so
// "javascript:x" is refused.
bool SafeScheme(std::string_view u) {
  size_t colon = u.find(':');
  if (colon == std::string_view::npos) return true;
  size_t stop = u.find_first_of("/?#");
  if (stop != std::string_view::npos && stop < colon) return true;  // a relative path with a colon later
  std::string scheme = absl::AsciiStrToLower(std::string(u.substr(0, colon)));
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

// Whether a URL keeps byte c as it is: unreserved bytes, and within a
// path (not query) the reserved ones and "%" too.
bool URLKeep(unsigned char c, bool query) {
  if (absl::ascii_isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') return true;
  // In a query part, bytes such as "&", "=" and "%" would be read as syntax, so they are escaped:
  // "a&b" becomes "a%26b".
  if (query) return false;
  switch (c) {
    case '!': case '#': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case '/':
    // "%" is kept so that an already escaped "%20" does not turn into "%2520".
    case ':': case ';': case '=': case '?': case '@': case '[': case ']': case '%':
      return true;
    default: return false;
  }
}

// For unquoted attribute values: besides the usual characters it escapes white space, "=" and "`",
// so "a b" becomes "a&#32;b" and stays one value.
void AppendHTMLEscapedNoSpace(std::string_view s, std::string* out) {
  for (char c : s) {
    switch (c) {
      case '&': out->append("&amp;"); break;
      case '<': out->append("&lt;"); break;
      case '>': out->append("&gt;"); break;
      case '"': out->append("&#34;"); break;
      case '\'': out->append("&#39;"); break;
      case '\0': out->append("&#xfffd;"); break;
      case ' ': out->append("&#32;"); break;
      case '\t': out->append("&#9;"); break;
      case '\n': out->append("&#10;"); break;
      case '\f': out->append("&#12;"); break;
      case '\r': out->append("&#13;"); break;
      case '=': out->append("&#61;"); break;
      case '`': out->append("&#96;"); break;
      default: out->push_back(c);
    }
  }
}

}  // namespace

absl::Status Escape(Set* set) {
  Escaper e(set);
  return e.Run();
}

// Copies unchanged stretches in one go; start is the first byte not yet written. For "a<b", i = 1
// writes "a" and "&lt;" and sets start to 2, and the last append writes "b".
void AppendHTMLEscaped(std::string_view s, std::string* out) {
  size_t start = 0;
  for (size_t i = 0; i < s.size(); i++) {
    const char* rep;
    switch (s[i]) {
      case '&': rep = "&amp;"; break;
      case '<': rep = "&lt;"; break;
      case '>': rep = "&gt;"; break;
      case '"': rep = "&#34;"; break;
      case '\'': rep = "&#39;"; break;
      case '\0': rep = "&#xfffd;"; break;
      // Goes on with the for loop, so rep is set whenever the lines below are reached.
      default: continue;
    }
    out->append(s.data() + start, i - start);
    out->append(rep);
    start = i + 1;
  }
  out->append(s.data() + start, s.size() - start);
}

// Works byte by byte, so a UTF-8 character becomes several escapes: "é" gives "%C3%A9".
void AppendURLEscaped(std::string_view s, bool query, std::string* out) {
  for (unsigned char c : s) {
    if (URLKeep(c, query)) {
      out->push_back(static_cast<char>(c));
    } else {
      out->push_back('%');
      out->push_back(kHex[c >> 4]);
      out->push_back(kHex[c & 15]);
    }
  }
}

void AppendJSStringEscaped(std::string_view s, std::string* out) {
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '\\': out->append("\\\\"); continue;
      case '"': out->append("\\u0022"); continue;
      case '\'': out->append("\\u0027"); continue;
      case '`': out->append("\\u0060"); continue;
      // Keeps "${" in a value from opening an expression in a template string.
      case '$': out->append("\\u0024"); continue;
      case '<': out->append("\\u003c"); continue;
      case '>': out->append("\\u003e"); continue;
      case '&': out->append("\\u0026"); continue;
      case '\n': out->append("\\n"); continue;
      case '\r': out->append("\\r"); continue;
      case '\t': out->append("\\t"); continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      out->append("\\u00");
      out->push_back(kHex[c >> 4]);
      out->push_back(kHex[c & 15]);
      continue;
    }
    // U+2028 and U+2029 end a line in older JS.
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out->append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
      // The loop's own i++ passes the third byte.
      i += 2;
      continue;
    }
    out->push_back(static_cast<char>(c));
  }
}

// Feeds the value through the escapers in order, each reading what the one before it wrote, and
// appends the last result to out. The two shortcuts at the top must give the same output as the
// general loop below them.
absl::Status ApplyEscapers(const std::vector<Esc>& esc, const Value& v, std::string* out) {
  if (esc.empty()) {
    v.AppendText(out);
    return absl::OkStatus();
  }
  // Relies on the kinds from kString to kCSS standing together in the enum; for these Str() is
  // read directly, for others the text is made first.
  const bool text = v.kind() >= Value::Kind::kString && v.kind() <= Value::Kind::kCSS;
  // The fast paths: one text escaper over a text.
  if (esc.size() == 1 && (esc[0] == Esc::kHTML || esc[0] == Esc::kAttr) && text) {
    if (esc[0] == Esc::kHTML && v.kind() == Value::Kind::kHTML) {
      out->append(v.Str());
    } else {
      AppendHTMLEscaped(v.Str(), out);
    }
    return absl::OkStatus();
  }
  // URLs in attributes, escaped in one pass.
  if (esc.back() == Esc::kAttr && esc.size() <= 3 && (esc[0] == Esc::kURLNorm || esc[0] == Esc::kURLQuery ||
                                                     (esc[0] == Esc::kURLFilter && esc[1] == Esc::kURLNorm))) {
    // Declared outside the branch because in may point into it until the loop ends.
    std::string tmp;
    std::string_view in;
    if (text) {
      in = v.Str();
    } else {
      tmp = v.Text();
      in = tmp;
    }
    // The replacement begins with "#" and holds only bytes that URLKeep lets through, so the loop
    // writes it unchanged.
    if (esc[0] == Esc::kURLFilter && v.kind() != Value::Kind::kURL && !SafeScheme(in)) in = "#ZUTMPL";
    // A value of kind kURL keeps its reserved characters even in a query.
    const bool query = esc[0] == Esc::kURLQuery && v.kind() != Value::Kind::kURL;
    for (unsigned char c : in) {
      if (URLKeep(c, query)) {
        // Of the bytes URLKeep lets through, only these two need HTML escaping; "<", ">" and the
        // double quote have become percent escapes.
        switch (c) {
          case '&': out->append("&amp;"); break;
          case '\'': out->append("&#39;"); break;
          default: out->push_back(static_cast<char>(c));
        }
      } else {
        out->push_back('%');
        out->push_back(kHex[c >> 4]);
        out->push_back(kHex[c & 15]);
      }
    }
    return absl::OkStatus();
  }
  std::string cur, next;
  bool first = true;
  for (size_t k = 0; k < esc.size(); k++) {
    Esc e = esc[k];
    next.clear();
    // The last escaper writes straight to out, the others to a scratch buffer.
    std::string* dst = k + 1 == esc.size() ? out : &next;
    std::string in_text;
    std::string_view in;
    if (first) {
      if (text) {
        in = v.Str();
      } else {
        in_text = v.Text();
        in = in_text;
      }
    } else {
      in = cur;
    }
    // The kind describes only the original value; the output of an escaper is plain text.
    const Value::Kind kind = first ? v.kind() : Value::Kind::kString;
    switch (e) {
      case Esc::kHTML:
        if (kind == Value::Kind::kHTML) {
          dst->append(in);
        } else {
          AppendHTMLEscaped(in, dst);
        }
        break;
      case Esc::kAttr: AppendHTMLEscaped(in, dst); break;
      case Esc::kAttrNoSpace: AppendHTMLEscapedNoSpace(in, dst); break;
      case Esc::kURLFilter:
        if (kind != Value::Kind::kURL && !SafeScheme(in)) {
          dst->append("#ZUTMPL");
        } else {
          dst->append(in);
        }
        break;
      case Esc::kURLNorm: AppendURLEscaped(in, false, dst); break;
      case Esc::kURLQuery: AppendURLEscaped(in, kind != Value::Kind::kURL, dst); break;
      case Esc::kJSValue:
        // As the first step it writes the value itself as JSON, not its text as a string.
        if (first) {
          v.AppendJSON(dst);
        } else {
          Value(std::string(in)).AppendJSON(dst);
        }
        break;
      case Esc::kJSString: AppendJSStringEscaped(in, dst); break;
      case Esc::kCSS:
        if (kind == Value::Kind::kCSS) {
          dst->append(in);
        } else {
          // Text not marked as CSS is not escaped but replaced by a fixed harmless word.
          dst->append("ZUTMPL");
        }
        break;
      // ActionEscapers adds nothing after kDrop, so at this point out has not been touched.
      case Esc::kDrop: return absl::OkStatus();
    }
    // Only now may cur change: in was a view of it while the escaper ran. The swap also lets both
    // buffers keep their memory.
    if (dst == &next) std::swap(cur, next);
    first = false;
  }
  return absl::OkStatus();
}

}  // namespace rt::tmpl::internal
