// Message-format helpers: the %q, %v, %+v and %T forms that the system's
// messages use, and duration texts.
//
// Messages are built with absl::StrFormat and %s; these helpers turn values
// into the texts the placeholders stand for:
//   absl::StrFormat("undefined HostType %s for builder %s", rt::Quote(h), rt::Quote(b))
#ifndef ZU_RUNTIME_FORMAT_H_
#define ZU_RUNTIME_FORMAT_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/time/time.h"

namespace rt {

// %q: the text in double quotes; quotes and backslashes are escaped, as are
// control characters (\n, \t, \x00 style, \u00a0 style for non-printing
// runes) and invalid UTF-8 bytes (\xff). Printable Unicode stays as it is.
std::string Quote(std::string_view s);

// The inverse of Quote for double-quoted texts (also accepts `raw`).
bool Unquote(std::string_view quoted, std::string* out);

// At most n bytes of s, cut where no UTF-8 sequence is split (a sequence
// that is invalid anyway may be cut); when s was cut, marker follows, so the
// result is at most n + marker.size() bytes. For texts of outside origin in
// answers and log lines: Truncate(err, 500, "...").
std::string Truncate(std::string_view s, size_t n, std::string_view marker = "");

// %v of a list: "[a b c]". Elements are printed with absl::StrCat.
template <typename T>
std::string FormatList(const std::vector<T>& v) {
  return absl::StrCat("[", absl::StrJoin(v, " "), "]");
}

// %+v of a reference to a record: "&{Name:value Other:value}".
std::string FormatRecord(const std::vector<std::pair<std::string, std::string>>& fields);

// %T: the type name as the system prints it ("*dashboard.BuildConfig").
// Kept as a plain text the caller supplies; there is no reflection.
inline std::string TypeName(std::string_view name) { return std::string(name); }

// Call FormatDuration and ParseDuration qualified (rt::FormatDuration):
// argument-dependent lookup also finds Abseil's functions of those names.
// Duration texts: "1m30.5s", "0s", "1.5ms", "2h0m0s", "100ns", "1.5µs";
// infinite durations print as "inf" / "-inf".
std::string FormatDuration(absl::Duration d);
// Parses "30s", "1m30s", "1.5h", "300ms", "-2m", "0" (units ns, us/µs, ms,
// s, m, h; a number needs a unit unless it is "0"); false on a malformed
// text or one beyond about 292 years.
bool ParseDuration(std::string_view s, absl::Duration* out);

}  // namespace rt

#endif  // ZU_RUNTIME_FORMAT_H_
