/*
 * Turns the raw text of git commits into linked in-memory records and answers questions about
 * them. A commit takes one of two routes: processGitCommit parses its header itself, or
 * applyPrepared uses parts that PrepareCommit worked out beforehand; both end in storeCommit,
 * which fills the record in the commit table. A parent not yet seen gets an empty record there,
 * filled in place when its own commit arrives, so pointers between commits stay good whatever the
 * order. Zones are shared through a cache, and small text helpers serve both routes.
 */
#include "corpex/git.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "corpex/corpexpb/corpex.pb.h"
#include "corpex/corpus.h"
#include "corpex/prepared_commit.h"
#include "corpex/shards.h"
#include "internal/foreach/foreach.h"
#include "runtime/format.h"
#include "runtime/hex.h"
#include "runtime/log.h"
#include "runtime/status.h"

namespace corpex {

namespace {

// Each byte's value as a hex digit, or -1.
struct HexTable {
  int8_t v[256];
  // Being constexpr, the table is built at compile time. '7' maps to 7, and both 'b' and 'B' map
  // to 11.
  constexpr HexTable() : v() {
    for (int i = 0; i < 256; i++) v[i] = -1;
    for (int i = 0; i < 10; i++) v['0' + i] = static_cast<int8_t>(i);
    for (int i = 0; i < 6; i++) {
      v['a' + i] = static_cast<int8_t>(10 + i);
      v['A' + i] = static_cast<int8_t>(10 + i);
    }
  }
};
constexpr HexTable kHex;

// The unsigned parameter matters: a byte of 0x80 or more in a signed char would be a negative
// index.
inline int HexVal(unsigned char c) { return kHex.v[c]; }

// Returns a view into s, not a copy, so the result lives only as long as the text behind it.
std::string_view Trim(std::string_view s) {
  absl::string_view t = absl::StripAsciiWhitespace(absl::string_view(s.data(), s.size()));
  return std::string_view(t.data(), t.size());
}

// With the prefix a literal, the comparison has a constant length and is
// inlined.
template <size_t N>
bool StartsWith(std::string_view s, const char (&p)[N]) {
  // N counts the literal's closing NUL: for "parent " it is 8 and 7 bytes are compared. The size
  // check comes first so that memcmp does not read past a short line.
  return s.size() >= N - 1 && std::memcmp(s.data(), p, N - 1) == 0;
}

}  // namespace

std::string GitHash::String() const {
  if (empty()) return "";
  return rt::HexEncode(b_.data(), b_.size());
}

namespace {

// Printable ASCII is shown as itself as well: 'g' gives U+0067 'g', a newline only U+000A.
absl::Status InvalidHexByte(unsigned char c) {
  if (c >= 0x20 && c < 0x7f) {
    return absl::InvalidArgumentError(absl::StrFormat("encoding/hex: invalid byte: U+%04X '%c'", c, c));
  }
  return absl::InvalidArgumentError(absl::StrFormat("encoding/hex: invalid byte: U+%04X", c));
}

}  // namespace

// dst needs room for half of src's length. On an error the bytes decoded so far have already been
// written. Empty input gives 0.
absl::StatusOr<size_t> decodeHexStr(uint8_t* dst, std::string_view src) {
  size_t i = 0;
  for (; i + 1 < src.size(); i += 2) {
    int hi = HexVal(static_cast<unsigned char>(src[i]));
    if (hi < 0) return InvalidHexByte(static_cast<unsigned char>(src[i]));
    int lo = HexVal(static_cast<unsigned char>(src[i + 1]));
    if (lo < 0) return InvalidHexByte(static_cast<unsigned char>(src[i + 1]));
    // The first digit is the high half: "4a" gives 4 << 4 | 10, which is 0x4a.
    dst[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
  }
  if (src.size() % 2 == 1) {
    // A bad last digit is reported before the odd length.
    if (HexVal(static_cast<unsigned char>(src[i])) < 0) return InvalidHexByte(static_cast<unsigned char>(src[i]));
    return absl::InvalidArgumentError("encoding/hex: odd length hex string");
  }
  return src.size() / 2;
}

// What stands before the first '<', trimmed; the whole text, untrimmed, when there is none.
std::string GitPerson::Name() const {
  size_t lt = Str.find('<');
  if (lt == std::string::npos) return Str;
  return std::string(Trim(std::string_view(Str).substr(0, lt)));
}

// Empty unless a '<' is followed by the first '>'. In "A <a@b>" they are at 2 and 6, so 3
// characters from position 3 are taken.
std::string GitPerson::Email() const {
  size_t lt = Str.find('<');
  size_t gt = Str.find('>');
  if (lt == std::string::npos || gt == std::string::npos || gt < lt) return "";
  return Str.substr(lt + 1, gt - lt - 1);
}

// One shared object, created on first use and not destroyed at exit, so pointers to it remain
// valid for the life of the process.
const GitPerson* PlaceholderCommitter() {
  static const GitPerson* p = new GitPerson();
  return p;
}

std::string GitCommit::String() const { return absl::StrCat("{GitCommit ", Hash.String(), "}"); }

// Unlike the member function, this accepts a null pointer.
std::string GitCommitString(const GitCommit* c) { return c ? c->String() : "<nil *GitCommit>"; }

std::string GitCommit::Summary() const {
  std::string_view m = Msg;
  size_t nl = m.find('\n');
  if (nl != std::string_view::npos) m = m.substr(0, nl);
  return std::string(Trim(m));
}

// The lists are sorted by file name before they are stored, so two commits with the same
// statistics match whatever order their diff trees came in.
bool GitCommit::SameDiffStat(const GitCommit& other) const { return Files == other.Files; }

// A commit is not its own ancestor, since the search starts at its parents. The explicit stack
// keeps a long history from exhausting the call stack. False may also mean that the path led into
// history not yet loaded, as placeholders are not followed.
bool GitCommit::HasAncestor(const GitCommit& other) const {
  // Depth first over (child, parent) steps, with a stack of our own.
  absl::flat_hash_set<const GitCommit*> visited = {this};
  std::vector<std::pair<const GitCommit*, const GitCommit*>> stack;
  auto push_parents = [&](const GitCommit* c) {
    // Pushed in reverse so that the first parent is popped, and so searched, first.
    for (auto it = c->Parents.rbegin(); it != c->Parents.rend(); ++it) stack.emplace_back(c, *it);
  };
  push_parents(this);
  while (!stack.empty()) {
    auto [child, p] = stack.back();
    stack.pop_back();
    if (p == nullptr) rt::log::Fatal("nil parent");
    // Tested before the hashes are compared, so a placeholder parent does not count as a match
    // even if it has the hash sought.
    if (p->IsPlaceholder()) {
      rt::log::Printf("WARNING: hasAncestor(%s, %s) found parent %s with placeholder parent",
                      rt::Quote(child->Hash.String()), rt::Quote(other.Hash.String()),
                      rt::Quote(p->Hash.String()));
      continue;
    }
    if (p->Hash == other.Hash) return true;
    // A commit reachable over several merge paths is expanded once; without this the work could
    // grow exponentially with the number of merges.
    if (!visited.insert(p).second) continue;
    push_parents(p);
  }
  return false;
}

// Finds the first line that starts with prefix and returns its trimmed value, the text after that
// line, and whether it was found. In "x Tag: a\nTag: b\nEnd" the hit at 2 follows a space and is
// passed over; the one at 9 follows a newline and gives "b" with "End" left over. The results are
// views into text.
LineValue lineValueOK(std::string_view text, std::string_view prefix) {
  size_t from = 0;
  while (true) {
    size_t i = text.find(prefix, from);
    if (i == std::string_view::npos) return {};
    if (i == 0 || text[i - 1] == '\n' || text[i - 1] == '\r') {
      std::string_view after = text.substr(i + prefix.size());
      size_t nl = after.find('\n');
      if (nl == std::string_view::npos) return {Trim(after), std::string_view(), true};
      return {Trim(after.substr(0, nl + 1)), after.substr(nl + 1), true};
    }
    from = i + 1;
  }
}

// A missing line and an empty value look the same here; callers that must tell them apart use
// lineValueOK.
std::string_view lineValue(std::string_view text, std::string_view prefix) {
  return lineValueOK(text, prefix).value;
}

// For text that may be wrong. The length check guarantees that decoding fills exactly the 20 bytes
// of b.
std::optional<GitHash> ParseGitHash(std::string_view hex) {
  if (hex.size() != 40) return std::nullopt;
  std::array<uint8_t, 20> b;
  if (!decodeHexStr(b.data(), hex).ok()) return std::nullopt;
  return GitHash(b);
}

// --- The corpus's side: the commit table and its application. ---

GitHash Corpus::gitHashFromHexStr(std::string_view hex) const {
  // The strict counterpart of ParseGitHash: malformed text stops the program, so callers use it
  // where a bad hash cannot be tolerated.
  if (hex.size() != 40) rt::log::Fatalf("bogus git hash %s", rt::Quote(hex));
  std::array<uint8_t, 20> b;
  absl::StatusOr<size_t> n = decodeHexStr(b.data(), hex);
  if (!n.ok()) rt::log::Fatalf("bogus git hash %s: %s", rt::Quote(hex), n.status().message());
  return GitHash(b);
}

// Null both for malformed text and for a hash the table does not hold.
const corpex::GitCommit* Corpus::GitCommit(std::string_view hex) const {
  std::optional<GitHash> h = ParseGitHash(hex);
  if (!h.has_value()) return nullptr;
  return gitCommit.Find(*h);
}

// The empty hash means that the revision is unknown.
GitHash Corpus::GitOfHg(const std::string& rev) const {
  auto it = gitOfHg.find(rev);
  return it == gitOfHg.end() ? GitHash() : it->second;
}

const GitZone* Corpus::gitLocation(std::string_view zone) {
  ShardLock lock(zoneMu);
  return gitLocationLocked(zone);
}

// The caller holds zoneMu. Each distinct zone text gets one GitZone, owned through a pointer, so
// the address returned stays valid when the map grows.
const GitZone* Corpus::gitLocationLocked(std::string_view zone) {
  if (auto it = zoneCache.find(absl::string_view(zone.data(), zone.size())); it != zoneCache.end()) {
    return it->second.get();
  }
  // Two digits at pos, or 0 when they are missing or not a number, so an odd zone text yields an
  // offset instead of an error.
  auto num = [&](size_t pos) {
    int v = 0;
    if (zone.size() < pos + 2 || !absl::SimpleAtoi(absl::string_view(zone.data() + pos, 2), &v)) return 0;
    return v;
  };
  // Seconds east of UTC: "+0530" gives 5 * 3600 + 30 * 60 = 19800, and "-0700" gives 25200,
  // negated below.
  int off = num(1) * 3600 + num(3) * 60;
  if (!zone.empty() && zone[0] == '-') off = -off;
  auto z = std::make_unique<GitZone>(GitZone{std::string(zone), off});
  const GitZone* p = z.get();
  zoneCache.emplace(std::string(zone), std::move(z));
  return p;
}

namespace {

// A person line's parts: the identity in front of the time stamp, the
// seconds and the zone text; parsePerson's errors.
absl::Status SplitPerson(std::string_view text, std::string_view* id, int64_t* seconds, std::string_view* zone) {
  // Split from the right, because a name may contain spaces: "A B <a@b> 1500000000 +0200" yields
  // "A B <a@b>", 1500000000 and "+0200". The views point into the caller's text.
  text = Trim(text);
  size_t s1 = text.rfind(' ');
  // The test for 0 also protects the next search, where s1 - 1 would wrap round.
  if (s1 == std::string_view::npos || s1 == 0) return rt::Errorf("failed to match person");
  size_t s0 = text.rfind(' ', s1 - 1);
  if (s0 == std::string_view::npos) return rt::Errorf("failed to match person");
  std::string_view secs = text.substr(s0 + 1, s1 - s0 - 1);
  if (secs.empty() || !absl::SimpleAtoi(absl::string_view(secs.data(), secs.size()), seconds)) {
    return rt::Errorf("strconv.ParseInt: parsing %s: invalid syntax", rt::Quote(secs));
  }
  *zone = text.substr(s1 + 1);
  *id = text.substr(0, s0);
  return absl::OkStatus();
}

// The hash of 40 hex digits; false for other text.
bool HashFromHex(std::string_view hex, GitHash* h) {
  std::optional<GitHash> parsed = ParseGitHash(hex);
  if (!parsed.has_value()) return false;
  *h = *parsed;
  return true;
}

}  // namespace

// Both results are set only on success. gitLocation takes zoneMu itself, so the caller must not
// hold it.
absl::Status Corpus::parsePerson(std::string_view text, const GitPerson** who, GitTime* when) {
  std::string_view id, zone;
  int64_t t;
  RT_RETURN_IF_ERROR(SplitPerson(text, &id, &t, &zone));
  const GitZone* z = gitLocation(zone);
  *who = gitPerson(HashedText{id, TextHash(id)});
  *when = GitTime{absl::FromUnixSeconds(t), z};
  return absl::OkStatus();
}

// Abseil's hash values can differ from one process to the next, so they must not be written to
// disk or compared across runs.
size_t TextHash(std::string_view s) { return absl::HashOf(absl::string_view(s.data(), s.size())); }

// Does the parsing that needs no corpus state. The result holds views into c, which must outlive
// it, and files must have room for every file of the diff tree. Each early return leaves ok false;
// processGitCommit then parses the commit itself and deals with the cause there.
void PrepareCommit(const corpexpb::GitCommit& c, PreparedCommit* p, PreparedFile* files) {
  p->msg = &c;
  p->ok = false;
  if (!HashFromHex(c.sha1(), &p->key.hash)) return;
  std::string_view raw = c.raw();
  size_t dnl = raw.find("\n\n");
  if (dnl == std::string_view::npos || dnl == 0) return;
  std::string_view msg = raw.substr(dnl + 2);
  p->text = HashedText{msg, TextHash(msg)};
  if (std::string_view rv = lineValue(msg, "Reviewer: "); !rv.empty()) {
    p->reviewer = std::make_shared<GitPerson>(GitPerson{std::string(rv)});
  }
  if (c.has_diff_tree()) {
    size_t n = 0;
    for (const corpexpb::GitDiffTreeFile& f : c.diff_tree().file()) {
      files[n++] = PreparedFile{HashedText{f.file(), TextHash(f.file())}, f.added(), f.deleted(), f.binary()};
    }
    // The comparisons of applying's own sort, so the same order.
    std::sort(files, files + n, [](const PreparedFile& a, const PreparedFile& b) { return a.file.text < b.file.text; });
    p->files = absl::MakeSpan(files, n);
  }
  // The header's lines, as applying walks them; anything applying would
  // log, refuse or stop for leaves the commit unprepared.
  std::string_view hdr = raw.substr(0, dnl);
  while (!hdr.empty()) {
    size_t nl = hdr.find('\n');
    std::string_view ln = hdr.substr(0, nl);
    hdr.remove_prefix(nl == std::string_view::npos ? hdr.size() : nl + 1);
    if (StartsWith(ln, "parent ")) {
      // Only the hash is stored for now; the full key follows once the whole header has proved
      // usable.
      if (!HashFromHex(ln.substr(7), &p->parents.emplace_back().hash)) return;
    } else if (StartsWith(ln, "author ")) {
      if (!SplitPerson(ln.substr(7), &p->author.id.text, &p->author.seconds, &p->author.zone).ok()) return;
      p->author.id.hash = TextHash(p->author.id.text);
    } else if (StartsWith(ln, "committer ")) {
      if (!SplitPerson(ln.substr(10), &p->committer.id.text, &p->committer.seconds, &p->committer.zone).ok()) return;
      p->committer.id.hash = TextHash(p->committer.id.text);
    } else if (StartsWith(ln, "tree ")) {
      if (!HashFromHex(ln.substr(5), &p->tree)) return;
    } else if (StartsWith(ln, "zuorg-hg ")) {
      // Only noted here; applyPrepared enters it in gitOfHg.
      p->hg.push_back(ln.substr(9));
    } else if (!StartsWith(ln, "gpgsig ") && !StartsWith(ln, " ") && !StartsWith(ln, "encoding ")) {
      return;
    }
  }
  // The commit table's hash values, so that applying does not compute them.
  p->key = CommitTable::Key(p->key.hash);
  for (CommitKey& k : p->parents) k = CommitTable::Key(k.hash);
  // Set last, so a commit counts as prepared only when each step above succeeded.
  p->ok = true;
}

absl::StatusOr<corpex::GitCommit*> Corpus::processGitCommit(const corpexpb::GitCommit& c) {
  // Prepared commits are consumed in order and matched by the address of the message, so they must
  // be applied from the same message objects. A match moves the cursor on even when it is
  // unusable, and the full parse below takes over.
  if (prepNext != prepEnd && prepNext->msg == &c) {
    const PreparedCommit& p = *prepNext++;
    if (p.ok && p.interned) return applyPrepared(p);
  }
  if (c.sha1().size() != 40) return rt::Errorf("bogus git sha1 %s", rt::Quote(c.sha1()));
  GitHash hash = gitHashFromHexStr(c.sha1());
  std::string_view raw = c.raw();
  size_t dnl = raw.find("\n\n");
  if (dnl == std::string_view::npos || dnl == 0) {
    return rt::Errorf("commit %s lacks double newline", hash.String());
  }
  std::string_view hdr = raw.substr(0, dnl);

  corpex::GitCommit gc;
  gc.Hash = hash;
  size_t nparents = 0;
  // Only an estimate for reserve: the text may also occur inside another line, which costs some
  // spare room and nothing else.
  for (size_t i = hdr.find("parent "); i != std::string_view::npos; i = hdr.find("parent ", i + 1)) nparents++;
  gc.Parents.reserve(nparents);
  gc.Msg = str(raw.substr(dnl + 2));
  if (std::string_view rv = lineValue(gc.Msg, "Reviewer: "); !rv.empty()) {
    gc.Reviewer = std::make_shared<GitPerson>(GitPerson{std::string(rv)});
  }
  static_assert(std::is_trivially_destructible_v<GitDiffTreeFile>, "file lists are freed without destructors");
  if (c.has_diff_tree() && c.diff_tree().file_size() > 0) {
    size_t n = static_cast<size_t>(c.diff_tree().file_size());
    // An empty list allocates nothing and leaves Files empty.
    GitDiffTreeFile* files =
        static_cast<GitDiffTreeFile*>(fileLists.Allocate(n * sizeof(GitDiffTreeFile), alignof(GitDiffTreeFile)));
    for (size_t i = 0; i < n; i++) {
      const corpexpb::GitDiffTreeFile& f = c.diff_tree().file(static_cast<int>(i));
      new (&files[i]) GitDiffTreeFile{str(f.file()), f.added(), f.deleted(), f.binary()};
    }
    std::sort(files, files + n, [](const GitDiffTreeFile& a, const GitDiffTreeFile& b) { return a.File < b.File; });
    gc.Files = absl::MakeConstSpan(files, n);
  }

  absl::Status err = foreach::LineStr(hdr, [&](std::string_view ln) -> absl::Status {
    if (StartsWith(ln, "parent ")) {
      bool added;
      // A parent not yet in the table is added with its hash alone. The pointer is kept, and
      // storeCommit fills the same record later.
      gc.Parents.push_back(gitCommit.FindOrAdd(gitHashFromHexStr(ln.substr(7)), &added));
    } else if (StartsWith(ln, "author ")) {
      if (absl::Status s = parsePerson(ln.substr(7), &gc.Author, &gc.AuthorTime); !s.ok()) {
        return rt::Errorf("unrecognized author line %s: %s", rt::Quote(ln), s.message());
      }
    } else if (StartsWith(ln, "committer ")) {
      if (absl::Status s = parsePerson(ln.substr(10), &gc.Committer, &gc.CommitTime); !s.ok()) {
        return rt::Errorf("unrecognized committer line %s: %s", rt::Quote(ln), s.message());
      }
    } else if (StartsWith(ln, "tree ")) {
      gc.Tree = gitHashFromHexStr(ln.substr(5));
    } else if (StartsWith(ln, "zuorg-hg ")) {
      gitOfHg[std::string(ln.substr(9))] = hash;
    } else if (StartsWith(ln, "gpgsig ") || StartsWith(ln, " ") || StartsWith(ln, "encoding ")) {
      // Signature and its continuation lines, encoding: not kept.
    } else {
      // An unknown header line is logged and does not stop the commit from being stored.
      rt::log::Printf("in commit %s, unrecognized line %s", hash.String(), rt::Quote(ln));
    }
    return absl::OkStatus();
  });
  if (!err.ok()) {
    rt::log::Printf("Unparseable commit %s: %s", rt::Quote(hash.String()), err.message());
    return rt::Errorf("Unparseable commit %s: %s", rt::Quote(hash.String()), err.message());
  }

  return storeCommit(std::move(gc));
}

// Call only when both ok and interned are set: the texts, persons and zones are taken over as they
// are, without another lookup.
corpex::GitCommit* Corpus::applyPrepared(const PreparedCommit& p) {
  // What the header walk above does, from the parts already parsed,
  // interned and looked up, in the same order.
  corpex::GitCommit gc;
  gc.Hash = p.key.hash;
  gc.Msg = p.text.text;
  gc.Reviewer = p.reviewer;
  if (!p.files.empty()) {
    size_t n = p.files.size();
    GitDiffTreeFile* files =
        static_cast<GitDiffTreeFile*>(fileLists.Allocate(n * sizeof(GitDiffTreeFile), alignof(GitDiffTreeFile)));
    for (size_t i = 0; i < n; i++) {
      const PreparedFile& f = p.files[i];
      new (&files[i]) GitDiffTreeFile{f.file.text, f.added, f.deleted, f.binary};
    }
    gc.Files = absl::MakeConstSpan(files, n);
  }
  // A record already looked up comes with its parents' records. Otherwise they are found or added
  // now, parents before the commit itself, as in the full parse.
  if (p.record != nullptr) {
    gc.Parents.assign(p.parent_records.begin(), p.parent_records.end());
  } else {
    for (const CommitKey& k : p.parents) {
      bool added;
      gc.Parents.push_back(gitCommit.FindOrAdd(k, &added));
    }
  }
  gc.Author = p.author.record;
  gc.AuthorTime = GitTime{absl::FromUnixSeconds(p.author.seconds), p.author.zone_record};
  gc.Committer = p.committer.record;
  gc.CommitTime = GitTime{absl::FromUnixSeconds(p.committer.seconds), p.committer.zone_record};
  gc.Tree = p.tree;
  for (std::string_view rev : p.hg) gitOfHg[std::string(rev)] = p.key.hash;
  bool added;
  return storeCommit(std::move(gc), p.record != nullptr ? p.record : gitCommit.FindOrAdd(p.key, &added));
}

corpex::GitCommit* Corpus::storeCommit(corpex::GitCommit&& gc) {
  bool added;
  // std::move is only a cast here and gc is bound by reference, so reading gc.Hash in the same
  // call is fine; its fields move inside the other overload.
  return storeCommit(std::move(gc), gitCommit.FindOrAdd(gc.Hash, &added));
}

// rec may be a placeholder that children already point to. Filling it in place makes the commit
// visible through those pointers. A commit stored again overwrites the earlier values.
corpex::GitCommit* Corpus::storeCommit(corpex::GitCommit&& gc, corpex::GitCommit* rec) {
  // Every field but Hash, which is the record's key: during a replay, other
  // tasks read it to look records up.
  static_assert(sizeof(corpex::GitCommit) == 184, "a field was added to GitCommit: store it here");
  rec->Tree = gc.Tree;
  rec->Parents = std::move(gc.Parents);
  rec->Author = gc.Author;
  rec->AuthorTime = gc.AuthorTime;
  rec->Committer = gc.Committer;
  rec->Reviewer = std::move(gc.Reviewer);
  rec->CommitTime = gc.CommitTime;
  rec->Msg = gc.Msg;
  rec->Files = gc.Files;
  rec->GerritMeta = gc.GerritMeta;
  const GitHash& hash = rec->Hash;
  // The test for an empty set saves a hash lookup per commit once nothing is awaited.
  if (!gitCommitTodo.empty()) gitCommitTodo.erase(hash);
  if (verbose) {
    absl::Time now = clock().Now();
    if (now - lastGitCount > absl::Seconds(1)) {
      lastGitCount = now;
      rt::log::Printf("Num git commits = %d", gitCommit.size());
    }
  }
  return rec;
}

}  // namespace corpex
