/*
 * Each walk shrinks its own view from the front: it finds the next newline, passes the bytes
 * before it to f, and drops them.
 */
#include "internal/foreach/foreach.h"

#include <cstring>

namespace foreach {

absl::Status Line(absl::Span<const char> v,
                  const std::function<absl::Status(absl::Span<const char> line)>& f) {
  while (!v.empty()) {
    const void* nl = std::memchr(v.data(), '\n', v.size());
    if (nl == nullptr) return f(v);
    size_t n = static_cast<const char*>(nl) - v.data();
    if (absl::Status s = f(v.subspan(0, n)); !s.ok()) return s;
    // Skips the newline too: "a\nb" leaves "b", while "a\n" leaves nothing and the loop ends.
    v.remove_prefix(n + 1);
  }
  return absl::OkStatus();
}

absl::Status LineStr(std::string_view s,
                     const std::function<absl::Status(std::string_view line)>& f) {
  while (!s.empty()) {
    size_t nl = s.find('\n');
    if (nl == std::string_view::npos) return f(s);
    if (absl::Status st = f(s.substr(0, nl)); !st.ok()) return st;
    s.remove_prefix(nl + 1);
  }
  return absl::OkStatus();
}

}  // namespace foreach
