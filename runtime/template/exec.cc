// Execution of a parsed set, and the public entry points.
#include <algorithm>
#include <filesystem>

#include "absl/container/inlined_vector.h"
#include "absl/strings/str_format.h"
#include "runtime/log.h"
#include "runtime/status.h"
#include "runtime/template/template.h"
#include "runtime/template/tree.h"

namespace rt::tmpl {

namespace internal {
namespace {

// Counts nested template calls, not loops: 1000 levels pass and the next one fails, which turns
// endless recursion into an error.
constexpr int kMaxDepth = 1000;
// Matters only with a Writer: 32768 bytes are gathered before a write. The size is tested after an
// append, so one long text can make a larger write.
constexpr size_t kFlushAt = 32 << 10;

using Args = absl::InlinedVector<Value, 4>;

// A range test on the enum: it relies on the text kinds standing together from kString to kCSS, so
// a kind inserted between them becomes text everywhere below.
bool IsText(const Value& v) { return v.kind() >= Value::Kind::kString && v.kind() <= Value::Kind::kCSS; }
bool IsNum(const Value& v) { return v.kind() == Value::Kind::kInt || v.kind() == Value::Kind::kFloat; }

// Cuts a tree name at the first '$', so "v$x" is reported as "v"; without a '$' find gives npos
// and the whole name stays.
std::string BaseName(std::string_view tree) { return std::string(tree.substr(0, tree.find('$'))); }

// Walks the node trees of one run. Walk and Visit handle nodes and output, EvalPipe, EvalCmd and
// EvalArg compute values, and Chain and CallFunc do the calls. All changing state is kept here
// while the set is only read, so each run needs an Exec of its own; after an error its state is
// not restored.
class Exec {
 public:
  Exec(const Set& set, std::string* out, Writer* w) : set_(set), out_(out), w_(w) {}

  // "$" is the first variable of the frame and holds the data given to the run. If the walk fails,
  // the last Flush is skipped: text still buffered does not reach the writer, while earlier writes
  // stay written.
  absl::Status Run(const Tree& t, const Value& data) {
    tree_ = &t;
    vars_.push_back({"$", data});
    RT_RETURN_IF_ERROR(Walk(t.nodes, data));
    return Flush(true);
  }

 private:
  // Set by a break or continue node and carried upward: each Walk stops when it sees it, until
  // RangeStep consumes it.
  enum class Flow { kNormal, kBreak, kContinue };

  // Without a writer the text simply stays in out_. With one, the buffer is cleared even when the
  // write failed, and the failure ends the run.
  absl::Status Flush(bool all) {
    if (w_ == nullptr || (!all && out_->size() < kFlushAt) || out_->empty()) return absl::OkStatus();
    absl::Status st = w_->Write(*out_);
    out_->clear();
    return st;
  }

  absl::Status Err(const Node& n, std::string_view at, std::string_view msg) const {
    std::string name(BaseName(tree_->name));
    return absl::InvalidArgumentError(absl::StrCat("template: ", name, ":", n.pos.line, ":", n.pos.col,
                                                   ": executing \"", name, "\" at <", std::string(at), ">: ", std::string(msg)));
  }

  // Variables declared among these nodes live until the end of this list: the stack is cut back to
  // its height on entry, also when a break or continue ends the list early.
  absl::Status Walk(const std::vector<Node>& nodes, const Value& dot) {
    size_t mark = vars_.size();
    for (const Node& n : nodes) {
      RT_RETURN_IF_ERROR(Visit(n, dot));
      if (flow_ != Flow::kNormal) break;
    }
    vars_.resize(mark);
    return absl::OkStatus();
  }

  absl::Status Visit(const Node& n, const Value& dot) {
    // Remembered so that evaluation further down, which gets no node, can still report a position.
    node_ = &n;
    switch (n.kind) {
      case Node::kText:
        out_->append(n.text);
        return Flush(false);
      case Node::kAction: {
        RT_ASSIGN_OR_RETURN(Value v, EvalPipe(n.pipe, dot, true));
        // An action that declares or assigns a variable writes nothing.
        if (!n.pipe.decl.empty()) return absl::OkStatus();
        if (n.esc.empty() && set_.mode == Mode::kText) {
          v.AppendText(out_);
        } else if (absl::Status st = ApplyEscapers(n.esc, v, out_); !st.ok()) {
          // at_ still names the command evaluated last, which is the one whose result the escaper
          // refused.
          return Err(n, at_, std::string(st.message()));
        }
        return Flush(false);
      }
      case Node::kIf:
      case Node::kWith: {
        // Taken before the pipe is evaluated, so a variable declared in the condition is seen in
        // both branches and gone afterwards.
        size_t mark = vars_.size();
        RT_ASSIGN_OR_RETURN(Value v, EvalPipe(n.pipe, dot, true));
        absl::Status st;
        if (v.Truth()) {
          // "with" makes the tested value the new dot for its body; "if", and the else branch of
          // both, keep the old one.
          st = Walk(n.body, n.kind == Node::kWith ? v : dot);
        } else {
          st = Walk(n.else_body, dot);
        }
        vars_.resize(mark);
        return st;
      }
      case Node::kRange: return Range(n, dot);
      case Node::kTemplate: {
        const Tree* target = n.target;
        if (target == nullptr) return Err(n, n.text, absl::StrCat("no such template \"", n.text, "\""));
        // Stays null when the call passes no pipe: the called template then gets null both as dot
        // and as "$", not the caller's dot.
        Value arg;
        if (n.has_pipe) {
          RT_ASSIGN_OR_RETURN(arg, EvalPipe(n.pipe, dot, false));
        }
        if (++depth_ > kMaxDepth) {
          return Err(n, absl::StrCat("template ", BaseName(n.text)),
                     absl::StrCat("exceeded maximum template depth (", kMaxDepth, ")"));
        }
        // The called template sees only its own variables: a new frame.
        size_t saved_base = base_, mark = vars_.size();
        // Var stops searching at base_, which hides the caller's variables without removing them.
        base_ = vars_.size();
        vars_.push_back({"$", arg});
        const Tree* saved_tree = tree_;
        // Error messages take the template name from tree_, so it has to follow the call and be
        // put back before the caller goes on.
        tree_ = target;
        absl::Status st = Walk(target->nodes, arg);
        tree_ = saved_tree;
        vars_.resize(mark);
        base_ = saved_base;
        depth_--;
        return st;
      }
      case Node::kBreak: flow_ = Flow::kBreak; return absl::OkStatus();
      case Node::kContinue: flow_ = Flow::kContinue; return absl::OkStatus();
    }
    return absl::OkStatus();
  }

  // One element of a range: its variables set, the body walked.
  absl::Status RangeStep(const Node& n, const Value& key, const Value& elem, size_t mark, bool* stop) {
    // Drops what the previous step declared, so each step starts fresh. Assignments to variables
    // from outside the loop sit below mark and carry over.
    vars_.resize(mark);
    const auto& decl = n.pipe.decl;
    // A single name receives the element, not the key; with two names the key comes first.
    if (decl.size() == 1) vars_.push_back({decl[0], elem});
    if (decl.size() == 2) {
      vars_.push_back({decl[0], key});
      vars_.push_back({decl[1], elem});
    }
    RT_RETURN_IF_ERROR(Walk(n.body, elem));
    if (flow_ == Flow::kBreak) *stop = true;
    // The signal ends here: a continue has already cut the body short, a break is passed on
    // through stop, and an enclosing loop sees neither.
    flow_ = Flow::kNormal;
    return absl::OkStatus();
  }

  absl::Status Range(const Node& n, const Value& dot) {
    // Evaluated once, without declaring, since RangeStep sets the loop variables. v must outlive
    // the loop because keys and elements are handed down by reference.
    RT_ASSIGN_OR_RETURN(Value v, EvalPipe(n.pipe, dot, false));
    size_t mark = vars_.size();
    bool any = false, stop = false;
    switch (v.kind()) {
      // Null counts as an empty collection and leads to the else branch instead of an error.
      case Value::Kind::kNull: break;
      case Value::Kind::kList: {
        const List& items = v.Items();
        for (size_t i = 0; i < items.size() && !stop; i++) {
          any = true;
          RT_RETURN_IF_ERROR(RangeStep(n, Value(static_cast<int64_t>(i)), items[i], mark, &stop));
        }
        break;
      }
      case Value::Kind::kMap:
        for (const auto& [k, e] : v.Entries()) {
          if (stop) break;
          any = true;
          RT_RETURN_IF_ERROR(RangeStep(n, Value::Ref(k), e, mark, &stop));
        }
        break;
      case Value::Kind::kInt:
        // Ranging over 3 gives 0, 1, 2, with key and element the same; zero or a negative number
        // runs no step and leads to the else branch.
        for (int64_t i = 0; i < v.Int() && !stop; i++) {
          any = true;
          RT_RETURN_IF_ERROR(RangeStep(n, Value(i), Value(i), mark, &stop));
        }
        break;
      default:
        node_ = &n;
        return Err(n, "range", absl::StrCat("range can't iterate over ", v.KindName()));
    }
    vars_.resize(mark);
    // Runs only if there was no element at all; a loop left by break on its first element does not
    // count as empty.
    if (!any) RT_RETURN_IF_ERROR(Walk(n.else_body, dot));
    return absl::OkStatus();
  }

  // Each command's result becomes the last argument of the next, so 5 | printf "%d" calls printf
  // with "%d" and 5. With declare false the names in p.decl are left alone, which Range and nested
  // pipes need.
  absl::StatusOr<Value> EvalPipe(const Pipe& p, const Value& dot, bool declare) {
    Value v;
    bool have = false;
    for (const Cmd& c : p.cmds) {
      // The call reads the old v through the pointer and v is replaced only after it returns.
      RT_ASSIGN_OR_RETURN(v, EvalCmd(c, dot, have ? &v : nullptr));
      have = true;
    }
    if (declare && !p.decl.empty()) {
      if (p.assign) {
        // Changes the innermost variable of that name in place, so the new value survives the end
        // of the current block.
        if (Value* var = const_cast<Value*>(Var(p.decl[0]))) *var = v;
      } else {
        vars_.push_back({p.decl[0], v});
      }
    }
    return v;
  }

  // Searches from the newest entry down, so an inner declaration hides an outer one of the same
  // name. The pointer is into vars_ and holds only until the vector next grows or shrinks.
  const Value* Var(std::string_view name) const {
    for (size_t i = vars_.size(); i > base_; i--) {
      if (vars_[i - 1].first == name) return &vars_[i - 1].second;
    }
    return nullptr;
  }

  // A command is its first operand plus arguments; final is the value piped in, or null for the
  // first command. There must be at least one operand, as args[0] is read unchecked.
  absl::StatusOr<Value> EvalCmd(const Cmd& c, const Value& dot, const Value* final) {
    const Operand& first = c.args[0];
    at_ = first.text;
    std::span<const Operand> rest(c.args.data() + 1, c.args.size() - 1);
    switch (first.kind) {
      case Operand::kFunc: return CallFunc(first, rest, dot, final);
      case Operand::kField: return Chain(first, dot, rest, dot, final);
      case Operand::kVar: {
        const Value* v = Var(first.name);
        if (v == nullptr) return Err(*node_, first.text, absl::StrCat("undefined variable ", first.name));
        // A bare variable cannot be called, so arguments are refused here. With fields the
        // decision is left to Chain, where the last field may turn out to be a function.
        if (first.fields.empty() && (!rest.empty() || final != nullptr)) {
          return Err(*node_, first.text, absl::StrCat("can't give argument to non-function ", first.text));
        }
        return Chain(first, *v, rest, dot, final);
      }
      case Operand::kPipe: {
        RT_ASSIGN_OR_RETURN(Value v, EvalPipe(*first.pipe, dot, false));
        if (first.fields.empty() && (!rest.empty() || final != nullptr)) {
          return Err(*node_, first.text, "can't give argument to non-function");
        }
        return Chain(first, v, rest, dot, final);
      }
      case Operand::kDot:
      case Operand::kLiteral:
        if (!rest.empty() || final != nullptr) {
          return Err(*node_, first.text, absl::StrCat("can't give argument to non-function ", first.text));
        }
        return first.kind == Operand::kDot ? dot : first.literal;
    }
    return Value();
  }

  // Evaluates an operand in argument position. Nothing can be passed to it here: a function or
  // field function is called without arguments, and arguments need a nested pipe.
  absl::StatusOr<Value> EvalArg(const Operand& o, const Value& dot) {
    switch (o.kind) {
      case Operand::kDot: return dot;
      case Operand::kLiteral: return o.literal;
      case Operand::kField: return Chain(o, dot, {}, dot, nullptr);
      case Operand::kVar: {
        const Value* v = Var(o.name);
        if (v == nullptr) return Err(*node_, o.text, absl::StrCat("undefined variable ", o.name));
        if (o.fields.empty()) return *v;
        return Chain(o, *v, {}, dot, nullptr);
      }
      case Operand::kPipe: {
        RT_ASSIGN_OR_RETURN(Value v, EvalPipe(*o.pipe, dot, false));
        if (o.fields.empty()) return v;
        return Chain(o, v, {}, dot, nullptr);
      }
      case Operand::kFunc: return CallFunc(o, {}, dot, nullptr);
    }
    return Value();
  }

  absl::Status EvalArgs(std::span<const Operand> args, const Value& dot, const Value* final, Args* out) {
    out->reserve(args.size() + (final ? 1 : 0));
    for (const Operand& a : args) {
      RT_ASSIGN_OR_RETURN(Value v, EvalArg(a, dot));
      out->push_back(std::move(v));
    }
    // The piped value goes after the written arguments.
    if (final != nullptr) out->push_back(*final);
    return absl::OkStatus();
  }

  // The fields of o read from recv in turn; a function met on the way is
  // called, the last one with args.
  absl::StatusOr<Value> Chain(const Operand& o, Value recv, std::span<const Operand> args, const Value& dot,
                              const Value* final) {
    // With no fields recv comes back unchanged. In .a.b 1, a function found at a is called with
    // nothing and its result is searched for b; only b can receive the 1.
    for (size_t i = 0; i < o.fields.size(); i++) {
      const std::string& f = o.fields[i];
      bool last = i + 1 == o.fields.size();
      Value v;
      switch (recv.kind()) {
        case Value::Kind::kObject:
          if (!recv.Obj()->Field(f, &v)) {
            return Err(*node_, o.text, absl::StrCat("can't evaluate field ", f, " in type ", recv.KindName()));
          }
          break;
        case Value::Kind::kMap: {
          // A missing key gives null without an error. Reading a further field from that null
          // fails in the next round, so .a may be absent on its own but not in .a.b.
          auto it = recv.Entries().find(f);
          if (it != recv.Entries().end()) v = it->second;
          break;
        }
        case Value::Kind::kNull:
          return Err(*node_, o.text, absl::StrCat("nil value evaluating field ", f));
        default:
          return Err(*node_, o.text, absl::StrCat("can't evaluate field ", f, " in type ", recv.KindName()));
      }
      if (v.kind() == Value::Kind::kFunc) {
        Args a;
        // Arguments are evaluated only once the last field proves to be a function.
        if (last) RT_RETURN_IF_ERROR(EvalArgs(args, dot, final, &a));
        auto r = v.Fn()(std::span<const Value>(a.data(), a.size()));
        if (!r.ok()) return Err(*node_, o.text, absl::StrCat("error calling ", f, ": ", std::string(r.status().message())));
        v = std::move(*r);
      } else if (last && (!args.empty() || final != nullptr)) {
        return Err(*node_, o.text, absl::StrCat(f, " is not a method but has arguments"));
      }
      recv = std::move(v);
    }
    return recv;
  }

  absl::StatusOr<Value> CallFunc(const Operand& o, std::span<const Operand> args, const Value& dot,
                                 const Value* final) {
    const std::string& name = o.name;
    // A function already bound to the operand skips the lookup by name below.
    if (o.fn != nullptr) {
      Args a;
      RT_RETURN_IF_ERROR(EvalArgs(args, dot, final, &a));
      auto r = (*o.fn)(std::span<const Value>(a.data(), a.size()));
      if (!r.ok()) return Err(*node_, o.text, absl::StrCat("error calling ", name, ": ", std::string(r.status().message())));
      return r;
    }
    // and/or stop at the deciding argument.
    if (name == "and" || name == "or") {
      // These two must come before EvalArgs, which would evaluate every argument: and false .X
      // returns false without reading .X. The result is the deciding value itself, not a bool, or
      // the last value when none decides.
      size_t n = args.size() + (final ? 1 : 0);
      if (n == 0) return Err(*node_, o.text, absl::StrCat("wrong number of args for ", name, ": want at least 1 got 0"));
      Value v;
      for (size_t i = 0; i < n; i++) {
        if (i < args.size()) {
          RT_ASSIGN_OR_RETURN(v, EvalArg(args[i], dot));
        } else {
          v = *final;
        }
        if (v.Truth() == (name == "or")) return v;
      }
      return v;
    }
    Args a;
    RT_RETURN_IF_ERROR(EvalArgs(args, dot, final, &a));
    // Functions given by the caller are looked up before the built-in ones, so they can replace
    // any of those except "and" and "or" handled above.
    if (auto it = set_.funcs.find(name); it != set_.funcs.end()) {
      auto r = it->second(std::span<const Value>(a.data(), a.size()));
      if (!r.ok()) return Err(*node_, o.text, absl::StrCat("error calling ", name, ": ", std::string(r.status().message())));
      return r;
    }
    auto r = Builtin(name, List(a.begin(), a.end()));
    if (!r.ok()) return Err(*node_, o.text, absl::StrCat("error calling ", name, ": ", std::string(r.status().message())));
    return r;
  }

  // Works on evaluated arguments alone. Errors carry no position; CallFunc adds it, along with the
  // function name.
  static absl::StatusOr<Value> Builtin(const std::string& name, const List& a) {
    auto want = [&](size_t n) -> absl::Status {
      if (a.size() != n) return ArgCountError(n, a.size());
      return absl::OkStatus();
    };
    if (name == "not") {
      RT_RETURN_IF_ERROR(want(1));
      return Value(!a[0].Truth());
    }
    if (name == "len") {
      RT_RETURN_IF_ERROR(want(1));
      // Counts bytes, not characters.
      if (IsText(a[0])) return Value(static_cast<int64_t>(a[0].Str().size()));
      if (a[0].kind() == Value::Kind::kList) return Value(static_cast<int64_t>(a[0].Items().size()));
      if (a[0].kind() == Value::Kind::kMap) return Value(static_cast<int64_t>(a[0].Entries().size()));
      return absl::InvalidArgumentError(absl::StrCat("len of ", a[0].KindName()));
    }
    if (name == "index") {
      if (a.empty()) return ArgCountError(1, 0);
      Value v = a[0];
      // Each further argument goes one level deeper; with only the first, the value itself is
      // returned.
      for (size_t i = 1; i < a.size(); i++) {
        if (v.kind() == Value::Kind::kList && a[i].kind() == Value::Kind::kInt) {
          int64_t k = a[i].Int();
          if (k < 0 || static_cast<size_t>(k) >= v.Items().size()) {
            return absl::OutOfRangeError(absl::StrCat("index out of range: ", k));
          }
          // Copied out first, because the element belongs to v and v is about to be overwritten.
          Value e = v.Items()[k];
          v = std::move(e);
        } else if (v.kind() == Value::Kind::kMap && IsText(a[i])) {
          auto it = v.Entries().find(std::string(a[i].Str()));
          // A missing key yields null, while a list index outside 0 to size - 1 is an error.
          Value e = it == v.Entries().end() ? Value() : it->second;
          v = std::move(e);
        } else {
          return absl::InvalidArgumentError(absl::StrCat("can't index ", v.KindName(), " with ", a[i].KindName()));
        }
      }
      return v;
    }
    if (name == "eq" || name == "ne") {
      if (a.size() < 2) return absl::InvalidArgumentError("missing argument for comparison");
      for (const Value& v : a) RT_RETURN_IF_ERROR(Comparable(v));
      bool eq = false;
      // The first value is compared with each of the others and one match is enough: eq 1 2 1 is
      // true. The loop goes on after a match, so an incompatible later argument is still an error.
      for (size_t i = 1; i < a.size(); i++) {
        RT_RETURN_IF_ERROR(Compatible(a[0], a[i]));
        if (a[0].Equals(a[i])) eq = true;
      }
      if (name == "ne") {
        if (a.size() != 2) return ArgCountError(2, a.size());
        return Value(!eq);
      }
      return Value(eq);
    }
    if (name == "lt" || name == "le" || name == "gt" || name == "ge") {
      RT_RETURN_IF_ERROR(want(2));
      int cmp;
      if (IsNum(a[0]) && IsNum(a[1])) {
        // Two integers are compared as integers, since a double cannot hold every large int64
        // exactly; a mixed pair is compared as floating point.
        if (a[0].kind() == Value::Kind::kInt && a[1].kind() == Value::Kind::kInt) {
          cmp = a[0].Int() < a[1].Int() ? -1 : a[0].Int() > a[1].Int() ? 1 : 0;
        } else {
          cmp = a[0].Float() < a[1].Float() ? -1 : a[0].Float() > a[1].Float() ? 1 : 0;
        }
      } else if (IsText(a[0]) && IsText(a[1])) {
        cmp = a[0].Str().compare(a[1].Str());
      } else if (a[0].kind() == Value::Kind::kTime && a[1].kind() == Value::Kind::kTime) {
        cmp = a[0].Int() < a[1].Int() ? -1 : a[0].Int() > a[1].Int() ? 1 : 0;
      } else {
        return absl::InvalidArgumentError(
            absl::StrCat("incompatible types for comparison: ", a[0].KindName(), " and ", a[1].KindName()));
      }
      bool r = name == "lt" ? cmp < 0 : name == "le" ? cmp <= 0 : name == "gt" ? cmp > 0 : cmp >= 0;
      return Value(r);
    }
    if (name == "print") {
      std::string s;
      for (size_t i = 0; i < a.size(); i++) {
        // A space goes only between two neighbours that are both not text: print 1 2 gives "1 2",
        // but print 1 "a" 2 gives "1a2".
        if (i > 0 && !IsText(a[i]) && !IsText(a[i - 1])) s.push_back(' ');
        a[i].AppendText(&s);
      }
      return Value(std::move(s));
    }
    if (name == "printf") {
      if (a.empty() || !IsText(a[0])) return absl::InvalidArgumentError("printf wants a format text first");
      return Printf(a);
    }
    if (name == "urlquery") {
      std::string s, out;
      // The arguments are joined first and then escaped as one text, with nothing put between
      // them.
      for (const Value& v : a) v.AppendText(&s);
      AppendURLEscaped(s, true, &out);
      return Value(std::move(out));
    }
    return absl::InvalidArgumentError(absl::StrCat("function \"", name, "\" not defined"));
  }

  static absl::Status Comparable(const Value& v) {
    switch (v.kind()) {
      case Value::Kind::kList:
      case Value::Kind::kMap:
      case Value::Kind::kObject:
      case Value::Kind::kFunc:
        return absl::InvalidArgumentError(absl::StrCat("uncomparable type ", v.KindName()));
      default: return absl::OkStatus();
    }
  }

  static absl::Status Compatible(const Value& a, const Value& b) {
    // Null may be compared with any kind that Comparable lets through, so a test against a missing
    // map entry is no error.
    if (a.IsNull() || b.IsNull()) return absl::OkStatus();
    if ((IsNum(a) && IsNum(b)) || (IsText(a) && IsText(b)) || a.kind() == b.kind()) return absl::OkStatus();
    return absl::InvalidArgumentError(
        absl::StrCat("incompatible types for comparison: ", a.KindName(), " and ", b.KindName()));
  }

  // Takes single-letter verbs with no width or flags: in "%5d" the "5" is read as the verb and
  // refused. Too few or too many arguments leave a marker in the text, while a wrong type or
  // unknown verb is an error.
  static absl::StatusOr<Value> Printf(const List& a) {
    std::string_view f = a[0].Str();
    std::string out;
    // The next unused argument; a[0] is the format itself.
    size_t next = 1;
    for (size_t i = 0; i < f.size(); i++) {
      if (f[i] != '%') {
        out.push_back(f[i]);
        continue;
      }
      if (++i >= f.size()) {
        out.append("%!(NOVERB)");
        break;
      }
      char verb = f[i];
      // Tested before an argument is taken, so "%d%%" with 5 uses one argument and gives "5%".
      if (verb == '%') {
        out.push_back('%');
        continue;
      }
      // "%s %s" with the single argument "a" gives "a %!s(MISSING)".
      if (next >= a.size()) {
        absl::StrAppend(&out, "%!", std::string(1, verb), "(MISSING)");
        continue;
      }
      const Value& v = a[next++];
      switch (verb) {
        case 's':
        case 'v': v.AppendText(&out); break;
        case 'd':
          if (v.kind() != Value::Kind::kInt) return absl::InvalidArgumentError("%d of a value that is no integer");
          absl::StrAppend(&out, v.Int());
          break;
        case 'q': {
          out.push_back('"');
          for (char c : v.Text()) {
            // Only the quote and the backslash are escaped; a newline goes through as it is.
            if (c == '"' || c == '\\') out.push_back('\\');
            out.push_back(c);
          }
          out.push_back('"');
          break;
        }
        default: return absl::InvalidArgumentError(absl::StrCat("unsupported printf verb %", std::string(1, verb)));
      }
    }
    // One marker stands for all arguments left over.
    if (next < a.size()) absl::StrAppend(&out, "%!(EXTRA)");
    return Value(std::move(out));
  }

  const Set& set_;
  std::string* out_;
  Writer* w_;
  const Tree* tree_ = nullptr;
  const Node* node_ = nullptr;
  // First operand of the command evaluated last, for error messages.
  std::string_view at_;
  // One stack for all frames. The names are views, so the strings behind them have to outlive the
  // run.
  std::vector<std::pair<std::string_view, Value>> vars_;
  size_t base_ = 0;  // where the current template's variables begin
  int depth_ = 0;
  Flow flow_ = Flow::kNormal;
};

absl::Status Run(const Set& set, std::string_view name, std::string* out, Writer* w, const Value& data) {
  auto it = set.trees.find(name);
  // Names with a '$' are for internal trees and are reported as not found, just like a tree that
  // is referred to but has no definition.
  if (it == set.trees.end() || !it->second.defined || name.find('$') != std::string_view::npos) {
    return absl::NotFoundError(absl::StrCat("template: no template \"", std::string(name), "\" in the set"));
  }
  // Checked only for the template a run starts with; a template call inside a tree walks its
  // target without this test.
  if (auto bad = set.bad_end.find(name); bad != set.bad_end.end()) {
    return absl::InvalidArgumentError(bad->second);
  }
  Exec e(set, out, w);
  return e.Run(it->second, data);
}

}  // namespace
}  // namespace internal

absl::StatusOr<Template> Template::Parse(std::string name, std::string_view text, const FuncMap& funcs, Mode mode) {
  auto set = std::make_shared<internal::Set>();
  set->mode = mode;
  set->funcs = funcs;
  RT_RETURN_IF_ERROR(internal::ParseInto(set.get(), name, text));
  // Escaping needs the complete set, because a template's context comes from its callers, so it
  // follows all parsing; Resolve then works on the trees as Escape leaves them.
  if (mode == Mode::kHTML) RT_RETURN_IF_ERROR(internal::Escape(set.get()));
  internal::Resolve(set.get());
  Template t;
  t.set_ = std::move(set);
  t.name_ = std::move(name);
  return t;
}

absl::StatusOr<Template> Template::ParseSet(std::string name,
                                            const std::vector<std::pair<std::string, std::string_view>>& texts,
                                            const FuncMap& funcs, Mode mode) {
  auto set = std::make_shared<internal::Set>();
  set->mode = mode;
  set->funcs = funcs;
  // All texts share one set, so they can call each other's templates whatever their order. That
  // name is among them is not checked here; a wrong one shows up as not found on execution.
  for (const auto& [n, text] : texts) RT_RETURN_IF_ERROR(internal::ParseInto(set.get(), n, text));
  if (mode == Mode::kHTML) RT_RETURN_IF_ERROR(internal::Escape(set.get()));
  internal::Resolve(set.get());
  Template t;
  t.set_ = std::move(set);
  t.name_ = std::move(name);
  return t;
}

absl::StatusOr<Template> Template::ParseFile(const std::string& path, const FuncMap& funcs, Mode mode) {
  auto text = ReadFile(path);
  if (!text.ok()) return Prefix("reading the template", text.status());
  // The template is named after the last path component: "a/b.html" gives "b.html". Without a
  // slash, npos + 1 wraps to 0 and the whole path is kept.
  std::string name = path.substr(path.rfind('/') + 1);
  return Parse(std::move(name), *text, funcs, mode);
}

absl::Status Template::Execute(std::string* out, const Value& data) const {
  return ExecuteTemplate(out, name_, data);
}

// Appends to *out without clearing it, and after an error the text produced so far remains there.
absl::Status Template::ExecuteTemplate(std::string* out, std::string_view name, const Value& data) const {
  if (set_ == nullptr) return absl::FailedPreconditionError("template: not parsed");
  return internal::Run(*set_, name, out, nullptr, data);
}

absl::StatusOr<std::string> Template::Render(const Value& data) const {
  std::string out;
  // On failure the partial text is dropped with the local string and only the status is returned.
  RT_RETURN_IF_ERROR(Execute(&out, data));
  return out;
}

absl::Status Template::Execute(Writer& w, const Value& data) const {
  if (set_ == nullptr) return absl::FailedPreconditionError("template: not parsed");
  // The buffer between the run and the writer; it is emptied at each flush, so it does not grow
  // with the whole output.
  std::string buf;
  return internal::Run(*set_, name_, &buf, &w, data);
}

BuiltIn::BuiltIn(std::string name, std::string_view text, FuncMap funcs, Mode mode)
    : name_(std::move(name)), text_(text), funcs_(std::move(funcs)), mode_(mode) {}

// Parses on the first call and returns the same object from then on; std::call_once makes
// concurrent first callers wait until t_ is filled.
const Template& BuiltIn::get() const {
  std::call_once(once_, [this] {
    auto t = Template::Parse(name_, text_, funcs_, mode_);
    // Relies on Fatalf not returning, as the next statement takes the value out of t.
    if (!t.ok()) log::Fatalf("built-in template %s: %s", name_, std::string(t.status().message()));
    t_ = *std::move(t);
  });
  return t_;
}

// The order of paths is the order of preference. The path is returned as given, and the file may
// still be gone when it is opened later.
absl::StatusOr<std::string> FindFile(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    std::error_code ec;
    // The error_code form does not throw on a file system error; a path that cannot be examined is
    // passed over like one that does not exist.
    if (std::filesystem::exists(p, ec)) return p;
  }
  std::string names;
  for (const auto& p : paths) absl::StrAppend(&names, names.empty() ? "" : ", ", p);
  return absl::NotFoundError(absl::StrCat("none of ", names, " exists"));
}

}  // namespace rt::tmpl
