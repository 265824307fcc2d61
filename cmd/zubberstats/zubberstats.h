// zubberstats: statistics about the project's contributors, and lines ready
// to paste into the contributor directory's source. One run runs one mode
// (see Modes()); each mode reads the corpus, the review server or GitHub
// through the lazily made clients of its statsClient and prints to its
// output. Failures the modes cannot go on from end the process with a log
// line (status 1).
#ifndef ZU_CMD_ZUBBERSTATS_ZUBBERSTATS_H_
#define ZU_CMD_ZUBBERSTATS_ZUBBERSTATS_H_

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "corpex/corpus.h"
#include "gerrit/client.h"
#include "internal/zubbers/zubbers.h"
#include "platform/github/client.h"
#include "runtime/flag.h"
#include "runtime/io.h"

namespace zubberstats {

// A point in time given on the command line, read in a named zone.
struct timeFlag {
  absl::Time t;
  absl::TimeZone zone;
  // Reads text in the zone named tz (an offset in the text wins); errors:
  // the zone's failure, "unrecognized RFC3339 or prefix %q".
  absl::Status Set(const std::string& text, const std::string& tz);
  // "2006-01-02 15:04:05.999999999 -0700 MST".
  std::string String() const;
};

// A set of texts; empty: the flag was not given.
struct stringSetFlag {
  std::set<std::string> s;
  absl::Status Set(const std::string& text);  // split at every comma; "" is the empty set
  std::string String() const;                 // sorted, joined with commas
  bool Includes(const std::string& v) const { return s.count(v) > 0; }
};

struct Flags {
  std::string mode;
  std::string tz = "US/Pacific";
  timeFlag from, to;
  stringSetFlag projects;
  std::string discoveryZuRepo = "zu";
};

// Directory people with employee and other counts.
struct personSet {
  std::set<const zubbers::Person*> s;
  int numQrvl = 0, numExt = 0;
  void add(const zubbers::Person* p);
  int sum() const { return static_cast<int>(s.size()); }
};

// "2019q3": the year and quarter of t (in UTC, the corpus's times).
std::string quarter(absl::Time t);

class statsClient {
 public:
  struct Options {
    const zubbers::Directory* dir = nullptr;      // null: the process-wide one
    std::shared_ptr<corpex::Corpus> corpus{};     // null: loaded by corpus() from the public log
    rt::Writer* out = nullptr;                    // null: standard output
    std::string github_api{};                     // empty: the setting
    std::string gerrit_url{};                     // empty: the setting
    std::string home{};                           // empty: $HOME
    std::string approvers_snapshot{};             // empty: the built-in one
  };
  statsClient(Flags f, Options o);

  platform::github::Client& github();
  gerrit::Client& gerrit();
  corpex::Corpus& corpus();

  const Flags& flags() const { return f_; }
  const zubbers::Directory& dir() const { return *dir_; }
  template <typename... Args>
  void printf(const absl::FormatSpec<Args...>& format, const Args&... args) {
    out_->Write(absl::StrFormat(format, args...)).IgnoreError();
  }
  // Calls fn for each review-server project the projects flag admits.
  absl::Status foreachProjectUnsorted(const std::function<absl::Status(corpex::GerritProject*)>& fn);
  // Prints the ranking of m (title, at most n lines, an empty line);
  // counts filed under no person are left out.
  void top(const std::map<const zubbers::Person*, int>& m, const std::string& title, int n);
  const std::string& approversSnapshot() const;

 private:
  Flags f_;
  Options o_;
  const zubbers::Directory* dir_;
  rt::Writer* out_;
  std::unique_ptr<platform::github::Client> lazyGitHub_;
  std::shared_ptr<gerrit::Client> lazyGerrit_;
  std::shared_ptr<corpex::Corpus> corpusCache_;
};

// A mode: its operation and its one-line description.
struct handler {
  std::function<void(statsClient&)> fn;
  std::string desc;
};
const std::map<std::string, handler>& Modes();
// "%q: %s\n" per mode, in name order.
std::string modeSummary();

// The modes.
void findGithubEmails(statsClient& c);
void findGerritZubbers(statsClient& c);
void gerritGroups(statsClient& c);
void githubGroups(statsClient& c);
void githubIssueCloseStats(statsClient& c);
void gerritCLStats(statsClient& c);
void workshopStats(statsClient& c);
void rangeStats(statsClient& c);

// Defines the program's flags on fs, filling *f as they are parsed (the
// defaults of from and to are read first, in the default zone; their
// failure is returned).
absl::Status DefineFlags(rt::FlagSet& fs, Flags* f);

// The program; its exit status.
int Main(int argc, char** argv);

}  // namespace zubberstats

#endif  // ZU_CMD_ZUBBERSTATS_ZUBBERSTATS_H_
