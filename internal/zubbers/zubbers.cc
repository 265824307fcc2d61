/*
 * Builds a contributor directory from tab-separated rows and answers lookups by name, e-mail
 * address or handle. Text goes from a configured file or the built-in sample through ParseRows to
 * Directory::addPerson, which picks the person a row belongs to and has mergeIDs file its ids.
 * Keys are stored and looked up through ToLower, so both sides must keep the same folding. The
 * free lookup functions share one process-wide object that G builds on its first call, together
 * with the lorrin user table, whose keys are matched exactly.
 */
#include "internal/zubbers/zubbers.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "settings/settings.h"

namespace zubbers {

namespace internal {
extern const char kBuiltinPeople[];
extern const char kBuiltinLorrinUsers[];
}  // namespace internal

namespace {

settings::Setting kPeopleFile("zubbers.people_file", "",
                              "contributor directory rows, one row a line, ids tab-separated (empty: built-in sample)");
settings::Setting kLorrinUsersFile("zubbers.lorrin_users_file", "",
                                   "lorrin user to GitHub handle rows, \"user<TAB>handle\" (empty: built-in sample)");
settings::Setting kEmployeeDomains("zubbers.employee_mail_domains", "zu.example,quarvel.example",
                                   "employee mail domains in test order: the project's own, then the firm's");

struct Global {
  std::unique_ptr<Directory> dir;
  std::unordered_map<std::string, std::string> lorrin;
};

// The function-local static runs the loader once even if several threads arrive together, and the
// object is never deleted, so Person pointers stay valid until the process ends. Both tables load
// here: a bad people file also stops a caller that only wants a lorrin lookup.
const Global& G() {
  static const Global* g = [] {
    auto* g = new Global;
    auto d = Load();
    if (!d.ok()) rt::log::Fatalf("zubbers: %s", std::string(d.status().message()));
    g->dir = *std::move(d);
    std::string text = internal::kBuiltinLorrinUsers;
    std::string path = kLorrinUsersFile.Get();
    if (!path.empty()) {
      auto t = rt::ReadFile(path);
      if (!t.ok()) rt::log::Fatalf("zubbers: reading %s: %s", path, std::string(t.status().message()));
      text = *t;
    }
    auto rows = ParseLorrinUsers(text);
    if (!rows.ok()) {
      rt::log::Fatalf("zubbers: %s%s", path.empty() ? "" : path + ": ", std::string(rows.status().message()));
    }
    // A user listed twice gets the handle of the last row.
    for (auto& [u, h] : *rows) g->lorrin[u] = h;
    return g;
  }();
  return *g;
}

// Stops at the first line for which fn fails and returns that status. Skipped lines are counted
// too, so the number passed to fn is the line's place in the file, starting at 1.
template <typename Fn>
absl::Status ForEachLine(std::string_view text, Fn fn) {
  int n = 0;
  for (absl::string_view line : absl::StrSplit(absl::string_view(text.data(), text.size()), '\n')) {
    n++;
    // Runs before the empty test, so a blank line in a CRLF file is skipped as well.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    absl::Status s = fn(n, line);
    if (!s.ok()) return s;
  }
  return absl::OkStatus();
}

}  // namespace

bool strSliceContains(const std::vector<std::string>& list, const std::string& s) {
  for (const auto& x : list) {
    if (x == s) return true;
  }
  return false;
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool ascii = true;
  for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  // Pure ASCII takes the byte-wise path; a single byte of 0x80 or above sends the whole string
  // through ICU.
  if (ascii) {
    for (char c : s) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
    return out;
  }
  const uint8_t* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t len = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < len) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, len, c);
    if (c < 0) {  // invalid sequence: keep its bytes
      out.append(s.substr(start, i - start));
      continue;
    }
    // Maps one code point to one code point, but the UTF-8 length may change: the two-byte "İ"
    // becomes the one-byte "i".
    UChar32 l = u_tolower(c);
    uint8_t buf[U8_MAX_LENGTH];
    int32_t n = 0;
    U8_APPEND_UNSAFE(buf, n, l);  // l is a valid code point; 4 bytes suffice
    out.append(reinterpret_cast<const char*>(buf), n);
  }
  return out;
}

Directory::Directory(std::vector<std::string> employee_domains) : domains_(std::move(employee_domains)) {}

const Person* Directory::GetPerson(std::string_view id) const {
  auto it = idToPerson_.find(ToLower(id));
  return it == idToPerson_.end() ? nullptr : it->second;
}

const Person* Directory::GetGerritPerson(const gerrit::AccountInfo& ai) const {
  // ParseRows lets no empty id through, so in a loaded directory an account without a name falls
  // through to its address.
  if (const Person* p = GetPerson(ai.Name)) return p;
  return GetPerson(ai.Email);
}

std::vector<const Person*> Directory::Persons() const {
  std::vector<const Person*> out;
  for (const auto& p : persons_) out.push_back(&p);
  return out;
}

// The first id in row order that is already a key decides the person. Later ids that belong to
// someone else do not merge the two records; mergeIDs only points those keys at the chosen person.
const Person* Directory::addPerson(const std::vector<std::string>& ids) {
  Person* p = nullptr;
  for (const auto& id : ids) {
    auto it = idToPerson_.find(ToLower(id));
    if (it != idToPerson_.end()) {
      p = it->second;
      break;
    }
  }
  // A deque keeps its elements in place when it grows at the end, which the pointers held in
  // idToPerson_ depend on.
  if (p == nullptr) p = &persons_.emplace_back();
  mergeIDs(p, ids);
  return p;
}

void Directory::mergeIDs(Person* p, const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    // Must come before the test for "@" anywhere, since a handle would otherwise be filed as an
    // address. The key keeps the "@", so the handle "@bea" and a name "bea" are separate keys.
    if (!id.empty() && id[0] == '@') {
      p->GitHub = id.substr(1);
      idToPerson_[ToLower(id)] = p;
    } else if (id.find('@') == std::string::npos) {
      // Markers are compared as written and set a flag without becoming a key.
      if (id == "*qrvl") {
        p->Quarveler = true;
      } else if (id == "*bot") {
        p->Bot = true;
      } else {
        // Replaces the displayed name only; keys of earlier names stay in the map and still find
        // the person.
        p->Name = id;
        idToPerson_[ToLower(id)] = p;
      }
    } else {
      std::string e = ToLower(id);
      if (!strSliceContains(p->Emails, e)) p->Emails.push_back(e);
      idToPerson_[e] = p;
      for (const auto& d : domains_) {
        if (absl::EndsWith(e, absl::StrCat("@", d))) p->Quarveler = true;
      }
      // True until a second distinct address arrives, so Gerrit stays at the first one; a repeat
      // of that address just writes the same value.
      if (p->Emails.size() == 1) p->Gerrit = e;
    }
  }
}

absl::StatusOr<std::vector<std::vector<std::string>>> ParseRows(std::string_view text) {
  std::vector<std::vector<std::string>> rows;
  absl::Status s = ForEachLine(text, [&](int n, absl::string_view line) {
    std::vector<std::string> ids = absl::StrSplit(line, '\t');
    for (const auto& id : ids) {
      // Splitting keeps empty fields, so a leading, trailing or doubled tab is an error here.
      if (id.empty()) return absl::InvalidArgumentError(absl::StrCat("line ", n, ": empty id"));
    }
    rows.push_back(std::move(ids));
    return absl::OkStatus();
  });
  if (!s.ok()) return s;
  return rows;
}

absl::StatusOr<std::vector<std::pair<std::string, std::string>>> ParseLorrinUsers(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> rows;
  absl::Status s = ForEachLine(text, [&](int n, absl::string_view line) {
    std::vector<std::string> f = absl::StrSplit(line, '\t');
    if (f.size() != 2 || f[0].empty() || f[1].empty()) {
      return absl::InvalidArgumentError(absl::StrCat("line ", n, ": want a user and a handle"));
    }
    rows.emplace_back(f[0], f[1]);
    return absl::OkStatus();
  });
  if (!s.ok()) return s;
  return rows;
}

absl::StatusOr<std::unique_ptr<Directory>> Load() {
  std::vector<std::string> domains;
  // Blank pieces are dropped, as an empty domain would reduce the suffix test in mergeIDs to a
  // bare "@".
  for (absl::string_view d : absl::StrSplit(kEmployeeDomains.Get(), ',', absl::SkipWhitespace())) {
    domains.emplace_back(absl::StripAsciiWhitespace(d));
  }
  std::string path = kPeopleFile.Get();
  std::string text;
  if (path.empty()) {
    text = internal::kBuiltinPeople;
  } else {
    auto t = rt::ReadFile(path);
    // The code of the read error is kept, so a caller can still tell a missing file from other
    // failures.
    if (!t.ok()) return absl::Status(t.status().code(), absl::StrCat("reading ", path, ": ", t.status().message()));
    text = *std::move(t);
  }
  auto rows = ParseRows(text);
  if (!rows.ok()) {
    return absl::Status(rows.status().code(),
                        absl::StrCat(path.empty() ? "built-in rows" : path, ": ", rows.status().message()));
  }
  auto dir = std::make_unique<Directory>(std::move(domains));
  // File order matters: it decides which person a row joins and which name and handle are filed
  // last.
  for (const auto& r : *rows) dir->addPerson(r);
  return dir;
}

const Directory& Default() { return *G().dir; }
const Person* GetPerson(std::string_view id) { return Default().GetPerson(id); }
const Person* GetGerritPerson(const gerrit::AccountInfo& ai) { return Default().GetGerritPerson(ai); }

std::string GitHubOfLorrinUser(const std::string& user) {
  const auto& m = G().lorrin;
  auto it = m.find(user);
  return it == m.end() ? user : it->second;
}

std::optional<std::string> KnownGitHubOfLorrinUser(const std::string& user) {
  const auto& m = G().lorrin;
  auto it = m.find(user);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

}  // namespace zubbers
