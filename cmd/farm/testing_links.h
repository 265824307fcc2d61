// For tests of the whole farm: a link check from the URLs the banner
// prints. Every page reached is fetched with the runtime's HTTP client (its
// status); each HTML page is rendered by headless Chromium and the links of
// its DOM (href and src of a, link, img, script, iframe, area, source) are
// followed when they stay on one of the start URLs' origins.
//
//   farmtest::LinkCheckOptions o{.start = farmtest::BannerURLs(farm.Output()),
//                                .ca_file = state + "/tls/cert.pem", .profile = tmp + "/profile"};
//   auto r = farmtest::CheckLinks(o);
//   for (const auto& b : r->broken) ADD_FAILURE() << b.String();
//
// A link is broken when it answers 400 or above (not 401 or 403, which ask
// for a login) or not at all, and again so once the crawl is done while
// the page that showed it still shows it: a live page whose link went with
// the state it showed (a build that ended and left the coordinator's list
// of recent builds) is no fault.
#ifndef ZU_CMD_FARM_TESTING_LINKS_H_
#define ZU_CMD_FARM_TESTING_LINKS_H_

#include <functional>
#include <string>
#include <vector>

#include "absl/status/statusor.h"

namespace farmtest {

// The URLs the farm's banner offers to look at: the first URL of each of
// its "  <what>: <URL>" lines.
std::vector<std::string> BannerURLs(const std::string& banner);

struct LinkCheckOptions {
  std::vector<std::string> start;
  // The farm's certificate, trusted for https pages (and by the browser,
  // which is told to take the farm's certificate).
  std::string ca_file;
  // Chromium's profile directory (the test's own).
  std::string profile;
  // An error answer that the page is meant to give (a failing health
  // check's report): reported in `expected`, not broken.
  std::function<bool(const std::string& url, int status, const std::string& body)> expected{};
  // Pages rendered at once.
  int parallel = 4;
  // The check stops with an error past this many pages.
  int max_pages = 3000;
};

struct LinkAnswer {
  std::string url, from;  // the link, the page that showed it ("" for a start URL)
  int status = 0;         // 0: no answer
  std::string error;      // the first line of the body, or the failure
  std::string String() const;
};

struct LinkCheckResult {
  int fetched = 0;   // URLs fetched
  int rendered = 0;  // HTML pages rendered
  std::vector<LinkAnswer> broken, expected;
  // Links that failed once, and on the second look were no longer shown by
  // their page or answered.
  std::vector<LinkAnswer> gone;
};

// Runs the check; an error only when it cannot run (the browser fails on a
// page, or max_pages is passed).
absl::StatusOr<LinkCheckResult> CheckLinks(const LinkCheckOptions& o);

class Launcher;

// The check on a running farm: from its banner's URLs, with its
// certificate, a profile under dir; the health-check pages of the fleets
// and sites the farm does not run (production reverse machines, the Mac VM
// daemon, the tip web site) answer 500 with the check's report by design
// and count as expected.
absl::StatusOr<LinkCheckResult> CheckFarmLinks(const Launcher& farm, const std::string& dir);

// A summary line, and a line for each expected error.
std::string LinkCheckSummary(const LinkCheckResult& r);

// The links of a rendered DOM (as Chromium's --dump-dom serializes it),
// resolved against base, fragments removed, in order of appearance.
std::vector<std::string> DOMLinks(const std::string& dom, const std::string& base);

}  // namespace farmtest

#endif  // ZU_CMD_FARM_TESTING_LINKS_H_
