/*
 * Builds, words and tests the error values; both end-of-stream errors carry OutOfRange, so only
 * their messages tell them apart.
 */
#include "runtime/status.h"

#include "absl/strings/str_cat.h"
#include "runtime/log.h"

namespace rt {

absl::Status Prefix(std::string_view context, const absl::Status& s) {
  if (s.ok()) return s;
  absl::Status out(s.code(), absl::StrCat(absl::string_view(context.data(), context.size()), ": ", s.message()));
  // The new Status starts without payloads, so they are copied over for callers that read them.
  s.ForEachPayload([&](absl::string_view url, const absl::Cord& payload) { out.SetPayload(url, payload); });
  return out;
}

std::string ErrorText(const absl::Status& s) {
  if (s.ok()) return "<nil>";
  return std::string(s.message());
}

absl::Status EOFError() { return absl::OutOfRangeError("EOF"); }

// The whole message must match: "unexpected EOF" gives false, and so does "read: EOF" after
// Prefix.
bool IsEOF(const absl::Status& s) { return absl::IsOutOfRange(s) && s.message() == "EOF"; }

absl::Status UnexpectedEOFError() { return absl::OutOfRangeError("unexpected EOF"); }

void FatalIfError(std::string_view context, const absl::Status& s) {
  if (s.ok()) return;
  std::string msg(s.message());
  if (context.empty()) log::Fatal(msg);
  log::Fatal(std::string(context) + ": " + msg);
}

}  // namespace rt
