/*
 * Maps packages, commits, results and logs to document-database entities and back, and packs a
 * commit's results into a list of text entries keyed by builder and toolchain hash. Result::Data
 * writes an entry, and SplitEntry and SameCell take it apart, so the three must change together. A
 * posted result goes through Commit::AddResult, which reads the stored list, merges the entry and
 * writes the list back in the caller's transaction. Entities load through LoadProps, whose errors
 * can be passed to filterHostdeckError to forgive leftover properties. CommitInfo reads the same
 * entries for the grid and adds building marks and fake results.
 */
#include "app/hostdeck/store.h"

#include <random>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "app/hostdeck/gzipwriter.h"
#include "runtime/gzip.h"
#include "internal/loghash/loghash.h"
#include "runtime/format.h"
#include "runtime/hex.h"
#include "runtime/status.h"

namespace hostdeck {

namespace docdb = platform::docdb;

namespace {

// Property names that filterLedgerwellError forgives when a stored record carries them without a
// matching field. Taking a name out makes AddResult fail on commits that still have that property.
constexpr const char* kLegacyProperties[] = {
    "Num",      "Desc",       "Kind",        "Time",        "User",
    "Branch",   "NextNum",    "TryPatch",    "ParentHash",  "PackagePath",
    "NeedsBenchmarking", "FailNotificationSent",
};

// The empty path gets the key name "zu". Commits and results use this key as their parent, so
// those of one package share an ancestor.
docdb::Key PackageKeyOf(const std::string& path) {
  return docdb::Key::Named("Package", path.empty() ? "zu" : path).InNamespace(kNamespace);
}

// An entry split at its first three bars; nullopt unless that gives
// exactly four pieces.
std::optional<std::vector<std::string>> SplitEntry(const std::string& entry) {
  // Splitting stops after three bars, so further bars stay in the last piece: "b|true||z|x" gives
  // "b", "true", "" and "z|x". An entry such as "b|true|" gives three pieces and is rejected.
  std::vector<std::string> p = absl::StrSplit(entry, absl::MaxSplits('|', 3));
  if (p.size() != 4) return std::nullopt;
  return p;
}

// Whether entry belongs to builder with toolchain hash zuHash (the test of
// replacement and removal).
bool SameCell(const std::string& entry, const std::string& builder, const std::string& zuHash) {
  // The length test comes first: it keeps the index below in range and makes the bar after the
  // builder a different one from the bar before the hash. For builder "b" and an empty hash the
  // shortest match is "b||". The bar test keeps "linux" from matching "linux-arm|true||", where
  // the character at index 5 is '-'.
  return entry.size() >= builder.size() + 1 + 1 + zuHash.size() && absl::StartsWith(entry, builder) &&
         entry[builder.size()] == '|' && absl::EndsWith(entry, absl::StrCat("|", zuHash));
}

// Loads the properties of e through load (which answers whether it knew
// the property, or an error for a wrong type); unknown properties give a
// mismatch error, one of a non-legacy name in preference.
absl::Status LoadProps(const docdb::Entity& e,
                       const std::function<absl::StatusOr<bool>(const docdb::Property&)>& load) {
  // An error does not stop the loop, so the remaining properties are still loaded. That is why a
  // caller may forgive a legacy mismatch and go on using the struct. The first error of each sort
  // is kept.
  absl::Status legacy, other;
  for (const auto& p : e.properties) {
    absl::StatusOr<bool> known = load(p);
    absl::Status err;
    if (!known.ok()) {
      err = docdb::FieldMismatchError(e.key.kind, p.name, std::string(known.status().message()));
    } else if (!*known) {
      err = docdb::FieldMismatchError(e.key.kind, p.name, "no such struct field");
    } else {
      continue;
    }
    if (filterLedgerwellError(err)) {
      if (legacy.ok()) legacy = err;
    } else if (other.ok()) {
      other = err;
    }
  }
  // With unknown properties "Num" and "Foo" the error for "Foo" is returned, so a forgiving filter
  // cannot hide it behind the legacy one.
  return other.ok() ? legacy : other;
}

absl::StatusOr<bool> LoadString(const docdb::Value& v, std::string* out) {
  // A null counts as known and leaves the field at the value it had.
  if (v.kind == docdb::Value::Kind::kNull) return true;
  if (v.kind != docdb::Value::Kind::kString) return absl::InvalidArgumentError("type mismatch: want string");
  *out = v.s;
  return true;
}

}  // namespace

// ---- Package ----

docdb::Key Package::Key() const { return PackageKeyOf(Path); }

std::string Package::String() const { return absl::StrCat(Path, ": ", rt::Quote(Name)); }

docdb::Entity ToEntity(const Package& p) {
  docdb::Entity e;
  e.key = p.Key();
  e.Set("Name", docdb::Value::String(p.Name));
  e.Set("Path", docdb::Value::String(p.Path));
  return e;
}

absl::Status FromEntity(const docdb::Entity& e, Package* p) {
  return LoadProps(e, [&](const docdb::Property& prop) -> absl::StatusOr<bool> {
    if (prop.name == "Name") return LoadString(prop.value, &p->Name);
    if (prop.name == "Path") return LoadString(prop.value, &p->Path);
    return false;
  });
}

// ---- Result ----

docdb::Key Result::Key() const {
  // Builder, package, commit and toolchain hash together name the record, so putting the same
  // combination again overwrites it. Empty parts keep their bars: builder "b" with no package and
  // no toolchain hash gives "b||<hash>|".
  docdb::Key parent = PackageKeyOf(PackagePath);
  return docdb::Key::Named("Result", absl::StrCat(Builder, "|", PackagePath, "|", Hash, "|", ZuHash), &parent)
      .InNamespace(kNamespace);
}

// A package other than the main one needs a toolchain hash; for the main one it may be empty. An
// empty LogHash is accepted too.
absl::Status Result::Valid() const {
  if (!validBuilderName(Builder)) return absl::InvalidArgumentError("invalid Builder");
  if (!rt::IsLowerHex(Hash, 40)) return absl::InvalidArgumentError("invalid Hash");
  if (!PackagePath.empty() && ZuHash.empty()) return absl::InvalidArgumentError("invalid ZuHash");
  if (!ZuHash.empty() && !rt::IsLowerHex(ZuHash, 40)) return absl::InvalidArgumentError("invalid ZuHash");
  if (!LogHash.empty() && !rt::IsLowerHex(LogHash, 40)) return absl::InvalidArgumentError("invalid LogHash");
  return absl::OkStatus();
}

// Bars are refused because entries and record keys are joined with them, and a bar in the name
// would shift the pieces after it. The loop reads unsigned chars so that bytes from 0x80 up, as in
// UTF-8 names, are not taken for negative values below 0x20.
bool validBuilderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c == '|' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// Empty fields keep their bars, so a pass without a log or toolchain hash reads "b|true||".
// RunTime is not part of the entry; it is stored only in the Result entity.
std::string Result::Data() const {
  return absl::StrCat(Builder, "|", OK ? "true" : "false", "|", LogHash, "|", ZuHash);
}

docdb::Entity ToEntity(const Result& r) {
  docdb::Entity e;
  e.key = r.Key();
  e.Set("Builder", docdb::Value::String(r.Builder));
  e.Set("PackagePath", docdb::Value::String(r.PackagePath));
  e.Set("Hash", docdb::Value::String(r.Hash));
  e.Set("ZuHash", docdb::Value::String(r.ZuHash));
  e.Set("OK", docdb::Value::Bool(r.OK));
  e.Set("LogHash", docdb::Value::String(r.LogHash), /*no_index=*/true);
  e.Set("RunTime", docdb::Value::Int(r.RunTime));
  return e;
}

// Returns the first matching entry, and RowCells follows the same rule, so a change here has to be
// made there too.
std::optional<Result> result(const std::vector<std::string>& data, const std::string& hash,
                             const std::string& packagePath, const std::string& builder,
                             const std::string& zuHash) {
  for (const auto& entry : data) {
    // The plain prefix test first: other builders' entries cost nothing.
    if (!absl::StartsWith(entry, builder)) continue;
    auto p = SplitEntry(entry);
    // The prefix test lets "linux-arm" through when "linux" is asked for; comparing the whole
    // first piece sorts it out.
    if (!p || (*p)[0] != builder || (*p)[3] != zuHash) continue;
    Result r;
    r.Builder = (*p)[0];
    r.Hash = hash;
    r.PackagePath = packagePath;
    r.ZuHash = (*p)[3];
    // Anything other than "true" reads as a failure.
    r.OK = (*p)[1] == "true";
    r.LogHash = (*p)[2];
    return r;
  }
  return std::nullopt;
}

// ---- Commit ----

docdb::Key Commit::Key() const {
  docdb::Key parent = PackageKeyOf(PackagePath);
  return docdb::Key::Named("Commit", absl::StrCat(PackagePath, "|", Hash), &parent).InNamespace(kNamespace);
}

docdb::Entity ToEntity(const Commit& c) {
  docdb::Entity e;
  e.key = c.Key();
  e.Set("PackagePath", docdb::Value::String(c.PackagePath));
  e.Set("Hash", docdb::Value::String(c.Hash));
  e.Set("ResultData", docdb::Value::StringList(c.ResultData), /*no_index=*/true);
  return e;
}

absl::Status FromEntity(const docdb::Entity& e, Commit* c) {
  return LoadProps(e, [&](const docdb::Property& prop) -> absl::StatusOr<bool> {
    if (prop.name == "PackagePath") return LoadString(prop.value, &c->PackagePath);
    if (prop.name == "Hash") return LoadString(prop.value, &c->Hash);
    if (prop.name == "ResultData") {
      const docdb::Value& v = prop.value;
      // Cleared first, so loading replaces the list instead of adding to it, and a null property
      // leaves it empty.
      c->ResultData.clear();
      if (v.kind == docdb::Value::Kind::kNull) return true;
      if (v.kind != docdb::Value::Kind::kList) return absl::InvalidArgumentError("type mismatch: want []string");
      for (const auto& s : v.list) {
        if (s.kind != docdb::Value::Kind::kString) return absl::InvalidArgumentError("type mismatch: want []string");
        c->ResultData.push_back(s.s);
      }
      return true;
    }
    return false;
  });
}

// Replaces this object's ResultData with the stored list before merging r into it, so entries set
// by the caller beforehand are lost. PackagePath and Hash stay the caller's. Reading and writing
// through the same tx is what keeps two posters of one commit from dropping each other's entries.
absl::Status Commit::AddResult(docdb::Transaction& tx, const hostdeck::Result& r) {
  auto e = tx.Get(Key());
  if (e.ok()) {
    Commit stored;
    absl::Status s = filterHostdeckError(FromEntity(*e, &stored), filterLedgerwellError);
    if (!s.ok()) return rt::Errorf("Commit.AddResult, getting Commit: %s", s.message());
    ResultData = std::move(stored.ResultData);
  } else if (docdb::IsNoSuchEntity(e.status())) {
    // A commit without a record yet is not an error: it starts with an empty list and is created
    // by the Put below.
    ResultData.clear();
  } else {
    // The status code is kept, so the caller can still tell kinds of failure apart.
    return absl::Status(e.status().code(),
                        absl::StrCat("Commit.AddResult, getting Commit: ", e.status().message()));
  }
  const std::string entry = r.Data();
  bool replaced = false;
  // There is no early exit: if the list holds duplicates of the cell, each becomes the new entry,
  // and readers that take the first match see the new result. A replaced entry keeps its place in
  // the list.
  for (auto& d : ResultData) {
    if (SameCell(d, r.Builder, r.ZuHash)) {
      d = entry;
      replaced = true;
    }
  }
  if (!replaced) {
    ResultData.push_back(entry);
    // New entries go to the end, so the cut takes the oldest from the front. A list one over the
    // limit loses its first entry.
    if (ResultData.size() > kMaxResultData) {
      ResultData.erase(ResultData.begin(), ResultData.end() - kMaxResultData);
    }
  }
  // Checked before the Put, so that an invalid commit is not written.
  if (!Valid()) return absl::InvalidArgumentError("putting Commit: commit is not valid");
  absl::Status s = tx.Put(ToEntity(*this));
  if (!s.ok()) return absl::Status(s.code(), absl::StrCat("putting Commit: ", s.message()));
  return absl::OkStatus();
}

// Changes only the list in memory; storing the commit is up to the caller. The order of the other
// entries is kept.
void Commit::RemoveResult(const hostdeck::Result& r) {
  std::vector<std::string> keep;
  for (auto& d : ResultData) {
    if (!SameCell(d, r.Builder, r.ZuHash)) keep.push_back(std::move(d));
  }
  ResultData = std::move(keep);
}

std::optional<Result> Commit::Result(const std::string& builder, const std::string& zuHash) const {
  return result(ResultData, Hash, PackagePath, builder, zuHash);
}

// ---- Log ----

docdb::Key LogKey(const std::string& hash) { return docdb::Key::Named("Log", hash).InNamespace(kNamespace); }

// The key is left unset, since it comes from the hash of the plain text and Log holds only the
// compressed form. MakeLog fills it in.
docdb::Entity ToEntity(const Log& l) {
  docdb::Entity e;
  e.Set("CompressedLog", docdb::Value::Bytes(l.CompressedLog), /*no_index=*/true);
  return e;
}

absl::Status FromEntity(const docdb::Entity& e, Log* l) {
  return LoadProps(e, [&](const docdb::Property& prop) -> absl::StatusOr<bool> {
    if (prop.name != "CompressedLog") return false;
    if (prop.value.kind == docdb::Value::Kind::kNull) return true;
    // A string value is accepted as well as bytes, as both keep their content in the same member.
    if (prop.value.kind != docdb::Value::Kind::kBytes && prop.value.kind != docdb::Value::Kind::kString) {
      return absl::InvalidArgumentError("type mismatch: want []byte");
    }
    l->CompressedLog = prop.value.s;
    return true;
  });
}

absl::StatusOr<std::string> Log::Text() const {
  return rt::Prefix("reading log data", GunzipText(CompressedLog));
}

// The hash is taken from the text and not from the compressed bytes, so a change of compression
// level does not change a log's key.
absl::StatusOr<LogRecord> MakeLog(const std::string& text) {
  Log l;
  RT_ASSIGN_OR_RETURN(l.CompressedLog, GzipText(text, rt::GzipWriter::kBestCompression));
  LogRecord out{ToEntity(l), loghash::New(text)};
  out.entity.key = LogKey(out.hash);
  return out;
}

// The hash is returned only once the Put has succeeded, so a caller can put it in a result without
// pointing at a log that failed to store.
absl::StatusOr<std::string> PutLog(const rt::Context& ctx, docdb::Client& client, const std::string& text) {
  RT_ASSIGN_OR_RETURN(LogRecord l, MakeLog(text));
  auto k = client.Put(ctx, l.entity);
  if (!k.ok()) return k.status();
  return l.hash;
}

// ---- Packages ----

absl::StatusOr<Package> getOrMakePackageInTx(docdb::Transaction& tx, const std::string& path) {
  Package p;
  p.Path = path;
  if (path.empty()) {
    p.Name = "Zu";
  } else {
    size_t slash = path.rfind('/');
    // The name is the part after the last slash: "zu.example/x/tools" gives "tools", and a path
    // without a slash is its own name.
    p.Name = slash == std::string::npos ? path : path.substr(slash + 1);
  }
  auto e = tx.Get(p.Key());
  if (docdb::IsNoSuchEntity(e.status())) {
    RT_RETURN_IF_ERROR(tx.Put(ToEntity(p)));
    return p;
  }
  if (!e.ok()) return e.status();
  Package stored;
  RT_RETURN_IF_ERROR(filterHostdeckError(FromEntity(*e, &stored), filterLedgerwellError));
  return p;
}

// ---- Error filters ----

absl::Status filterHostdeckError(const absl::Status& err, const ErrorFilter& pred) {
  // pred answers true for errors to forgive, and those become OK; others pass through unchanged.
  if (err.ok() || pred(err)) return absl::OkStatus();
  return err;
}

bool filterLedgerwellError(const absl::Status& err) {
  std::string prop = docdb::FieldMismatchProperty(err);
  // An empty name means the error is not a field mismatch, so it is not forgiven. Below, the name
  // alone decides, whatever the reason for the mismatch.
  if (prop.empty()) return false;
  for (const char* name : kLegacyProperties) {
    if (prop == name) return true;
  }
  return false;
}

bool filterNoSuchEntity(const absl::Status& err) { return docdb::IsNoSuchEntity(err); }

// ---- CommitInfo ----

std::optional<Result> CommitInfo::Result(const std::string& builder, const std::string& zuHash, bool fake) const {
  // A stored result wins over a building mark, and a building mark over a fake result.
  if (auto r = result(ResultData, Hash, PackagePath, builder, zuHash)) return r;
  if (auto it = BuildingURLs.find({builder, zuHash}); it != BuildingURLs.end()) {
    hostdeck::Result r;
    r.Builder = builder;
    r.Hash = Hash;
    r.ZuHash = zuHash;
    r.BuildingURL = it->second;
    return r;
  }
  if (!fake) return std::nullopt;
  // Each thread has its own generator, because std::mt19937 must not be used from several threads
  // without a lock.
  thread_local std::mt19937 rng{std::random_device{}()};
  hostdeck::Result r;
  r.Builder = builder;
  r.Hash = Hash;
  r.ZuHash = zuHash;
  // The three outcomes are equally likely: no result, a pass or a failure. Each call draws again,
  // so the same cell can differ between two reads.
  switch (std::uniform_int_distribution<int>(0, 2)(rng)) {
    case 0:
      return std::nullopt;
    case 1:
      r.OK = true;
      return r;
    default:
      r.LogHash = "fakefailureurl";
      return r;
  }
}

// Unlike the lookup of a single cell, this keeps duplicates, in stored order. Entries without
// three bars are skipped.
std::vector<Result> CommitInfo::Results() const {
  std::vector<hostdeck::Result> out;
  for (const auto& entry : ResultData) {
    auto p = SplitEntry(entry);
    if (!p) continue;
    hostdeck::Result r;
    r.Builder = (*p)[0];
    r.Hash = Hash;
    r.PackagePath = PackagePath;
    r.ZuHash = (*p)[3];
    r.OK = (*p)[1] == "true";
    r.LogHash = (*p)[2];
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<std::string> CommitInfo::ResultZuHashes() const {
  // The main package has a single row, whose toolchain hash is empty.
  if (PackagePath.empty()) return {""};
  std::vector<std::string> out;
  absl::flat_hash_set<std::string> seen;
  for (const auto& entry : ResultData) {
    auto p = SplitEntry(entry);
    if (!p) continue;
    if (seen.insert((*p)[3]).second) out.push_back((*p)[3]);
  }
  // Hashes are gathered in order of first appearance and returned reversed: entries with hashes A,
  // B, A give B, A.
  return {out.rbegin(), out.rend()};
}

// Makes ResultZuHashes list zuHash although no builder has reported for it. The added entry,
// "|false||" followed by the hash, has an empty builder, a name validBuilderName refuses, so it
// fills no real builder's cell.
void CommitInfo::addEmptyResultZuHash(const std::string& zuHash) {
  for (const auto& entry : ResultData) {
    // A match anywhere in the entry is enough. An empty zuHash is found in any entry, so it is
    // added only to an empty list.
    if (absl::StrContains(entry, zuHash)) return;
  }
  hostdeck::Result r;
  r.ZuHash = zuHash;
  ResultData.push_back(r.Data());
}

}  // namespace hostdeck
