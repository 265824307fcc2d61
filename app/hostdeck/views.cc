// The three views of the results grid and the functions of the HTML page.
#include <memory>

#include "absl/container/flat_hash_map.h"

#include "absl/strings/match.h"
#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "absl/time/time.h"
#include "app/hostdeck/ui.h"
#include "dashboard/builders.h"
#include "dashboard/gridpage.h"
#include "runtime/http/url.h"
#include "runtime/io.h"
#include "runtime/json/json.h"

namespace hostdeck {

using rt::http::Request;

namespace {


std::string H(std::string_view s) { return rt::http::HTMLEscape(s); }

// A URL from outside (the coordinator's status pages) in an attribute:
// only http and https; anything else is replaced by a harmless fragment.
std::string SafeURL(const std::string& u) {
  std::string lower = absl::AsciiStrToLower(u);
  if (absl::StartsWith(lower, "https://") || absl::StartsWith(lower, "http://")) return H(u);
  return "#ZgotmplZ";
}

std::string LogURL(const std::string& base, const std::string& logHash) {
  return absl::StrCat(base, "/log/", logHash);
}

// The cells of one row and toolchain hash: each builder's first entry with
// that toolchain hash, as CommitInfo::Result finds it, read in one pass over
// the row's entries; other builders are asked of the row itself (building
// marks, fake results).
class RowCells {
 public:
  RowCells(const CommitInfo& c, const std::string& zuHash, bool fake) : c_(c), zuHash_(zuHash), fake_(fake) {
    for (const auto& entry : c.ResultData) {
      // "builder|ok|loghash|zuhash": the toolchain hash is what follows the
      // third bar, the builder what precedes the first.
      size_t b1 = entry.find('|');
      if (b1 == std::string::npos) continue;
      size_t b2 = entry.find('|', b1 + 1);
      if (b2 == std::string::npos) continue;
      size_t b3 = entry.find('|', b2 + 1);
      if (b3 == std::string::npos) continue;
      if (std::string_view(entry).substr(b3 + 1) != zuHash) continue;
      absl::string_view builder(entry.data(), b1);
      if (first_.contains(builder)) continue;
      Result r;
      r.Builder = std::string(builder);
      r.Hash = c.Hash;
      r.PackagePath = c.PackagePath;
      r.ZuHash = zuHash;
      r.OK = std::string_view(entry).substr(b1 + 1, b2 - b1 - 1) == "true";
      r.LogHash = entry.substr(b2 + 1, b3 - b2 - 1);
      first_.emplace(r.Builder, std::move(r));
    }
  }
  std::optional<Result> Get(const std::string& builder) const {
    if (auto it = first_.find(builder); it != first_.end()) return it->second;
    if (c_.BuildingURLs.empty() && !fake_) return std::nullopt;
    return c_.Result(builder, zuHash_, fake_);
  }

 private:
  const CommitInfo& c_;
  const std::string& zuHash_;
  bool fake_;
  absl::flat_hash_map<std::string, Result> first_;
};

// "ok", the log URL of a failure, or "".
std::string Cell(const std::string& base, const std::optional<Result>& r) {
  if (!r) return "";
  if (r->OK) return "ok";
  return LogURL(base, r->LogHash);
}

// The date as RFC 3339 with seconds and the local zone's offset ("Z" for UTC).
std::string RFC3339(absl::Time t) {
  absl::TimeZone tz = absl::LocalTimeZone();
  int offset = tz.At(t).offset;
  std::string s = absl::FormatTime("%Y-%m-%dT%H:%M:%S", t, tz);
  if (offset == 0) return s + "Z";
  int m = offset < 0 ? -offset / 60 : offset / 60;
  return absl::StrFormat("%s%c%02d:%02d", s, offset < 0 ? '-' : '+', m / 60, m % 60);
}

void commitToBuildRevision(const CommitInfo& c, types::BuildRevision* rev) {
  rev->Revision = c.Hash;
  rev->Date = RFC3339(c.Time);
  rev->Author = c.User;
  rev->Desc = c.Desc;
  rev->Branch = c.Branch;
}

class htmlView : public dashboardView {
 public:
  explicit htmlView(const App& app) : app_(app) {}
  absl::StatusOr<RenderedView> Render(const uiTemplateData& data) const override {
    if (app_.page == nullptr) return absl::InternalError("no page template");
    return RenderedView{"text/html; charset=utf-8", app_.page->Render(app_, data)};
  }
  bool ShowsActiveBuilds() const override { return true; }

 private:
  const App& app_;
};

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

class failuresView : public dashboardView {
 public:
  explicit failuresView(const App& app) : app_(app) {}
  absl::StatusOr<RenderedView> Render(const uiTemplateData& data) const override {
    std::string out;
    for (const auto& c : data.Commits) {
      RowCells cells(c, "", data.fake);
      for (const auto& b : data.Builders) {
        auto r = cells.Get(b);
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

std::string builderOSOrRace(std::string_view b) { return isRace(b) ? "race" : splitDash(b).first; }

std::string builderArch(std::string_view b) {
  auto [os, rest] = splitDash(b);
  return splitDash(rest).first;
}

// ---- The page ----

std::string PageLink(const uiTemplateData& d, int page) {
  std::string q = "?";
  if (d.Package != nullptr && !d.Package->Path.empty()) absl::StrAppend(&q, "repo=", rt::http::QueryEscape(d.Package->Path), "&");
  if (!d.Branch.empty() && d.Branch != "master") absl::StrAppend(&q, "branch=", rt::http::QueryEscape(d.Branch), "&");
  absl::StrAppend(&q, "page=", page);
  return H(q);
}

// One result cell.
void RenderCell(std::string* out, const std::optional<Result>& r, const std::string& builder, bool untested) {
  if (!r) {
    absl::StrAppend(out, "<td class=\"result", untested ? " untested" : "", "\">",
                     untested ? "&bull;" : "&nbsp;", "</td>");
    return;
  }
  if (!r->BuildingURL.empty()) {
    absl::StrAppend(out, "<td class=\"result building\"><a href=\"", SafeURL(r->BuildingURL), "\" title=\"",
                     H(builder), " is building\">&hellip;</a></td>");
  } else if (r->OK) {
    absl::StrAppend(out, "<td class=\"result ok\">ok</td>");
  } else {
    absl::StrAppend(out, "<td class=\"result fail\"><a href=\"/log/", H(rt::http::PathEscape(r->LogHash)),
                     "\" title=\"", H(builder), " failed\">fail</a></td>");
  }
}

void RenderHeader(std::string* out, const std::vector<std::string>& builders, int leading) {
  absl::StrAppend(out, "<tr class=\"spans\">");
  for (int i = 0; i < leading; i++) absl::StrAppend(out, "<th></th>");
  for (const auto& s : builderSpans(builders)) {
    absl::StrAppend(out, "<th colspan=\"", s.N, "\" class=\"os", s.Unsupported ? " unsupported" : "", "\">",
                     H(s.OS), "</th>");
  }
  absl::StrAppend(out, "</tr>\n<tr class=\"arch\">");
  for (int i = 0; i < leading; i++) absl::StrAppend(out, "<th></th>");
  for (const auto& b : builders) {
    absl::StrAppend(out, "<th class=\"builder", unsupported(b) ? " unsupported" : "", "\" title=\"", H(b), "\">",
                     H(builderSubheading(b)));
    if (int64_t issue = knownIssue(b); issue != 0) absl::StrAppend(out, " <span class=\"issue\">#", issue, "</span>");
    absl::StrAppend(out, "</th>");
  }
  absl::StrAppend(out, "</tr>\n<tr class=\"variant\">");
  for (int i = 0; i < leading; i++) absl::StrAppend(out, "<th></th>");
  for (const auto& b : builders) absl::StrAppend(out, "<th>", H(builderSubheading2(b)), "</th>");
  absl::StrAppend(out, "</tr>\n");
}

}  // namespace

absl::StatusOr<std::unique_ptr<dashboardView>> viewForRequest(const App& app, const Request& r) {
  if (r.method != "GET" && r.method != "HEAD") return absl::InvalidArgumentError("unsupported method");
  std::string mode = r.url.Query().Get("mode");
  if (mode.empty()) return std::make_unique<htmlView>(app);
  if (mode == "json") return std::make_unique<jsonView>(app);
  if (mode == "failures") return std::make_unique<failuresView>(app);
  return absl::InvalidArgumentError("unsupported mode argument");
}

types::BuildStatus toBuildStatus(const std::string& base, const uiTemplateData& data) {
  types::BuildStatus st;
  st.Builders = data.allBuilders();
  for (const auto& c : data.Commits) {
    for (const auto& zuHash : c.ResultZuHashes()) {
      types::BuildRevision rev;
      rev.Repo = data.Repo;
      rev.ZuRevision = zuHash;
      commitToBuildRevision(c, &rev);
      RowCells cells(c, zuHash, data.fake);
      for (const auto& b : st.Builders) rev.Results.push_back(Cell(base, cells.Get(b)));
      st.Revisions.push_back(std::move(rev));
    }
  }
  for (const auto& ts : data.TagState) {
    for (const auto& ps : ts.Packages) {
      types::BuildRevision rev;
      rev.Repo = ps.Package.Name;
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
    if (!spans.empty() && spans.back().OS == os) {
      spans.back().N++;
      continue;
    }
    spans.push_back(builderSpan{1, os, unsupported(os)});
  }
  return spans;
}

std::string builderSubheading(std::string_view b) {
  if (isRace(b)) return splitDash(b).first;
  return builderArch(b);
}

std::string builderSubheading2(std::string_view b) {
  if (isRace(b)) return "";
  auto [os, rest] = splitDash(b);
  return splitDash(rest).second;
}

std::string shortDesc(std::string_view desc) {
  size_t nl = desc.find('\n');
  if (nl != std::string_view::npos) desc = desc.substr(0, nl);
  return limitStringLength(desc, 100);
}

std::string shortHash(std::string_view hash) { return std::string(hash.substr(0, std::min<size_t>(7, hash.size()))); }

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
  if (os == "race" || os == "android" || os == "all") return false;
  return osPriority(os) > 1;
}

bool isUntested(const std::string& builder, const std::string& repo, std::string branch, std::string zuBranch) {
  if (branch == "tip") branch = "master";
  if (zuBranch == "tip") zuBranch = "master";
  auto it = dashboard::Builders().find(builder);
  if (it == dashboard::Builders().end()) return true;
  return !it->second->BuildsRepoPostSubmit(repo, branch, zuBranch);
}

int64_t knownIssue(const std::string& builder) {
  auto it = dashboard::Builders().find(builder);
  return it == dashboard::Builders().end() ? 0 : it->second->KnownIssue;
}

std::string formatTime(absl::Time t, absl::Time now) {
  absl::TimeZone tz = absl::LocalTimeZone();
  if (tz.At(t).cs.year() == tz.At(now).cs.year()) return absl::FormatTime("%d %b %H:%M", t, tz);
  return absl::FormatTime("%d %b %y", t, tz);
}

// ---- PageTemplate ----

absl::StatusOr<std::unique_ptr<PageTemplate>> PageTemplate::Load(const std::string& path) {
  absl::StatusOr<dashboard::GridTemplate> g = dashboard::LoadGridTemplate(path);
  if (!g.ok()) return g.status();
  auto t = std::unique_ptr<PageTemplate>(new PageTemplate);
  t->head_ = std::move(g->head);
  t->tail_ = std::move(g->tail);
  return t;
}

std::string PageTemplate::Render(const App& app, const uiTemplateData& d) const {
  std::string out = head_;
  const bool sub = d.Package != nullptr && !d.Package->Path.empty();
  // Navigation: repositories and branches.
  absl::StrAppend(&out, "<nav class=\"repos\">");
  if (d.Dashboard != nullptr) {
    for (const auto& p : d.Dashboard->Packages) {
      std::string href = p.Path.empty() ? "?" : "?repo=" + rt::http::QueryEscape(p.Path);
      absl::StrAppend(&out, "<a href=\"", H(href), "\"", d.Package == &p ? " class=\"current\"" : "", ">",
                       H(p.Name), "</a> ");
    }
  }
  absl::StrAppend(&out, "</nav>\n<nav class=\"branches\">");
  for (const auto& b : d.Branches) {
    absl::StrAppend(&out, "<a href=\"", H("?branch=" + rt::http::QueryEscape(b)), "\"",
                     b == d.Branch ? " class=\"current\"" : "", ">", H(b), "</a> ");
  }
  absl::StrAppend(&out, "</nav>\n<h2 class=\"title\">", H(d.Package != nullptr ? d.Package->Name : d.Repo), " ",
                   H(d.Branch), "</h2>\n");

  if (d.Commits.empty()) {
    absl::StrAppend(&out, "<p class=\"empty\">No commits to display.</p>\n");
  } else {
    const int leading = sub ? 5 : 4;  // hashes, author, time, title
    absl::StrAppend(&out, "<table class=\"build\" id=\"grid\">\n");
    RenderHeader(&out, d.Builders, leading);
    for (const auto& c : d.Commits) {
      for (const auto& zuHash : c.ResultZuHashes()) {
        absl::StrAppend(&out, "<tr class=\"commit\" data-hash=\"", H(c.Hash), "\"><td class=\"hash\" title=\"",
                         H(c.Hash), "\">", H(shortHash(c.Hash)), "</td>");
        if (sub) absl::StrAppend(&out, "<td class=\"hash zu\" title=\"", H(zuHash), "\">", H(shortHash(zuHash)), "</td>");
        absl::StrAppend(&out, "<td class=\"user\" title=\"", H(c.User), "\">", H(shortUser(c.User)),
                         "</td><td class=\"time\">", H(formatTime(c.Time, app.Clock().Now())), "</td><td class=\"desc\" title=\"",
                         H(c.Desc), "\">", H(shortDesc(c.Desc)), "</td>");
        RowCells cells(c, zuHash, d.fake);
        for (const auto& b : d.Builders) {
          RenderCell(&out, cells.Get(b), b, isUntested(b, d.Repo, c.Branch, "master"));
        }
        absl::StrAppend(&out, "</tr>\n");
      }
    }
    absl::StrAppend(&out, "</table>\n");
  }
  absl::StrAppend(&out, "<nav class=\"pages\">");
  if (d.Pagination.HasPrev) absl::StrAppend(&out, "<a href=\"", PageLink(d, d.Pagination.Prev), "\">newer</a> ");
  if (d.Pagination.Next > 0) absl::StrAppend(&out, "<a href=\"", PageLink(d, d.Pagination.Next), "\">older</a>");
  absl::StrAppend(&out, "</nav>\n");

  for (const auto& ts : d.TagState) {
    if (ts.Packages.empty()) continue;
    absl::StrAppend(&out, "<h2 class=\"section\">", ts.Name == "master" ? "Latest" : "Release branch ", 
                     ts.Name == "master" ? "" : H(ts.Name), " <span class=\"hash\" title=\"", H(ts.Tag.Hash), "\">",
                     H(shortHash(ts.Tag.Hash)), "</span></h2>\n");
    absl::StrAppend(&out, "<table class=\"build section\">\n");
    RenderHeader(&out, ts.Builders, 2);
    for (const auto& ps : ts.Packages) {
      absl::StrAppend(&out, "<tr class=\"package\"><td class=\"name\"><a href=\"",
                       H("?repo=" + rt::http::QueryEscape(ps.Package.Path)), "\">", H(ps.Package.Name),
                       "</a></td><td class=\"hash\" title=\"", H(ps.Commit.Hash), "\">", H(shortHash(ps.Commit.Hash)),
                       "</td>");
      RowCells cells(ps.Commit, ts.Tag.Hash, d.fake);
      for (const auto& b : ts.Builders) {
        RenderCell(&out, cells.Get(b), b,
                   isUntested(b, ps.Package.Name, "master", ts.Branch()));
      }
      absl::StrAppend(&out, "</tr>\n");
    }
    absl::StrAppend(&out, "</table>\n");
  }
  out += tail_;
  return out;
}

}  // namespace hostdeck
