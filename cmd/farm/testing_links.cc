/*
 * Crawls a site level by level from a set of start URLs and sorts the links that fail. Run fetches
 * and renders one level with parallel tasks, then merges the answers in a single task to form the
 * next level, until a level brings no new link. Failures are held back until the crawl is over and
 * then looked at a second time, which decides between broken and gone. A Checker holds the state
 * of one run: the origins allowed, the links seen and the result. CheckFarmLinks fills the options
 * from a running farm and starts the same crawl.
 */
#include "cmd/farm/testing_links.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/str_split.h"
#include "absl/synchronization/mutex.h"
#include "cmd/farm/testing_farm.h"
#include "re2/re2.h"
#include "runtime/context.h"
#include "runtime/http/client.h"
#include "runtime/http/url.h"
#include "runtime/io.h"
#include "runtime/status.h"
#include "runtime/task.h"
#include "runtime/testing_chromium.h"

namespace farmtest {
namespace {

// The scheme is part of the origin, so http and https pages of one host count as two.
std::string Origin(const rt::http::URL& u) { return u.scheme + "://" + u.host; }

// The attribute text as the DOM holds it (Chromium's serializer escapes
// these in attribute values).
std::string UnescapeAttr(const std::string& s) {
  // StrReplaceAll makes one pass and does not look again at what it has put in, so "&amp;lt;"
  // gives the text "&lt;" and not "<". Separate replacements, one after the other, could unescape
  // twice.
  return absl::StrReplaceAll(s, {{"&quot;", "\""}, {"&lt;", "<"}, {"&gt;", ">"}, {"&#39;", "'"}, {"&nbsp;", "\xc2\xa0"},
                                 {"&amp;", "&"}});
}

bool Broken(int status) { return status == 0 || (status >= 400 && status != 401 && status != 403); }

// One fetch of a URL: its status, its body's first line when it failed,
// the final URL after redirects, and whether it is an HTML page.
struct Answer {
  int status = 0;
  std::string error, final_url, body;
  bool html = false;
};

class Checker {
 public:
  explicit Checker(const LinkCheckOptions& o) : o_(o), client_(ClientOptionsOf(o)) {
    for (const auto& s : o.start) {
      if (auto u = rt::http::ParseURL(s); u.ok()) origins_.insert(Origin(*u));
    }
  }

  absl::StatusOr<LinkCheckResult> Run() {
    std::vector<LinkAnswer> frontier;
    for (const auto& s : o_.start) frontier.push_back({.url = s, .from = ""});
    for (const auto& l : frontier) seen_.insert(l.url);
    std::vector<LinkAnswer> failures;
    while (!frontier.empty()) {
      std::vector<std::vector<std::string>> links(frontier.size());
      std::vector<Answer> answers(frontier.size());
      // Each index goes to one task, which writes only answers[i] and links[i], so these vectors
      // need no lock. seen_ and res_ are left alone until ForEach has returned.
      RT_RETURN_IF_ERROR(ForEach(frontier.size(), [&](size_t i, int worker) -> absl::Status {
        answers[i] = Fetch(frontier[i].url);
        if (answers[i].html) {
          // Rendered at the address reached after redirects, since relative links resolve against
          // that one and not against the link first followed.
          RT_ASSIGN_OR_RETURN(links[i], Render(answers[i].final_url, worker));
        }
        return absl::OkStatus();
      }));
      std::vector<LinkAnswer> next;
      for (size_t i = 0; i < frontier.size(); i++) {
        res_.fetched++;
        if (answers[i].html) res_.rendered++;
        LinkAnswer a = frontier[i];
        a.status = answers[i].status;
        a.error = answers[i].error;
        if (Broken(a.status)) {
          // The predicate sees the body as Fetch kept it, cut at 4096 bytes.
          if (o_.expected && o_.expected(a.url, a.status, answers[i].body)) {
            res_.expected.push_back(a);
          } else {
            failures.push_back(a);
          }
          continue;
        }
        for (const auto& l : links[i]) {
          auto u = rt::http::ParseURL(l);
          // The insert comes last, so a link off the start origins never enters seen_ and does not
          // count toward max_pages. It also drops a link that an earlier page, or this one, has
          // already shown.
          if (!u.ok() || !origins_.contains(Origin(*u)) || !seen_.insert(l).second) continue;
          next.push_back({.url = l, .from = answers[i].final_url});
        }
      }
      // Counts distinct links, images and scripts included, and is tested once per level: with
      // max_pages at 3000, 3000 links go on and 3001 stop the check before the next level is
      // fetched.
      if (static_cast<int>(seen_.size()) > o_.max_pages) {
        return rt::Errorf("more than %d pages reached from %s", o_.max_pages, absl::StrJoin(o_.start, " "));
      }
      frontier = std::move(next);
    }
    // A failed link is looked at again, with the page that showed it (each
    // such page rendered once more).
    std::vector<std::string> pages;
    // A start URL has no page that showed it, so it adds nothing here and is simply fetched again
    // below.
    for (const auto& f : failures) {
      if (!f.from.empty() && std::find(pages.begin(), pages.end(), f.from) == pages.end()) pages.push_back(f.from);
    }
    std::vector<std::set<std::string>> shown(pages.size());
    RT_RETURN_IF_ERROR(ForEach(pages.size(), [&](size_t i, int worker) -> absl::Status {
      RT_ASSIGN_OR_RETURN(std::vector<std::string> now, Render(pages[i], worker));
      shown[i].insert(now.begin(), now.end());
      return absl::OkStatus();
    }));
    // A vector of char and not of bool: the tasks below write neighbouring elements at the same
    // time, and vector<bool> packs several of them into one byte.
    std::vector<char> gone(failures.size(), 0);
    RT_RETURN_IF_ERROR(ForEach(failures.size(), [&](size_t i, int) -> absl::Status {
      const LinkAnswer& f = failures[i];
      if (!f.from.empty()) {
        // The search always finds its page, because pages was built from these same failures.
        const size_t p = std::find(pages.begin(), pages.end(), f.from) - pages.begin();
        if (!shown[p].contains(f.url)) {
          gone[i] = 1;
          return absl::OkStatus();
        }
      }
      gone[i] = !Broken(Fetch(f.url).status);
      return absl::OkStatus();
    }));
    // Each failure lands in exactly one list and keeps the status and error of its first fetch,
    // even when the second one answered.
    for (size_t i = 0; i < failures.size(); i++) (gone[i] ? res_.gone : res_.broken).push_back(std::move(failures[i]));
    return res_;
  }

 private:
  static rt::http::ClientOptions ClientOptionsOf(const LinkCheckOptions& o) {
    rt::http::ClientOptions c;
    if (!o.ca_file.empty()) c.tls.root_cas_pem = rt::ReadFile(o.ca_file).value_or("");
    return c;
  }

  // Runs fn(i, worker) for i in [0, n) on o_.parallel tasks; the first
  // error.
  absl::Status ForEach(size_t n, const std::function<absl::Status(size_t, int)>& fn) {
    // The shared counter hands out each index once, to whichever task is free. An error does not
    // stop the rest: the other indices still run, and the error recorded first is returned. The
    // worker number stays fixed for a task, so fn can use it to pick something that no other task
    // uses at that moment.
    std::atomic<size_t> next{0};
    absl::Mutex mu;
    absl::Status first;
    {
      rt::TaskGroup g;
      // At least one task runs, so parallel at 0 or below still gets the work done.
      for (int w = 0; w < std::max(1, o_.parallel); w++) {
        RT_RETURN_IF_ERROR(g.Spawn([&, w] {
          for (size_t i; (i = next.fetch_add(1)) < n;) {
            absl::Status s = fn(i, w);
            absl::MutexLock l(&mu);
            if (!s.ok() && first.ok()) first = s;
          }
        }));
      }
      g.Wait();
    }
    return first;
  }

  Answer Fetch(const std::string& url) {
    Answer a;
    // The context is cancelled only after the error body has been read.
    auto [ctx, cancel] = rt::WithTimeout(rt::Background(), absl::Seconds(30));
    auto r = client_.Get(ctx, url);
    if (!r.ok()) {
      // The status stays 0 here, which Broken counts as a failure, and the client's message takes
      // the place of a body line.
      a.error = std::string(r.status().message());
      cancel();
      return a;
    }
    a.status = (*r)->status_code;
    a.final_url = (*r)->url.String();
    const std::string type = (*r)->header.Get("Content-Type");
    a.html = a.status == 200 && absl::StartsWith(absl::AsciiStrToLower(type), "text/html");
    // A live log streams while its build runs: only an error's body is read.
    if (Broken(a.status)) {
      // A body without a line break is used whole, as find then returns npos. A failed read leaves
      // both body and error empty, while the status still marks the link as broken.
      a.body = rt::ReadAllAtMost(*(*r)->body, 4096).value_or("");
      a.error = std::string(absl::StripAsciiWhitespace(a.body.substr(0, a.body.find('\n'))));
    }
    (void)(*r)->body->Close();
    cancel();
    return a;
  }

  absl::StatusOr<std::vector<std::string>> Render(const std::string& url, int worker) {
    std::string dom;
    // A Chromium profile serves one running browser at a time, so each worker has its own: worker
    // 2 uses the directory "2" under o_.profile.
    absl::Status s = rt::testutil::Chromium(absl::StrCat(o_.profile, "/", worker),
                                            {"--ignore-certificate-errors", "--dump-dom", url}, &dom);
    if (!s.ok()) return rt::Prefix("rendering " + url, s);
    return DOMLinks(dom, url);
  }

  // Held by reference: the options must outlive the Checker, as they do in CheckLinks, where it
  // lives for one expression.
  const LinkCheckOptions& o_;
  rt::http::Client client_;
  std::set<std::string> origins_, seen_;
  LinkCheckResult res_;
};

}  // namespace

absl::StatusOr<LinkCheckResult> CheckFarmLinks(const Launcher& farm, const std::string& dir) {
  static const char* const kChecksOutsideTheFarm[] = {"macs",       "armfleet",         "packet", "osuppc64",
                                                      "osuppc64le", "osuppc64lepower9", "tip"};
  LinkCheckOptions o;
  o.start = BannerURLs(farm.Output());
  // Without this error an empty start list would crawl nothing and report no broken links.
  if (o.start.empty()) return rt::Errorf("no URL in the farm's banner: %s", farm.Output());
  o.ca_file = farm.State() + "/tls/cert.pem";
  o.profile = dir + "/links";
  const std::string checks = farm.Coordinator() + "/status/";
  o.expected = [checks](const std::string& url, int status, const std::string& body) {
    for (const char* id : kChecksOutsideTheFarm) {
      // Address, status and body must all fit. For "macs" the body has to begin with # "macs"
      // status: and a 500 with other text on that page still counts as broken.
      if (status == 500 && url == checks + id && absl::StartsWith(body, absl::StrCat("# \"", id, "\" status: "))) {
        return true;
      }
    }
    return false;
  };
  return CheckLinks(o);
}

std::string LinkCheckSummary(const LinkCheckResult& r) {
  std::string out = absl::StrCat("link check: ", r.fetched, " links, ", r.rendered, " pages rendered, ", r.broken.size(),
                                 " broken, ", r.gone.size(), " gone with their page's state\n");
  for (const auto& e : r.expected) absl::StrAppend(&out, "  a check outside the farm: ", e.String(), "\n");
  return out;
}

std::string LinkAnswer::String() const {
  std::string what = status == 0 ? "no answer" : absl::StrCat("status ", status);
  // A full line reads "URL: status 404: not found (linked from PAGE)"; the error and the page are
  // left out when empty.
  return absl::StrCat(url, ": ", what, error.empty() ? "" : ": " + error, from.empty() ? "" : " (linked from " + from + ")");
}

absl::StatusOr<LinkCheckResult> CheckLinks(const LinkCheckOptions& o) { return Checker(o).Run(); }

std::vector<std::string> BannerURLs(const std::string& banner) {
  // A line needs exactly two leading spaces, a name of letters and spaces, a colon and at least
  // one space. The URL ends at the first white space.
  static const LazyRE2 kLine = {R"(^  [a-zA-Z][a-zA-Z ]*: +(https?://\S+))"};
  std::vector<std::string> out;
  for (absl::string_view line : absl::StrSplit(banner, '\n')) {
    std::string url;
    if (RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), *kLine, &url)) out.push_back(url);
  }
  return out;
}

std::vector<std::string> DOMLinks(const std::string& dom, const std::string& base) {
  // White space must follow the tag's name, so "<a " matches and "<abbr>" does not.
  static const LazyRE2 kTag = {R"((?i)(<(?:a|link|img|script|iframe|area|source)\s[^>]*>))"};
  // The white space before the name keeps attributes such as data-src out.
  static const LazyRE2 kAttr = {R"re((?i)\s(?:href|src)="([^"]*)")re"};
  std::vector<std::string> out;
  auto b = rt::http::ParseURL(base);
  if (!b.ok()) return out;
  re2::StringPiece in(dom.data(), dom.size()), tag;
  while (RE2::FindAndConsume(&in, *kTag, &tag)) {
    re2::StringPiece t = tag;
    std::string v;
    while (RE2::FindAndConsume(&t, *kAttr, &v)) {
      v = std::string(absl::StripAsciiWhitespace(UnescapeAttr(v)));
      if (v.empty() || v[0] == '#') continue;
      auto ref = rt::http::ParseURL(v);
      if (!ref.ok()) continue;
      rt::http::URL u = b->ResolveReference(*ref);
      // Leaves out mailto:, javascript:, data: and the like, which cannot be fetched over HTTP.
      if (u.scheme != "http" && u.scheme != "https") continue;
      // Without the fragment, "page#a" and "page#b" are one link to the crawl and are fetched
      // once.
      u.fragment.clear();
      out.push_back(u.String());
    }
  }
  return out;
}

}  // namespace farmtest
