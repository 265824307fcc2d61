// Random templates parsed (HTML and text mode) and executed against random
// data: the text is what precedes the first NUL byte, the data is built
// from the bytes after it. Templates that could run for an unbounded time
// by construction (a range over a large number, ranges nested with
// template calls) are skipped, not the engine's concern.
#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/template/template.h"

namespace {

using rt::tmpl::Value;

struct Bytes {
  std::string_view s;
  size_t i = 0;
  uint8_t Next() { return i < s.size() ? static_cast<uint8_t>(s[i++]) : 0; }
  std::string Text() {
    size_t n = Next() % 12;
    std::string t;
    for (size_t k = 0; k < n && i < s.size(); k++) t.push_back(static_cast<char>(Next()));
    return t;
  }
};

// A value of the kind the next byte picks; records and maps take their
// field names from a small set so that templates meet them.
Value Make(Bytes& b, int depth) {
  static const char* const names[] = {"A", "B", "C", "Name", "List", "X"};
  uint8_t k = b.Next();
  if (depth > 4) k %= 6;
  switch (k % 12) {
    case 0: return Value();
    case 1: return Value(static_cast<bool>(b.Next() & 1));
    case 2: return Value(static_cast<int64_t>(static_cast<int8_t>(b.Next())));
    case 3: return Value(static_cast<double>(b.Next()) / 7);
    case 4: return Value(b.Text());
    case 5: return Value(rt::tmpl::SafeHTML{b.Text()});
    case 6: return Value(rt::tmpl::SafeURL{b.Text()});
    case 7: return Value(rt::tmpl::SafeJS{b.Text()});
    case 8: {
      rt::tmpl::List l;
      for (int n = b.Next() % 5; n > 0; n--) l.push_back(Make(b, depth + 1));
      return Value(std::move(l));
    }
    case 9: {
      std::map<std::string, Value> m;
      for (int n = b.Next() % 4; n > 0; n--) m[names[b.Next() % 6]] = Make(b, depth + 1);
      return Value::Map(std::move(m));
    }
    case 10: {
      std::vector<std::pair<std::string, Value>> f;
      for (int n = b.Next() % 4; n > 0; n--) f.emplace_back(names[b.Next() % 6], Make(b, depth + 1));
      return Value::Record(std::move(f));
    }
    default: return Value(absl::FromUnixSeconds(b.Next() * 86400LL * 30));
  }
}

bool Bounded(std::string_view text) {
  int digits = 0, ranges = 0;
  for (char c : text) {
    digits = (c >= '0' && c <= '9') ? digits + 1 : 0;
    if (digits > 3) return false;
  }
  for (size_t p = text.find("range"); p != std::string_view::npos; p = text.find("range", p + 1)) ranges++;
  bool calls = text.find("template") != std::string_view::npos || text.find("block") != std::string_view::npos;
  return ranges <= 2 && !(calls && ranges > 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nul = in.find('\0');
  std::string_view text = in.substr(0, nul);
  if (!Bounded(text)) return 0;
  Bytes b{nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1)};
  Value v = Make(b, 0);
  rt::tmpl::FuncMap funcs{
      {"short", rt::tmpl::MakeFunc([](std::string_view s) { return std::string(s.substr(0, 3)); })},
      {"twice", rt::tmpl::MakeFunc([](int64_t i) { return i * 2; })},
      {"names", rt::tmpl::MakeFunc([](const std::vector<std::string>& l) { return static_cast<int64_t>(l.size()); })},
  };
  for (auto mode : {rt::tmpl::Mode::kHTML, rt::tmpl::Mode::kText}) {
    auto t = rt::tmpl::Template::Parse("fuzz", text, funcs, mode);
    if (!t.ok()) continue;
    std::string out;
    (void)t->Execute(&out, v);
  }
  return 0;
}
