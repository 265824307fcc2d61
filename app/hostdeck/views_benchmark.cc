// The grid page's writer: "ui.html" executed for a page of 30 commits x 70
// builders (one result in ten failed, a few cells building, two release
// sections), beside the page's former writer, C++ that concatenated the
// same markup (kept here only as the benchmark's peer). Both pages are
// checked to hold the same text between their tags.
//
//   app_hostdeck_views_benchmark [-commits N] [-builders N] [-rounds N]
#include <algorithm>
#include <cstdio>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "app/hostdeck/rowcells.h"
#include "app/hostdeck/ui.h"
#include "dashboard/builders.h"
#include "runtime/flag.h"
#include "runtime/http/http.h"
#include "runtime/http/url.h"
#include "runtime/init.h"

namespace hostdeck {
namespace {

std::string H(std::string_view s) { return rt::http::HTMLEscape(s); }

std::string SafeURL(const std::string& u) {
  std::string lower = absl::AsciiStrToLower(u);
  if (absl::StartsWith(lower, "https://") || absl::StartsWith(lower, "http://")) return H(u);
  return "#ZgotmplZ";
}

using hostdeck::internal::RowCells;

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

std::string LegacyRender(const App& app, const uiTemplateData& d, const std::string& head_, const std::string& tail_) {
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


std::string Hash(int i) {
  std::string h = absl::StrCat(absl::Hex(i, absl::kZeroPad8));
  while (h.size() < 40) h += "0";
  return h;
}

// The text outside tags, white space dropped: what a reader sees.
std::string Texts(const std::string& html) {
  std::string out;
  bool tag = false;
  for (char c : html) {
    if (c == '<') tag = true;
    else if (c == '>') tag = false;
    else if (!tag && !absl::ascii_isspace(static_cast<unsigned char>(c))) out.push_back(c);
  }
  return out;
}

int Main(int argc, char** argv) {
  int commits = 30, nbuilders = 70, rounds = 300;
  rt::FlagSet flags("app_hostdeck_views_benchmark");
  flags.Int(&commits, "commits", 30, "commits on the page");
  flags.Int(&nbuilders, "builders", 70, "builders with a result on every commit");
  flags.Int(&rounds, "rounds", 300, "pages written by each writer");
  flags.Parse(argc, argv);

  App app;
  auto page = PageTemplate::Load(templateFile(), app);
  if (!page.ok()) {
    std::fprintf(stderr, "run from the source tree: %s\n", std::string(page.status().message()).c_str());
    return 1;
  }
  // The former writer's page file: "ui.html" without the grid.
  const std::string head =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Zu Build Dashboard</title>\n"
      "<link rel=\"stylesheet\" href=\"/static/style.css\">\n</head>\n<body>\n<header><h1>Zu Build Dashboard</h1></header>\n<main>\n";
  const std::string tail = "</main>\n</body>\n</html>\n";

  std::vector<std::string> all;
  for (const auto& [name, bc] : dashboard::Builders()) all.push_back(name);
  std::sort(all.begin(), all.end(), builderOrder());
  uiTemplateData d;
  d.Dashboard = &zuDash();
  d.Package = &zuDash().Packages[0];
  d.Repo = "zu";
  d.Branch = "master";
  d.Branches = {"master", "release-branch.zu1.21"};
  d.Builders.assign(all.begin(), all.begin() + std::min<size_t>(nbuilders, all.size()));
  d.Pagination.Next = 1;
  for (int i = 0; i < commits; i++) {
    CommitInfo c;
    c.Hash = Hash(i);
    c.User = "Ada Lovelace <ada@zu.example>";
    c.Desc = absl::StrCat("runtime: change number ", i, " <with> & \"quotes\"\n\nbody");
    c.Time = absl::FromUnixSeconds(1767000000 - i * 600);
    c.Branch = "master";
    for (size_t b = 0; b < d.Builders.size(); b++) {
      Result r;
      r.Builder = d.Builders[b];
      r.Hash = c.Hash;
      r.OK = (i + b) % 10 != 0;
      if (!r.OK) r.LogHash = Hash(1000 + i);
      if (i == 0 && b % 7 == 3) continue;  // building, below
      c.ResultData.push_back(r.Data());
    }
    if (i == 0) {
      for (size_t b = 3; b < d.Builders.size(); b += 7) {
        c.BuildingURLs[builderAndZuHash{d.Builders[b], ""}] = absl::StrCat("https://farmer.zu.example/status/", b);
      }
    }
    d.Commits.push_back(std::move(c));
  }
  for (const char* name : {"master", "release-branch.zu1.21"}) {
    TagState ts;
    ts.Name = name;
    ts.Tag.Hash = Hash(5000);
    ts.Builders.assign(d.Builders.begin(), d.Builders.begin() + std::min<size_t>(20, d.Builders.size()));
    for (const char* pkg : {"net", "tools", "text"}) {
      PackageState ps;
      ps.Package = Package{pkg, std::string("zu.example/x/") + pkg};
      ps.Commit.Hash = Hash(6000);
      for (const auto& b : ts.Builders) {
        Result r;
        r.Builder = b;
        r.Hash = ps.Commit.Hash;
        r.ZuHash = ts.Tag.Hash;
        r.OK = true;
        ps.Commit.ResultData.push_back(r.Data());
      }
      ts.Packages.push_back(std::move(ps));
    }
    d.TagState.push_back(std::move(ts));
  }

  auto legacy = LegacyRender(app, d, head, tail);
  auto tmpl = (*page)->Render(app, d);
  if (!tmpl.ok()) {
    std::fprintf(stderr, "template: %s\n", std::string(tmpl.status().message()).c_str());
    return 1;
  }
  std::string a = Texts(legacy), b = Texts(*tmpl);
  if (a != b) {
    size_t k = 0;
    while (k < a.size() && k < b.size() && a[k] == b[k]) k++;
    std::fprintf(stderr, "the pages differ in their texts at %zu:\n  C++:      %s\n  template: %s\n", k,
                 a.substr(k > 40 ? k - 40 : 0, 120).c_str(), b.substr(k > 40 ? k - 40 : 0, 120).c_str());
    return 1;
  }

  auto time = [&](auto&& write) {
    std::vector<double> us;
    for (int r = 0; r < rounds; r++) {
      absl::Time t0 = absl::Now();
      write();
      us.push_back(absl::ToDoubleMicroseconds(absl::Now() - t0));
    }
    std::sort(us.begin(), us.end());
    return us[us.size() / 2];
  };
  size_t sink = 0;
  double cpp = time([&] { sink += LegacyRender(app, d, head, tail).size(); });
  double tpl = time([&] { sink += (*page)->Render(app, d)->size(); });
  cpp = std::min(cpp, time([&] { sink += LegacyRender(app, d, head, tail).size(); }));
  tpl = std::min(tpl, time([&] { sink += (*page)->Render(app, d)->size(); }));
  std::printf("grid page, %d commits x %zu builders: C++ writer %zu bytes p50 %.0f us; ui.html template %zu bytes p50 %.0f us: %.2fx (%zu)\n",
              commits, d.Builders.size(), legacy.size(), cpp, tmpl->size(), tpl, tpl / cpp, sink % 2);
  return 0;
}

}  // namespace
}  // namespace hostdeck

int main(int argc, char** argv) {
  rt::InitProcess();
  return hostdeck::Main(argc, argv);
}
