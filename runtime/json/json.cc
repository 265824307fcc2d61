/*
 * Converts between Value trees and their encoded forms, JSON text and CBOR. On the way in, the
 * nlohmann parser sends events to a Builder, which passes them to a Writer that grows a tree; on
 * the way out, a Writer in its other mode turns a tree into text, while CBOR goes through an
 * ordered_json copy. A Writer's mode is fixed by its constructor: root_ is set when it builds a
 * tree and null when it appends text. Parse failures travel through the Builder's status, or as
 * exceptions that are caught here and turned into statuses. The helpers in internal serve typed
 * decoding with number ranges, times and the first type error.
 */
#include "runtime/json/json.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <charconv>
#include <cmath>
#include <istream>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/strip.h"
#include "runtime/format.h"

namespace rt::json {
namespace {

// Bytes written as they are in any string: printable ASCII but '"', '\\',
// '<', '>' and '&'.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  // The range takes in 0x7F, which JSON lets stand unescaped; control characters below 0x20 stay
  // false and so reach the escaping code.
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}();

// Alternates between two steps: copy the longest run of plain bytes in one append, then handle the
// single character that ended it, either an ASCII one through the switch or a multi-byte sequence
// that is decoded and checked. Each pass advances i by at least one byte, so the loop ends on
// malformed input too.
void AppendString(std::string* out, std::string_view s, bool html_safe) {
  static const char kHex[] = "0123456789abcdef";
  out->push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    size_t run = i;
    while (run < s.size() && kPlain[static_cast<unsigned char>(s[run])]) ++run;
    if (run > i) {
      out->append(s.data() + i, run - i);
      i = run;
      if (i == s.size()) break;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out->append("\\\"");
          break;
        case '\\':
          out->append("\\\\");
          break;
        case '\n':
          out->append("\\n");
          break;
        case '\r':
          out->append("\\r");
          break;
        case '\t':
          out->append("\\t");
          break;
        case '<':
        case '>':
        case '&':
          if (html_safe) {
            out->append("\\u00");
            out->push_back(kHex[c >> 4]);
            out->push_back(kHex[c & 15]);
          } else {
            out->push_back(static_cast<char>(c));
          }
          break;
        default:
          if (c < 0x20) {
            out->append("\\u00");
            out->push_back(kHex[c >> 4]);
            out->push_back(kHex[c & 15]);
          } else {
            out->push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    // A multi-byte UTF-8 sequence: copied when valid, U+FFFD otherwise.
    size_t len = 0;
    uint32_t cp = 0;
    // The lead byte gives the length and the top bits of the code point. A stray continuation byte
    // (0x80 to 0xBF) or a byte from 0xF8 up matches no branch, so len stays 0 and the byte is
    // treated as invalid.
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    }
    // The length test comes before the loop reads s[i + k], so a sequence cut off by the end of
    // the string is refused without reading past it.
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) {
        ok = false;
      } else {
        // Each continuation byte adds six bits. For E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC.
        cp = cp << 6 | (cc & 0x3F);
      }
    }
    if (ok) {
      // Smallest code point that needs a sequence of len bytes, indexed by len. It refuses
      // overlong forms: C0 AF decodes to 0x2F, which is below 0x80. Surrogates and values above
      // 0x10FFFF are refused beside it.
      static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) ok = false;
    }
    if (!ok) {
      out->append("\xEF\xBF\xBD");
      // Skips one byte, not len, so that what follows a broken sequence is examined afresh. E2 82
      // 41 gives two replacement characters and then a plain A.
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      // Line and paragraph separators end a line in JavaScript source.
      out->append(cp == 0x2028 ? "\\u2028" : "\\u2029");
    } else {
      out->append(s.data() + i, len);
    }
    i += len;
  }
  out->push_back('"');
}

// Without a precision argument, std::to_chars gives the shortest digits that read back as the same
// double. JSON has no spelling for infinities and NaN, so they become null.
void AppendFloat(std::string* out, double f) {
  if (!std::isfinite(f)) {
    out->append("null");
    return;
  }
  // Large enough because fixed notation is used only below 1e21 (at most 21 digits before the
  // point) and from 1e-6 up (few leading zeros).
  char buf[64];
  double a = std::fabs(f);
  // Zero has to be excluded by hand: it is below 1e-6 and would otherwise come out as 0e+00. With
  // these limits 100.0 is written 100, and 1e21 is written 1e+21.
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, f, sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (sci) {
    // "1e-07" -> "1e-7", as the wire formats write exponents.
    size_t e = s.find('e');
    // to_chars writes at least two exponent digits. The tail must be exactly four characters, such
    // as e-07, so e-10 and e-100 stay as they are. Positive exponents start at 21 here and have no
    // leading zero.
    if (e != std::string::npos && s.size() - e == 4 && s[e + 1] == '-' && s[e + 2] == '0') s.erase(e + 2, 1);
  }
  out->append(s);
}

// Reads exactly n decimal digits at pos. The bounds check comes first, so callers may ask for
// positions beyond the end and get false; *out is set only on success. The callers ask for at most
// four digits, which an int holds easily.
bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}


// Shared empties that the const accessors return by reference when a Value is of another kind, so
// they need no temporary.
const Value::Array kNoElems;
const Value::Object kNoItems;
const std::string kNoString;

// The JSON type of v, as decoding errors word it; numbers with their text.
std::string KindText(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kString:
      return "string";
    // These words differ from type_name(), which says boolean here and gives numbers without their
    // text.
    case Value::Kind::kBool:
      return "bool";
    case Value::Kind::kInt:
    case Value::Kind::kUint:
    case Value::Kind::kDouble:
    case Value::Kind::kNumberText:
      // Includes the number itself, so a message about a value that does not fit its field shows
      // which value it was, as in number 300.
      return "number " + Marshal(v);
    case Value::Kind::kArray:
      return "array";
    case Value::Kind::kObject:
      return "object";
    default:
      return "null";
  }
}

// Values are walked recursively (copied, compared, encoded, freed), on
// task stacks of a few hundred KiB: deeper texts are refused.
constexpr int kMaxDepth = 128;

// Builds a Value from the events of the parser. With a text (begin) and
// the parser's read position (*pos: just past the character it looked at
// last), numbers are taken as their text instead of their value.
class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Without a position to track, numbers are stored by value.
  explicit Builder(Value* root) : w_(root) {}
  // Keeps the pointers without copying anything: the text and the position variable must outlive
  // the parse.
  Builder(Value* root, const char* begin, const char* end, const char* const* pos)
      : w_(root), begin_(begin), end_(end), pos_(pos) {}
  bool null() override {
    w_.Null();
    return true;
  }
  bool boolean(bool b) override {
    w_.Bool(b);
    return true;
  }
  bool number_integer(number_integer_t n) override {
    if (pos_ != nullptr) return NumberText();
    w_.Int(n);
    return true;
  }
  bool number_unsigned(number_unsigned_t n) override {
    if (pos_ != nullptr) return NumberText();
    w_.Uint(n);
    return true;
  }
  bool number_float(number_float_t d, const string_t& text) override {
    if (pos_ != nullptr) {
      // The parser hands over the source text for floats, and also for integers too large for 64
      // bits, which it reports as floats. The integer events carry no text, hence NumberText().
      w_.Number(text);
      return true;
    }
    w_.Double(d);
    return true;
  }
  bool string(string_t& s) override {
    w_.String(s);
    return true;
  }
  // Refuses without setting err_, which is how the parse functions come to their general
  // "unsupported" messages.
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    if (!Deeper()) return false;
    w_.BeginObject();
    return true;
  }
  bool key(string_t& k) override {
    w_.Key(k);
    return true;
  }
  bool end_object() override {
    --depth_;
    w_.EndObject();
    return true;
  }
  bool start_array(std::size_t) override {
    if (!Deeper()) return false;
    w_.BeginArray();
    return true;
  }
  bool end_array() override {
    --depth_;
    w_.EndArray();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    // Keeps the parser's message for the caller; returning false ends the parse.
    err_ = absl::InvalidArgumentError(absl::StrCat("json: ", ex.what()));
    return false;
  }
  const absl::Status& err() const { return err_; }

 private:
  // The number that ends where the parser stands: it has read one
  // character past the number (none at the end of the text), and a number
  // is always preceded by a character that no number holds.
  bool NumberText() {
    // The characters that can occur in a JSON number. Walking back over them from the end of the
    // number finds its start.
    auto numeric = [](char c) { return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; };
    const char* e = *pos_;
    // Steps back over the character that ended the number. In [12,3] the position after reading 12
    // is just past the comma, so e moves back onto the comma and the walk yields 12. When the text
    // ends in the number itself nothing was read past it, and e stays; when it ends in, say, a
    // space, e still moves back.
    if (e > begin_ && !(e == end_ && numeric(e[-1]))) --e;
    const char* b = e;
    while (b > begin_ && numeric(b[-1])) --b;
    w_.Number(std::string_view(b, static_cast<size_t>(e - b)));
    return true;
  }

  bool Deeper() {
    // Counts the container before it is opened, so the 129th nested level is refused before the
    // Writer sees it. The end events take the count down again, so siblings do not add up.
    if (++depth_ <= kMaxDepth) return true;
    err_ = absl::InvalidArgumentError(absl::StrCat("json: nesting deeper than ", kMaxDepth, " levels"));
    return false;
  }

  // Writes into the root passed to the constructor, which must outlive the Builder.
  Writer w_;
  const char* begin_ = nullptr;
  const char* end_ = nullptr;
  const char* const* pos_ = nullptr;
  int depth_ = 0;
  // Stays OK until a syntax error or excess depth; callers check it after a failed parse to choose
  // the message.
  absl::Status err_;
};

// A character pointer that tells where it stands, for the parser's reads.
class TrackedChars {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;
  // The begin and end iterators share one position variable. Constructing or copying an iterator
  // leaves it alone and only an increment moves it, so making the end iterator does not disturb
  // it.
  TrackedChars(const char* p, const char** pos) : p_(p), pos_(pos) {}
  reference operator*() const { return *p_; }
  TrackedChars& operator++() {
    *pos_ = ++p_;
    return *this;
  }
  TrackedChars operator++(int) {
    TrackedChars t = *this;
    ++*this;
    return t;
  }
  bool operator==(const TrackedChars& o) const { return p_ == o.p_; }
  bool operator!=(const TrackedChars& o) const { return p_ != o.p_; }
  difference_type operator-(const TrackedChars& o) const { return p_ - o.p_; }

 private:
  const char* p_;
  const char** pos_;
};

// v with a number text as the number it writes.
Value Plain(const Value& v) {
  // Other kinds are returned unchanged, so callers can pass any Value without testing it first.
  if (v.kind() != Value::Kind::kNumberText) return v;
  int64_t n;
  uint64_t u;
  double d;
  // The result code names the one output that was filled: 1 for n, 2 for u, 3 for d. Text that is
  // not a number falls through to null.
  switch (internal::ReadNumberText(v.number_text(), &n, &u, &d)) {
    case 1:
      return Value(n);
    case 2:
      return Value(u);
    case 3:
      return Value(d);
  }
  return Value();
}

}  // namespace

// ---- Value ----

const char* Value::type_name() const {
  switch (kind()) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "boolean";
    case Kind::kInt:
    case Kind::kUint:
    case Kind::kDouble:
    case Kind::kNumberText:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  return "null";
}

const std::string& Value::str() const { return is_string() ? std::get<std::string>(v_) : kNoString; }
const std::string& Value::number_text() const {
  return kind() == Kind::kNumberText ? std::get<NumberText>(v_).text : kNoString;
}

bool Value::is_number_integer() const {
  if (kind() == Kind::kInt || kind() == Kind::kUint) return true;
  if (kind() != Kind::kNumberText) return false;
  // Judged by spelling, not by value: 1e2 counts as a float although it equals 100.
  return number_text().find_first_of(".eE") == std::string::npos;
}
const Value::Array& Value::elems() const { return is_array() ? std::get<Array>(v_) : kNoElems; }
const Value::Object& Value::items() const { return is_object() ? std::get<Object>(v_) : kNoItems; }

Value::Array& Value::elems() {
  // A value of any other kind, not just null, is dropped and replaced by an empty array. items()
  // does the same with objects.
  if (!is_array()) v_ = Array();
  return std::get<Array>(v_);
}

Value::Object& Value::items() {
  if (!is_object()) v_ = Object();
  return std::get<Object>(v_);
}

const Value* Value::find(std::string_view name) const {
  // A linear search in member order, so of duplicate names the first is found. The pointer goes
  // into the member vector and stays good only until members are added or removed.
  for (const auto& [k, v] : items()) {
    if (k == name) return &v;
  }
  return nullptr;
}

Value& Value::operator[](std::string_view name) {
  Object& o = items();
  for (auto& [k, v] : o) {
    if (k == name) return v;
  }
  // Appending may move the vector's storage, so references obtained earlier from this object must
  // not be used after a new name is added.
  o.emplace_back(std::string(name), Value());
  return o.back().second;
}

size_t Value::size() const {
  if (is_array()) return std::get<Array>(v_).size();
  if (is_object()) return std::get<Object>(v_).size();
  return 0;
}

bool operator==(const Value& a, const Value& b) {
  // When just one side is a number text, it is turned into the number it writes and compared
  // again: 1.0 as text equals the integer 1. Two number texts share a kind, so they skip this
  // branch and compare by their characters.
  if (a.is_number() && b.is_number() && a.kind() != b.kind() &&
      (a.kind() == Value::Kind::kNumberText || b.kind() == Value::Kind::kNumberText)) {
    return Plain(a) == Plain(b);
  }
  if (a.is_number() && b.is_number() && a.kind() != b.kind()) {
    // An integer and a double compare as doubles, so 2 equals 2.0.
    if (a.is_number_float() || b.is_number_float()) return a.get<double>() == b.get<double>();
    return false;  // an int64 and a uint64 beyond int64's range
  }
  // Arrays and objects compare element by element through this same operator, so nested numbers
  // follow the rules above. Member order counts: objects with the same members in another order
  // are unequal.
  return a.v_ == b.v_;
}

// ---- Writer ----

Writer::Writer(std::string* out, bool html_safe, std::string_view prefix, std::string_view indent)
    : out_(out), html_safe_(html_safe), pretty_(!prefix.empty() || !indent.empty()), prefix_(prefix), indent_(indent) {}

// Tree mode: the text settings have no effect, and the caller keeps ownership of *root.
Writer::Writer(Value* root) : root_(root) {}

void Writer::Newline() {
  out_->push_back('\n');
  out_->append(prefix_);
  for (int i = 0; i < depth_; ++i) out_->append(indent_);
}

// Writes whatever must separate the next item from the one before. A value right after a key needs
// nothing, since Key() already did this work for the pair, and a top-level value has no separator.
// Anything else gets a comma unless it is first in its container.
void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (depth_ == 0) return;
  if (!first_) out_->push_back(',');
  first_ = false;
  if (pretty_) Newline();
}

// Tree mode's counterpart of BeforeValue() plus the append: the value becomes the root when no
// container is open, else the last element or member of the innermost one.
void Writer::Put(Value v) {
  if (open_.empty()) {
    *root_ = std::move(v);
    return;
  }
  Value* top = open_.back();
  if (top->is_array()) {
    top->elems().push_back(std::move(v));
  } else {
    top->items().emplace_back(std::move(key_), std::move(v));
    // A moved-from string has unspecified contents, so it is cleared before the next key.
    key_.clear();
  }
}

void Writer::Null() {
  if (root_ != nullptr) return Put(Value());
  BeforeValue();
  out_->append("null");
}

void Writer::Bool(bool b) {
  if (root_ != nullptr) return Put(Value(b));
  BeforeValue();
  out_->append(b ? "true" : "false");
}

template <typename N>
void Writer::Integer(N n) {
  if (root_ != nullptr) return Put(Value(n));
  BeforeValue();
  // The longest 64-bit integers, such as -9223372036854775808, take 20 characters.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_->append(buf, r.ptr);
}

void Writer::Int(int64_t n) { Integer(n); }
// In tree mode the Value constructor stores n as kInt up to INT64_MAX, so kUint marks only larger
// numbers.
void Writer::Uint(uint64_t n) { Integer(n); }

void AppendDouble(std::string* out, double d) { AppendFloat(out, d); }

void Writer::Double(double d) {
  if (root_ != nullptr) return Put(Value(d));
  BeforeValue();
  AppendFloat(out_, d);
}

void Writer::Number(std::string_view text) {
  if (root_ != nullptr) return Put(Value(NumberText{std::string(text)}));
  BeforeValue();
  out_->append(text.data(), text.size());
}

void Writer::String(std::string_view s) {
  if (root_ != nullptr) return Put(Value(s));
  BeforeValue();
  AppendString(out_, s, html_safe_);
}

// In tree mode the empty container is first moved into its parent, then its address there is
// pushed on open_. That address stays valid while the container is open, because its parent gets
// no new elements until Close() pops it.
void Writer::Open(Value empty, char bracket) {
  if (root_ != nullptr) {
    Put(std::move(empty));
    Value* top = open_.empty()               ? root_
                 : open_.back()->is_array() ? &open_.back()->elems().back()
                                            : &open_.back()->items().back().second;
    open_.push_back(top);
    return;
  }
  BeforeValue();
  out_->push_back(bracket);
  ++depth_;
  // One flag serves all levels: opening sets it for the new container, and Close() clears it
  // because the closed container was itself an item of its parent.
  first_ = true;
}

void Writer::Close(char bracket) {
  if (root_ != nullptr) {
    open_.pop_back();
    return;
  }
  // The depth drops before the newline so that the bracket lines up with the line that opened it.
  // An empty container still has first_ set and closes on the same line, as [] or {}.
  --depth_;
  if (pretty_ && !first_) Newline();
  out_->push_back(bracket);
  first_ = false;
}

void Writer::BeginObject() { Open(Value::object(), '{'); }
void Writer::EndObject() { Close('}'); }
void Writer::BeginArray() { Open(Value::array(), '['); }
void Writer::EndArray() { Close(']'); }

void Writer::Key(std::string_view name) {
  if (root_ != nullptr) {
    // Held until the next Put() moves it into the new member, which is why a key must be followed
    // by exactly one value.
    key_.assign(name.data(), name.size());
    return;
  }
  // The comma and line break of a member go before its name; after_key_ then keeps the value from
  // adding its own.
  BeforeValue();
  AppendString(out_, name, html_safe_);
  out_->push_back(':');
  if (pretty_) out_->push_back(' ');
  after_key_ = true;
}

void Writer::Write(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return Null();
    case Value::Kind::kBool:
      return Bool(v.get<bool>());
    case Value::Kind::kInt:
      return Int(v.get<int64_t>());
    case Value::Kind::kUint:
      return Uint(v.get<uint64_t>());
    case Value::Kind::kDouble:
      return Double(v.get<double>());
    case Value::Kind::kNumberText:
      return Number(v.number_text());
    case Value::Kind::kString:
      return String(v.str());
    case Value::Kind::kArray:
      // Tree mode copies the whole subtree at once, so sorting has no effect there.
      if (root_ != nullptr) return Put(v);
      BeginArray();
      for (const Value& e : v.elems()) Write(e);
      return EndArray();
    case Value::Kind::kObject:
      if (root_ != nullptr) return Put(v);
      BeginObject();
      if (sort_) {
        // Sorts pointers, so neither the members nor the const input are touched. The recursive
        // Write() sorts nested objects in the same way.
        std::vector<const std::pair<std::string, Value>*> members;
        members.reserve(v.items().size());
        for (const auto& m : v.items()) members.push_back(&m);
        std::stable_sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
        for (const auto* m : members) {
          Key(m->first);
          Write(m->second);
        }
      } else {
        for (const auto& [k, e] : v.items()) {
          Key(k);
          Write(e);
        }
      }
      return EndObject();
  }
}

// ---- Text ----

std::string Marshal(const Value& v, bool html_safe) {
  std::string out;
  Writer w(&out, html_safe);
  w.Write(v);
  return out;
}

std::string MarshalSorted(const Value& v) {
  std::string out;
  Writer w(&out, true);
  // Must come before Write(), which checks the setting at each object.
  w.SortMembers();
  w.Write(v);
  return out;
}

std::string MarshalIndent(const Value& v, std::string_view prefix, std::string_view indent, bool html_safe) {
  std::string out;
  Writer w(&out, html_safe, prefix, indent);
  w.Write(v);
  return out;
}

absl::StatusOr<Value> Parse(std::string_view text) {
  Value root;
  Builder b(&root);
  try {
    // Strict by default, so text left after the value fails the parse. On failure the partly built
    // root is discarded and only a status is returned.
    if (!nlohmann::json::sax_parse(text.begin(), text.end(), &b)) {
      if (!b.err().ok()) return b.err();
      return absl::InvalidArgumentError("json: unsupported value");
    }
  } catch (const std::exception& e) {
    return absl::InvalidArgumentError(absl::StrCat("json: ", e.what()));
  }
  return root;
}

absl::StatusOr<Value> Parse(std::string_view text, const ParseOptions& o) {
  if (!o.number_text) {
    if (!o.first_value) return Parse(text);
    Value root;
    Builder b(&root);
    try {
      if (!nlohmann::json::sax_parse(text.begin(), text.end(), &b, nlohmann::json::input_format_t::json,
                                     /*strict=*/false)) {
        if (!b.err().ok()) return b.err();
        return absl::InvalidArgumentError("json: unsupported value");
      }
    } catch (const std::exception& e) {
      return absl::InvalidArgumentError(absl::StrCat("json: ", e.what()));
    }
    return root;
  }
  // Integers must keep their spelling, so the parser reads through TrackedChars, which report to
  // pos how far it has come; the Builder uses that to cut each integer out of the text.
  Value root;
  const char* begin = text.data();
  const char* end = begin + text.size();
  const char* pos = begin;
  Builder b(&root, begin, end, &pos);
  try {
    if (!nlohmann::json::sax_parse(TrackedChars(begin, &pos), TrackedChars(end, &pos), &b,
                                   nlohmann::json::input_format_t::json, /*strict=*/!o.first_value)) {
      if (!b.err().ok()) return b.err();
      return absl::InvalidArgumentError("json: unsupported value");
    }
  } catch (const std::exception& e) {
    return absl::InvalidArgumentError(absl::StrCat("json: ", e.what()));
  }
  return root;
}

absl::StatusOr<Value> Parse(std::istream& in) {
  Value root;
  Builder b(&root);
  try {
    // Not strict: the parser stops after one value instead of requiring the end of the stream, so
    // a further call can go on from there.
    if (!nlohmann::json::sax_parse(in, &b, nlohmann::json::input_format_t::json, /*strict=*/false)) {
      if (!b.err().ok()) return b.err();
      return absl::InvalidArgumentError("json: unsupported value");
    }
  } catch (const std::exception& e) {
    return absl::InvalidArgumentError(absl::StrCat("json: ", e.what()));
  }
  return root;
}

namespace {

// Copies the tree recursively into the library's type, using ordered_json because the plain json
// type would sort members by name.
nlohmann::ordered_json ToCBORTree(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return nullptr;
    case Value::Kind::kBool:
      return v.get<bool>();
    case Value::Kind::kInt:
      return v.get<int64_t>();
    case Value::Kind::kUint:
      return v.get<uint64_t>();
    case Value::Kind::kDouble:
      return v.get<double>();
    case Value::Kind::kString:
      return v.str();
    case Value::Kind::kNumberText: {
      // A number kept as its text: an integer when it is one, else a double.
      const std::string& t = v.number_text();
      int64_t i = 0;
      uint64_t u = 0;
      double d = 0;
      // The order of attempts matters: 42 fits int64, 18446744073709551615 fits only uint64, and
      // 1.5 or 1e2 fails both and becomes a double.
      if (absl::SimpleAtoi(t, &i)) return i;
      if (absl::SimpleAtoi(t, &u)) return u;
      if (absl::SimpleAtod(t, &d)) return d;
      return nullptr;
    }
    case Value::Kind::kArray: {
      nlohmann::ordered_json a = nlohmann::ordered_json::array();
      for (const Value& e : v.elems()) a.push_back(ToCBORTree(e));
      return a;
    }
    case Value::Kind::kObject: {
      nlohmann::ordered_json o = nlohmann::ordered_json::object();
      // With duplicate names the later value replaces the earlier one, in the earlier one's place.
      for (const auto& [k, e] : v.items()) o[k] = ToCBORTree(e);
      return o;
    }
  }
  return nullptr;
}

}  // namespace

std::string MarshalCBOR(const Value& v) {
  std::vector<uint8_t> bytes = nlohmann::ordered_json::to_cbor(ToCBORTree(v));
  return std::string(bytes.begin(), bytes.end());
}

absl::StatusOr<Value> ParseCBOR(std::string_view bytes) {
  Value root;
  Builder b(&root);
  try {
    if (!nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &b, nlohmann::json::input_format_t::cbor,
                                   /*strict=*/true)) {
      if (!b.err().ok()) {
        // The Builder words its errors for JSON, so its prefix is swapped for the CBOR one.
        return absl::InvalidArgumentError(absl::StrCat("cbor: ", absl::StripPrefix(b.err().message(), "json: ")));
      }
      return absl::InvalidArgumentError("cbor: unsupported item");
    }
  } catch (const std::exception& e) {
    return absl::InvalidArgumentError(absl::StrCat("cbor: ", e.what()));
  }
  return root;
}

const Value* Member(const Value& obj, std::string_view name) {
  const Value* fold = nullptr;
  for (const auto& [k, v] : obj.items()) {
    // An exact match ends the search at once, even after a match that differs in case; that one is
    // only remembered as the fallback.
    if (k == name) return &v;
    if (fold == nullptr && internal::EqualFold(k, name)) fold = &v;
  }
  return fold;
}

std::string FormatTime(absl::Time t) {
  // Infinite times have no calendar date, so they are written as the last second of year 9999 and
  // the first of year 0.
  if (t == absl::InfiniteFuture()) t = absl::FromCivil(absl::CivilSecond(9999, 12, 31, 23, 59, 59), absl::UTCTimeZone());
  if (t == absl::InfinitePast()) t = absl::FromCivil(absl::CivilSecond(0, 1, 1, 0, 0, 0), absl::UTCTimeZone());
  absl::TimeZone utc = absl::UTCTimeZone();
  absl::CivilSecond cs = absl::ToCivilSecond(t, utc);
  // The civil second is rounded down, so the remainder is not negative even for times before 1970.
  int64_t nanos = absl::ToInt64Nanoseconds(t - absl::FromCivil(cs, utc));
  std::string out = absl::StrFormat("%04d-%02d-%02dT%02d:%02d:%02d", cs.year(), cs.month(), cs.day(), cs.hour(),
                                    cs.minute(), cs.second());
  if (nanos > 0) {
    // Padding to nine digits keeps leading zeros: 5 ms is 005000000 and trims to .005.
    std::string frac = absl::StrFormat("%09d", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    absl::StrAppend(&out, ".", frac);
  }
  out += 'Z';
  return out;
}

absl::StatusOr<absl::Time> ParseTime(std::string_view s) {
  auto bad = [&] {
    return absl::InvalidArgumentError(
        absl::StrCat("parsing time ", rt::Quote(s), " as \"2006-01-02T15:04:05Z07:00\": invalid RFC 3339 time"));
  };
  int year, month, day, hour, minute, second;
  // The shortest valid text has 20 characters, the last being Z. The size test stands before the
  // indexing of s[4] and later positions, so short input fails without being read out of bounds.
  if (!Digits(s, 0, 4, &year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, &month) || s[7] != '-' ||
      !Digits(s, 8, 2, &day) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, &hour) || s[13] != ':' ||
      !Digits(s, 14, 2, &minute) || s[16] != ':' || !Digits(s, 17, 2, &second)) {
    return bad();
  }
  // Second 60 is refused, so leap seconds do not parse.
  if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) return bad();
  absl::CivilDay cd(year, month, day);
  // CivilDay normalizes impossible dates: 30 February 2023 becomes 2 March, and the changed month
  // gives it away.
  if (cd.month() != month || cd.day() != day) return bad();  // 30 February and the like
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // For .25 this adds 2 * 100000000 and 5 * 10000000, giving 250000000. After nine digits
      // scale is 0, so further digits are accepted but add nothing.
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  if (pos >= s.size()) return bad();
  int offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!Digits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, &om) ||
        oh > 23 || om > 59) {
      return bad();
    }
    // Seconds east of UTC. They are subtracted at the end, so 12:00:00+02:00 gives 10:00:00 UTC.
    offset = (oh * 60 + om) * 60 * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  // Anything after the zone is an error.
  if (pos != s.size()) return bad();
  absl::Time t = absl::FromCivil(absl::CivilSecond(year, month, day, hour, minute, second), absl::UTCTimeZone());
  return t - absl::Seconds(offset) + absl::Nanoseconds(nanos);
}

namespace internal {

void TypeError(ReadState& st, const Value& v, Path path, const std::string& type_name) {
  // Only the first mismatch is kept. Nothing is returned to the caller, so decoding can go on with
  // the remaining members.
  if (!st.type_err.ok()) return;
  std::string where;
  if (path.rec.empty() && path.key.empty()) {
    where = "value";
  } else if (path.rec.empty()) {
    where = absl::StrCat("field ", absl::string_view(path.key.data(), path.key.size()));
  } else {
    where = absl::StrCat("field ", absl::string_view(path.rec.data(), path.rec.size()), ".",
                         absl::string_view(path.key.data(), path.key.size()));
  }
  st.type_err = absl::InvalidArgumentError(
      absl::StrCat("json: cannot unmarshal ", KindText(v), " into ", where, " of type ", type_name));
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Folding ASCII case does not change lengths, so unequal sizes settle it. Bytes outside ASCII
  // must match exactly.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (absl::ascii_tolower(static_cast<unsigned char>(a[i])) != absl::ascii_tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Returns which output holds the number: 1 for *n, 2 for *u, 3 for *d, and 0 when the whole text
// is not a number. Integers are tried as int64, then uint64, and those that fit neither, such as
// 18446744073709551616, are read as doubles.
int ReadNumberText(const std::string& text, int64_t* n, uint64_t* u, double* d) {
  const char* b = text.data();
  const char* e = b + text.size();
  if (text.find_first_of(".eE") == std::string::npos) {
    auto r = std::from_chars(b, e, *n);
    if (r.ec == std::errc() && r.ptr == e) return 1;
    if (r.ec == std::errc::result_out_of_range && text[0] != '-') {
      auto ru = std::from_chars(b, e, *u);
      if (ru.ec == std::errc() && ru.ptr == e) return 2;
    }
  }
  auto r = std::from_chars(b, e, *d);
  if (r.ptr == e && (r.ec == std::errc() || r.ec == std::errc::result_out_of_range)) {
    // from_chars leaves *d unset on a range error, while strtod gives a usable limit: infinity for
    // 1e400, zero or a tiny number for 1e-400.
    if (r.ec == std::errc::result_out_of_range) *d = std::strtod(text.c_str(), nullptr);
    return 3;
  }
  return 0;
}

// Accepts integers from lo to hi and gives them in both signed and unsigned form. Doubles are
// refused even when whole, so 1.0 does not pass as an integer.
bool IntIn(const Value& v0, int64_t lo, uint64_t hi, int64_t* s, uint64_t* u) {
  // Holds the converted number that v may refer to, so it must live as long as v.
  Value plain;
  const Value& v = v0.kind() == Value::Kind::kNumberText ? (plain = Plain(v0)) : v0;
  if (v.kind() == Value::Kind::kInt) {
    int64_t n = v.get<int64_t>();
    // The sign is tested before the cast, since a negative n turned unsigned would look huge. With
    // lo -128 and hi 127, 200 fails and -5 passes.
    if (n < lo || (n > 0 && static_cast<uint64_t>(n) > hi)) return false;
    *s = n;
    *u = static_cast<uint64_t>(n);
    return true;
  }
  if (v.kind() == Value::Kind::kUint) {
    uint64_t n = v.get<uint64_t>();
    if (n > hi) return false;
    *s = static_cast<int64_t>(n);
    *u = n;
    return true;
  }
  return false;
}

absl::Status ReadTime(const Value& v, absl::Time* out) {
  // A value that is not a string yields empty text here and so fails as an invalid time, leaving
  // *out unchanged.
  absl::StatusOr<absl::Time> t = ParseTime(v.str());
  if (!t.ok()) return t.status();
  *out = *t;
  return absl::OkStatus();
}

}  // namespace internal
}  // namespace rt::json
