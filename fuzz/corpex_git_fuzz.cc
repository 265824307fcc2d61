// The corpus's reading of a git commit object (the raw text of a commit
// mutation): header lines, persons, time stamps and zones, the message.
// Hashes that are not 40 hex digits stop the program by design, so inputs
// holding such "parent" or "tree" lines are passed over.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_split.h"
#include "corpex/corpexpb/corpex.pb.h"
#include "corpex/corpus.h"

namespace {

bool HashesWellFormed(std::string_view raw) {
  std::string_view hdr = raw.substr(0, raw.find("\n\n"));
  for (absl::string_view ln : absl::StrSplit(absl::string_view(hdr.data(), hdr.size()), '\n')) {
    absl::string_view h;
    if (absl::StartsWith(ln, "parent ")) h = ln.substr(7);
    else if (absl::StartsWith(ln, "tree ")) h = ln.substr(5);
    else continue;
    if (h.size() != 40) return false;
    for (char c : h) {
      if (!absl::ascii_isxdigit(static_cast<unsigned char>(c))) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string raw(reinterpret_cast<const char*>(data), size);
  if (!HashesWellFormed(raw)) return 0;
  corpexpb::Mutation m;
  corpexpb::GitCommit* c = m.mutable_git()->mutable_commit();
  c->set_sha1("0123456789abcdef0123456789abcdef01234567");
  c->set_raw(raw);
  corpex::Corpus corpus;
  corpus.addMutation(m);
  corpus.RLock();
  if (const corpex::GitCommit* gc = corpus.GitCommit(c->sha1())) (void)gc->Msg;
  corpus.RUnlock();
  return 0;
}
