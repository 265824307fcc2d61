// The three views of the results grid and the functions of the HTML page.
#include <deque>
#include <memory>
#include <optional>

#include "absl/container/flat_hash_map.h"

#include "absl/strings/match.h"
#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "absl/time/time.h"
#include "app/hostdeck/rowcells.h"
#include "app/hostdeck/ui.h"
#include "dashboard/builders.h"
#include "runtime/http/url.h"
#include "runtime/io.h"
#include "runtime/json/json.h"
#include "runtime/status.h"
#include "runtime/template/template.h"

namespace hostdeck {

using rt::http::Request;

namespace {

using internal::EntryBars;
using internal::RowCells;

std::string LogURL(const std::string& base, const std::string& logHash) {
  return absl::StrCat(base, "/log/", logHash);
}

// "ok", the log URL of a failure, or "".
std::string Cell(const std::string& base, const std::optional<Result>& r) {
  // No result is kept apart from a failure: the empty string means there is nothing to report for
  // this builder.
  if (!r) return "";
  if (r->OK) return "ok";
  return LogURL(base, r->LogHash);
}

// The date as RFC 3339 with seconds and the local zone's offset ("Z" for UTC).
std::string RFC3339(absl::Time t) {
  absl::TimeZone tz = absl::LocalTimeZone();
  // The offset is looked up for t itself and not for the present moment, so a summer date keeps
  // its summer offset when it is printed in winter.
  int offset = tz.At(t).offset;
  std::string s = absl::FormatTime("%Y-%m-%dT%H:%M:%S", t, tz);
  if (offset == 0) return s + "Z";
  // The sign is taken off before dividing because C++ remainders keep the sign of the dividend,
  // which would put a minus into the minutes. An offset of -12600 seconds gives m = 210 and prints
  // as "-03:30".
  int m = offset < 0 ? -offset / 60 : offset / 60;
  return absl::StrFormat("%s%c%02d:%02d", s, offset < 0 ? '-' : '+', m / 60, m % 60);
}

// Fills just the fields that come from the commit. The caller sets the repository, the toolchain
// revision and the results, since these depend on which table the row comes from.
void commitToBuildRevision(const CommitInfo& c, types::BuildRevision* rev) {
  rev->Revision = c.Hash;
  rev->Date = RFC3339(c.Time);
  rev->Author = c.User;
  rev->Desc = c.Desc;
  rev->Branch = c.Branch;
}

// Renders the grid through the loaded page template. Like the other two views it keeps a reference
// to the App, which therefore has to outlive the view.
class htmlView : public dashboardView {
 public:
  explicit htmlView(const App& app) : app_(app) {}
  absl::StatusOr<RenderedView> Render(const uiTemplateData& data) const override {
    // The template is looked up at render time, so an App without one still yields a view, and the
    // error shows up here.
    if (app_.page == nullptr) return absl::InternalError("no page template");
    RT_ASSIGN_OR_RETURN(std::string body, app_.page->Render(app_, data));
    return RenderedView{"text/html; charset=utf-8", std::move(body)};
  }
  bool ShowsActiveBuilds() const override { return true; }

 private:
  const App& app_;
};

// Renders the grid as indented JSON from the flat rows that toBuildStatus makes, with log links
// built on the public base URL.
class jsonView : public dashboardView {
 public:
  explicit jsonView(const App& app) : app_(app) {}
  absl::StatusOr<RenderedView> Render(const uiTemplateData& data) const override {
    types::BuildStatus st = toBuildStatus(app_.publicBaseURL, data);
    return RenderedView{"text/json; charset=utf-8", rt::json::MarshalIndent(st, "", "\t") + "\n"};
  }
  bool ShowsActiveBuilds() const override { return false; }

 private:
  const App& app_;
};

// Renders plain text with one line per failing cell: commit hash, builder and log URL, separated
// by spaces. It walks the commits and not the tag states, so package rows listed under a tag don't
// appear.
class failuresView : public dashboardView {
 public:
  explicit failuresView(const App& app) : app_(app) {}
  absl::StatusOr<RenderedView> Render(const uiTemplateData& data) const override {
    std::string out;
    for (const auto& c : data.Commits) {
      RowCells cells(c, "", data.fake);
      for (const auto& b : data.Builders) {
        auto r = cells.Get(b);
        // Without a log hash there would be nothing to link to, so such a cell is skipped just
        // like a missing or passing one.
        if (!r || r->OK || r->LogHash.empty()) continue;
        absl::StrAppend(&out, c.Hash, " ", b, " ", LogURL(app_.publicBaseURL, r->LogHash), "\n");
      }
    }
    return RenderedView{"text/plain", std::move(out)};
  }
  bool ShowsActiveBuilds() const override { return false; }

 private:
  const App& app_;
};

// Race builders share the heading "race" whatever their system is; builderSubheading then shows
// the system that this heading hides.
std::string builderOSOrRace(std::string_view b) { return isRace(b) ? "race" : splitDash(b).first; }

// Splits twice: the first split takes off the system, the second takes the leading part of what
// remains.
std::string builderArch(std::string_view b) {
  auto [os, rest] = splitDash(b);
  return splitDash(rest).first;
}

}  // namespace

// Chooses the view from the "mode" query parameter, compared exactly and with case. A missing or
// empty mode means the HTML page. An unknown mode or a method other than GET and HEAD is an
// InvalidArgument error, not a fallback to HTML.
absl::StatusOr<std::unique_ptr<dashboardView>> viewForRequest(const App& app, const Request& r) {
  if (r.method != "GET" && r.method != "HEAD") return absl::InvalidArgumentError("unsupported method");
  std::string mode = r.url.Query().Get("mode");
  if (mode.empty()) return std::make_unique<htmlView>(app);
  if (mode == "json") return std::make_unique<jsonView>(app);
  if (mode == "failures") return std::make_unique<failuresView>(app);
  return absl::InvalidArgumentError("unsupported mode argument");
}

// Flattens the grid into rows for JSON. First come the commits, one row per toolchain hash, then
// each tag's packages, one row per package.
types::BuildStatus toBuildStatus(const std::string& base, const uiTemplateData& data) {
  types::BuildStatus st;
  // This list fixes the column order. Both loops below append one cell per builder in this order,
  // also when there is no result, so Results[i] belongs to Builders[i] in each row.
  st.Builders = data.allBuilders();
  for (const auto& c : data.Commits) {
    // A commit tested against two toolchain hashes gives two rows that differ in ZuRevision and
    // Results. A commit whose list is empty gives none.
    for (const auto& zuHash : c.ResultZuHashes()) {
      types::BuildRevision rev;
      rev.Repo = data.Repo;
      rev.ZuRevision = zuHash;
      commitToBuildRevision(c, &rev);
      // The cells belong to one commit and one toolchain hash, so they are set up again for each
      // row and then shared by the builders of that row.
      RowCells cells(c, zuHash, data.fake);
      for (const auto& b : st.Builders) rev.Results.push_back(Cell(base, cells.Get(b)));
      st.Revisions.push_back(std::move(rev));
    }
  }
  for (const auto& ts : data.TagState) {
    for (const auto& ps : ts.Packages) {
      types::BuildRevision rev;
      rev.Repo = ps.Package.Name;
      // Here the toolchain side comes from the tag and the commit side from the package's own
      // commit, so Revision and ZuRevision name commits of different repositories.
      rev.ZuRevision = ts.Tag.Hash;
      rev.ZuBranch = ts.Branch();
      commitToBuildRevision(ps.Commit, &rev);
      RowCells cells(ps.Commit, ts.Tag.Hash, data.fake);
      for (const auto& b : st.Builders) rev.Results.push_back(Cell(base, cells.Get(b)));
      st.Revisions.push_back(std::move(rev));
    }
  }
  return st;
}

// ---- Template functions ----

std::vector<builderSpan> builderSpans(const std::vector<std::string>& builders) {
  std::vector<builderSpan> spans;
  for (const auto& b : builders) {
    std::string os = builderOSOrRace(b);
    // Only neighbours are merged. Builders whose headings run linux, linux, race, linux give the
    // spans linux 2, race 1, linux 1, so the caller must keep builders of one system together to
    // get a single heading. The N values add up to the number of builders.
    if (!spans.empty() && spans.back().OS == os) {
      spans.back().N++;
      continue;
    }
    // The heading itself is passed on, not a full builder name, which is why unsupported has to
    // know the word "race".
    spans.push_back(builderSpan{1, os, unsupported(os)});
  }
  return spans;
}

// The second heading row. Under "race" it names the system, since the first row doesn't; elsewhere
// it names the architecture.
std::string builderSubheading(std::string_view b) {
  if (isRace(b)) return splitDash(b).first;
  return builderArch(b);
}

// The third heading row: whatever follows the architecture in the builder name. Race builders
// leave it blank.
std::string builderSubheading2(std::string_view b) {
  if (isRace(b)) return "";
  auto [os, rest] = splitDash(b);
  return splitDash(rest).second;
}

std::string shortDesc(std::string_view desc) {
  // The cut at the newline comes first, so the length limit applies to the first line alone and
  // later lines never reach the page.
  size_t nl = desc.find('\n');
  if (nl != std::string_view::npos) desc = desc.substr(0, nl);
  return limitStringLength(desc, 100);
}

std::string shortHash(std::string_view hash) { return std::string(hash.substr(0, std::min<size_t>(7, hash.size()))); }

// Reduces a commit author to a short name. For "A <b@c>" the brackets give "b@c", and the cut at
// the at sign leaves "b". Without a complete pair of brackets the whole text is used, and without
// an at sign nothing more is cut off.
std::string shortUser(std::string_view user) {
  size_t lt = user.find('<');
  if (lt != std::string_view::npos) {
    size_t gt = user.find('>', lt + 1);
    if (gt != std::string_view::npos) user = user.substr(lt + 1, gt - lt - 1);
  }
  size_t at = user.find('@');
  if (at != std::string_view::npos) user = user.substr(0, at);
  return std::string(user);
}

bool unsupported(std::string_view builder) {
  std::string os = splitDash(builder).first;
  // These names are exempt before the priority is consulted. "race" gets here as a span heading
  // from builderSpans.
  if (os == "race" || os == "android" || os == "all") return false;
  return osPriority(os) > 1;
}

// The branches are taken by value because "tip" is rewritten to "master" before the builder's
// configuration is asked.
bool isUntested(const std::string& builder, const std::string& repo, std::string branch, std::string zuBranch) {
  if (branch == "tip") branch = "master";
  if (zuBranch == "tip") zuBranch = "master";
  auto it = dashboard::Builders().find(builder);
  // A builder missing from the configuration counts as untested, so old column names in the data
  // don't cause a failed lookup.
  if (it == dashboard::Builders().end()) return true;
  return !it->second->BuildsRepoPostSubmit(repo, branch, zuBranch);
}

// Returns 0 for a builder that isn't configured.
int64_t knownIssue(const std::string& builder) {
  auto it = dashboard::Builders().find(builder);
  return it == dashboard::Builders().end() ? 0 : it->second->KnownIssue;
}

std::string formatTime(absl::Time t, absl::Time now) {
  absl::TimeZone tz = absl::LocalTimeZone();
  // Both years are taken in the local zone, so the format changes at local New Year. A time in the
  // current year prints like "05 Mar 14:07"; one from another year drops the clock time and prints
  // like "05 Mar 23".
  if (tz.At(t).cs.year() == tz.At(now).cs.year()) return absl::FormatTime("%d %b %H:%M", t, tz);
  return absl::FormatTime("%d %b %y", t, tz);
}

// ---- PageTemplate ----
//
// The page's data: the template data and its records as template values,
// each borrowing from what the view was handed; a row's cells are read in
// one pass over its entries per toolchain hash (RowCells), when the page
// first asks for one of them.

namespace {

using rt::tmpl::Value;

// Presents a Package to the template by field name. It holds a reference, so the Package must
// outlive it.
class PackageObject : public rt::tmpl::Object {
 public:
  explicit PackageObject(const Package& p) : p_(p) {}
  bool Field(std::string_view name, Value* out) const override {
    // The comma operator assigns the value and then returns true. The other Field methods use the
    // same form, and false at the end means that the object has no field of that name.
    if (name == "Name") return *out = Value::Ref(p_.Name), true;
    if (name == "Path") return *out = Value::Ref(p_.Path), true;
    return false;
  }
  std::string_view TypeName() const override { return "Package"; }

 private:
  const Package& p_;
};

// A result: a summary entry of the row ("builder|ok|loghash|zuhash"), read
// where it lies, or one the row made (a building mark, a fake result).
class ResultObject : public rt::tmpl::Object {
 public:
  // The entry must contain its three bars, because Field cuts it without checking. CommitObject
  // takes entries from EntryIndex, which drops those that EntryBars rejects.
  ResultObject(const CommitInfo& c, std::string_view entry) : c_(c), entry_(entry) {}
  // c_ is a reference and must be bound to something, so it gets the shared empty commit. Field
  // tests made_ first and never reads c_ in this case. The Result is not copied and has to outlive
  // this object.
  explicit ResultObject(const Result& r) : c_(dummy()), made_(&r) {}
  bool Field(std::string_view name, Value* out) const override {
    if (made_ != nullptr) return Made(name, out);
    // In "linux-amd64|false|ab12|9f3e" the bars are at 11, 17 and 22. OK is then the 5 characters
    // from 12, LogHash the 4 characters from 18, and ZuHash everything from 23.
    size_t b1 = entry_.find('|'), b2 = entry_.find('|', b1 + 1), b3 = entry_.find('|', b2 + 1);
    if (name == "OK") return *out = Value(entry_.substr(b1 + 1, b2 - b1 - 1) == "true"), true;
    if (name == "Builder") return *out = Value::Ref(entry_.substr(0, b1)), true;
    if (name == "LogHash") return *out = Value::Ref(entry_.substr(b2 + 1, b3 - b2 - 1)), true;
    // A summary entry carries neither a building URL nor a run time, so these fields answer with
    // an empty string and 0 instead of being unknown to the template.
    if (name == "BuildingURL") return *out = Value::Ref(std::string_view()), true;
    if (name == "Hash") return *out = Value::Ref(c_.Hash), true;
    if (name == "ZuHash") return *out = Value::Ref(entry_.substr(b3 + 1)), true;
    if (name == "PackagePath") return *out = Value::Ref(c_.PackagePath), true;
    if (name == "RunTime") return *out = Value(0), true;
    return false;
  }
  std::string_view TypeName() const override { return "Result"; }

 private:
  // Created on first use and deliberately never deleted, so it stays valid during program shutdown
  // too.
  static const CommitInfo& dummy() {
    static const CommitInfo* c = new CommitInfo;
    return *c;
  }
  bool Made(std::string_view name, Value* out) const {
    const Result& r = *made_;
    if (name == "OK") return *out = Value(r.OK), true;
    if (name == "Builder") return *out = Value::Ref(r.Builder), true;
    if (name == "LogHash") return *out = Value::Ref(r.LogHash), true;
    if (name == "BuildingURL") return *out = Value::Ref(r.BuildingURL), true;
    if (name == "Hash") return *out = Value::Ref(r.Hash), true;
    if (name == "ZuHash") return *out = Value::Ref(r.ZuHash), true;
    if (name == "PackagePath") return *out = Value::Ref(r.PackagePath), true;
    if (name == "RunTime") return *out = Value(r.RunTime), true;
    return false;
  }

  const CommitInfo& c_;
  std::string_view entry_;
  const Result* made_ = nullptr;
};

// Each builder's first summary entry of a row with one toolchain hash, as
// CommitInfo::Result finds it, indexed in one pass without copies.
class EntryIndex {
 public:
  // The keys and values are views into the strings of c.ResultData, so the commit must outlive the
  // index and its results must not change meanwhile.
  EntryIndex(const CommitInfo& c, std::string_view zuHash) {
    first_.reserve(c.ResultData.size());
    for (const auto& entry : c.ResultData) {
      size_t b1, b2, b3;
      if (!EntryBars(entry, &b1, &b2, &b3)) continue;
      if (std::string_view(entry).substr(b3 + 1) != zuHash) continue;
      // try_emplace leaves an existing key alone, so a later entry for the same builder and hash
      // is ignored.
      first_.try_emplace(absl::string_view(entry.data(), b1), std::string_view(entry));
    }
  }
  // The entry of builder, or null.
  const std::string_view* Find(std::string_view builder) const {
    auto it = first_.find(absl::string_view(builder.data(), builder.size()));
    // The map isn't changed after the constructor, so the pointer stays valid as long as the index
    // does.
    return it == first_.end() ? nullptr : &it->second;
  }

 private:
  absl::flat_hash_map<absl::string_view, std::string_view> first_;
};

// Presents one commit, with its results computed on demand. The stored functions capture this, so
// the object must stay at the address where it was built; owners construct it in place, as a
// member or in a deque, and never move it.
class CommitObject : public rt::tmpl::Object {
 public:
  CommitObject(const CommitInfo& c, bool fake) : c_(c), fake_(fake) {
    result_ = Value::Function(
        rt::tmpl::MakeFunc([this](std::string_view builder, std::string_view zuHash) { return Cell(builder, zuHash); }));
    // Each call makes fresh results and keeps them in owned_ until the commit object is destroyed,
    // so a template that calls this repeatedly uses more memory each time.
    results_ = Value::Function(rt::tmpl::MakeFunc([this]() {
      rt::tmpl::List l;
      for (auto& r : c_.Results()) l.push_back(Keep(std::move(r)));
      return l;
    }));
    zuHashes_ = Value::Function(rt::tmpl::MakeFunc([this]() { return Value(c_.ResultZuHashes()); }));
  }
  bool Field(std::string_view name, Value* out) const override {
    if (name == "Hash") return *out = Value::Ref(c_.Hash), true;
    if (name == "Result") return *out = result_, true;
    if (name == "ResultZuHashes") return *out = zuHashes_, true;
    if (name == "User") return *out = Value::Ref(c_.User), true;
    if (name == "Desc") return *out = Value::Ref(c_.Desc), true;
    if (name == "Time") return *out = Value(c_.Time), true;
    if (name == "Branch") return *out = Value::Ref(c_.Branch), true;
    if (name == "PackagePath") return *out = Value::Ref(c_.PackagePath), true;
    if (name == "Results") return *out = results_, true;
    return false;
  }
  std::string_view TypeName() const override { return "CommitInfo"; }

 private:
  // Stores the result first and then the object pointing to it. Both containers are deques because
  // appending to a deque leaves references to existing elements valid; a vector would move them
  // and break values already given to the template.
  Value Keep(Result r) const { return Value::Ref(&objects_.emplace_back(owned_.emplace_back(std::move(r)))); }
  // Finds one cell of the row. It appends to mutable members without a lock though it is const, so
  // one set of page objects must stay with one thread; PageTemplate::Render builds its own for
  // each call.
  Value Cell(std::string_view builder, std::string_view zuHash) const {
    const EntryIndex* index = nullptr;
    // A plain search over the hashes asked for so far. A hash is added only when it isn't found,
    // so at most one element matches.
    for (const auto& [h, ix] : index_) {
      if (h == zuHash) index = ix.get();
    }
    // The first request for a hash pays for a pass over the row's entries; later builders with the
    // same hash cost one map lookup each.
    if (index == nullptr) index = index_.emplace_back(std::string(zuHash), std::make_unique<EntryIndex>(c_, zuHash)).second.get();
    // A recorded entry wins over a building mark or a fake result, because c_.Result is asked only
    // when the index has nothing.
    if (const std::string_view* entry = index->Find(builder)) return Value::Ref(&objects_.emplace_back(c_, *entry));
    // With no building URLs and no fake data the cell is left empty at once, which spares empty
    // cells the two string copies that the call below needs.
    if (c_.BuildingURLs.empty() && !fake_) return Value();
    auto r = c_.Result(std::string(builder), std::string(zuHash), fake_);
    if (!r) return Value();
    return Keep(*std::move(r));
  }

  const CommitInfo& c_;
  bool fake_;
  Value result_, results_, zuHashes_;
  mutable std::deque<Result> owned_;  // results made for the page (building marks, fake ones)
  mutable std::deque<ResultObject> objects_;
  mutable std::deque<std::pair<std::string, std::unique_ptr<EntryIndex>>> index_;
};

class PackageStateObject : public rt::tmpl::Object {
 public:
  // Both members are built in place from the package state, which must outlive them.
  PackageStateObject(const PackageState& ps, bool fake) : pkg_(ps.Package), commit_(ps.Commit, fake) {}
  bool Field(std::string_view name, Value* out) const override {
    if (name == "Package") return *out = Value::Ref(&pkg_), true;
    if (name == "Commit") return *out = Value::Ref(&commit_), true;
    return false;
  }
  std::string_view TypeName() const override { return "PackageState"; }

 private:
  PackageObject pkg_;
  CommitObject commit_;
};

class TagStateObject : public rt::tmpl::Object {
 public:
  // branch_ keeps its own copy of the computed branch name, since the value handed out by Field
  // refers to a string that has to last as long as the page does.
  TagStateObject(const TagState& ts, bool fake) : ts_(ts), tag_(ts.Tag, fake), branch_(ts.Branch()) {
    rt::tmpl::List pkgs;
    // The list refers to elements of packages_ while that deque is still growing, which is sound
    // because appending doesn't move them.
    for (const auto& ps : ts.Packages) pkgs.push_back(Value::Ref(&packages_.emplace_back(ps, fake)));
    packageList_ = Value(std::move(pkgs));
    builders_ = RefList(ts.Builders);
  }
  bool Field(std::string_view name, Value* out) const override {
    if (name == "Name") return *out = Value::Ref(ts_.Name), true;
    if (name == "Tag") return *out = Value::Ref(&tag_), true;
    if (name == "Packages") return *out = packageList_, true;
    if (name == "Builders") return *out = builders_, true;
    if (name == "Branch") return *out = Value::Ref(branch_), true;
    return false;
  }
  std::string_view TypeName() const override { return "TagState"; }
  // The values refer to the strings of l, so l must outlive the list and stay unchanged.
  // DataObject uses it for its builders and branches as well.
  static Value RefList(const std::vector<std::string>& l) {
    rt::tmpl::List v;
    v.reserve(l.size());
    for (const auto& s : l) v.push_back(Value::Ref(s));
    return Value(std::move(v));
  }

 private:
  const TagState& ts_;
  CommitObject tag_;
  std::string branch_;
  std::deque<PackageStateObject> packages_;
  Value packageList_, builders_;
};

// Its package list is built once in the constructor and refers to the wrappers in packages_.
class DashboardObject : public rt::tmpl::Object {
 public:
  explicit DashboardObject(const Dashboard& d) : d_(d) {
    rt::tmpl::List l;
    for (const auto& p : d.Packages) l.push_back(Value::Ref(&packages_.emplace_back(p)));
    list_ = Value(std::move(l));
  }
  bool Field(std::string_view name, Value* out) const override {
    if (name == "Name") return *out = Value::Ref(d_.Name), true;
    if (name == "Packages") return *out = list_, true;
    return false;
  }
  std::string_view TypeName() const override { return "Dashboard"; }

 private:
  const Dashboard& d_;
  std::deque<PackageObject> packages_;
  Value list_;
};

// The template data of one page.
class DataObject : public rt::tmpl::Object {
 public:
  explicit DataObject(const uiTemplateData& d) : d_(d) {
    // Dashboard and Package may be null. The wrapper then stays unset, and Field answers with an
    // empty value but still returns true, so the name remains known to the template.
    if (d.Dashboard != nullptr) dash_.emplace(*d.Dashboard);
    if (d.Package != nullptr) pkg_.emplace(*d.Package);
    rt::tmpl::List commits;
    commits.reserve(d.Commits.size());
    // The wrappers for the rows are made up front, but their results are not: a row that the
    // template never asks for cells costs no indexing.
    for (const auto& c : d.Commits) commits.push_back(Value::Ref(&commitObjects_.emplace_back(c, d.fake)));
    commits_ = Value(std::move(commits));
    rt::tmpl::List tags;
    for (const auto& ts : d.TagState) tags.push_back(Value::Ref(&tagObjects_.emplace_back(ts, d.fake)));
    tags_ = Value(std::move(tags));
    builders_ = TagStateObject::RefList(d.Builders);
    branches_ = TagStateObject::RefList(d.Branches);
    pagination_ = Value::Record({{"Next", d.Pagination.Next}, {"Prev", d.Pagination.Prev}, {"HasPrev", d.Pagination.HasPrev}});
  }
  bool Field(std::string_view name, Value* out) const override {
    if (name == "Builders") return *out = builders_, true;
    if (name == "Commits") return *out = commits_, true;
    if (name == "Repo") return *out = Value::Ref(d_.Repo), true;
    if (name == "Package") return *out = pkg_ ? Value::Ref(&*pkg_) : Value(), true;
    if (name == "Branch") return *out = Value::Ref(d_.Branch), true;
    if (name == "Branches") return *out = branches_, true;
    if (name == "TagState") return *out = tags_, true;
    if (name == "Pagination") return *out = pagination_, true;
    if (name == "Dashboard") return *out = dash_ ? Value::Ref(&*dash_) : Value(), true;
    return false;
  }
  std::string_view TypeName() const override { return "uiTemplateData"; }

 private:
  const uiTemplateData& d_;
  std::optional<DashboardObject> dash_;
  std::optional<PackageObject> pkg_;
  std::deque<CommitObject> commitObjects_;
  std::deque<TagStateObject> tagObjects_;
  Value commits_, tags_, builders_, branches_, pagination_;
};

// These keys are the names under which the template reads a span, so renaming one means changing
// the template too.
std::vector<std::pair<std::string, Value>> SpanRecord(const builderSpan& s) {
  return {{"N", s.N}, {"OS", s.OS}, {"Unsupported", s.Unsupported}};
}

}  // namespace

// Binds the names used in the template to the functions above. formatTime captures app by
// reference and reads its clock on each call, so the App must outlive the parsed template.
rt::tmpl::FuncMap PageTemplate::Funcs(const App& app) {
  using rt::tmpl::MakeFunc;
  return {
      {"builderSpans", MakeFunc([](const std::vector<std::string>& builders) {
         rt::tmpl::List l;
         for (const auto& s : hostdeck::builderSpans(builders)) l.push_back(Value::Record(SpanRecord(s)));
         return l;
       })},
      {"builderSubheading", MakeFunc([](std::string_view b) { return hostdeck::builderSubheading(b); })},
      {"builderSubheading2", MakeFunc([](std::string_view b) { return hostdeck::builderSubheading2(b); })},
      {"shortDesc", MakeFunc([](std::string_view s) { return hostdeck::shortDesc(s); })},
      {"shortHash", MakeFunc([](std::string_view s) { return hostdeck::shortHash(s); })},
      {"shortUser", MakeFunc([](std::string_view s) { return hostdeck::shortUser(s); })},
      {"unsupported", MakeFunc([](std::string_view b) { return hostdeck::unsupported(b); })},
      {"isUntested", MakeFunc([](const std::string& b, const std::string& repo, std::string branch,
                                 std::string zuBranch) { return hostdeck::isUntested(b, repo, branch, zuBranch); })},
      {"knownIssue", MakeFunc([](const std::string& b) { return hostdeck::knownIssue(b); })},
      {"formatTime", MakeFunc([&app](absl::Time t) { return hostdeck::formatTime(t, app.Clock().Now()); })},
  };
}

// Reads and parses the template once. On a read or parse error the partly built object is freed
// and the status returned, so a caller never receives a PageTemplate without a parsed template.
absl::StatusOr<std::unique_ptr<PageTemplate>> PageTemplate::Load(const std::string& path, const App& app) {
  auto t = std::unique_ptr<PageTemplate>(new PageTemplate);
  auto text = rt::ReadFile(path);
  if (!text.ok()) return rt::Prefix("reading the template", text.status());
  RT_ASSIGN_OR_RETURN(t->tmpl_, rt::tmpl::Template::Parse("ui.html", *text, Funcs(app)));
  return t;
}

absl::StatusOr<std::string> PageTemplate::Render(const App&, const uiTemplateData& d) const {
  // Lives on the stack for the length of Execute. The template's values refer to it and to d,
  // while the finished text in out is independent of both.
  DataObject data(d);
  std::string out;
  // Starts with room for a page like the last one, to avoid repeated growth. Relaxed order is
  // enough because a stale or overwritten hint changes only how much is reserved, not the output.
  out.reserve(size_hint_.load(std::memory_order_relaxed));
  // On an error the partial output is dropped and the hint keeps its former value.
  RT_RETURN_IF_ERROR(tmpl_.Execute(&out, Value::Ref(&data)));
  // Adds an eighth as headroom: a page of 80000 bytes makes the next one reserve 90000.
  size_hint_.store(out.size() + out.size() / 8, std::memory_order_relaxed);
  return out;
}

}  // namespace hostdeck
