// pendlist lists the open changes of the review server from the corpus,
// one line per change, with whose turn it is.
//
//   pendlist [-closed] [-r] [-url] [-sort age|delay] [-cl N] [-project P]
#include <cstdio>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "cmd/pendlist/accounts.h"
#include "cmd/pendlist/pendlist.h"
#include "corpex/zudata/zudata.h"
#include "runtime/clock.h"
#include "runtime/flag.h"
#include "runtime/init.h"
#include "runtime/log.h"
#include "runtime/stdio.h"

int main(int argc, char** argv) {
  rt::InitProcess();
  rt::log::SetPrefix("pendlist: ");
  rt::log::SetFlags(rt::log::kNoFlags);
  const absl::Time now = rt::RealClock().Now();

  rt::FlagSet fs("pendlist");
  pendlist::Options o;
  bool dnr = false, json = false;
  int64_t cl = 0;
  fs.Bool(&o.closed, "closed", false, "include CLs that are closed or DO NOT REVIEW");
  fs.Bool(&dnr, "dnr", false, "print only CLs in need of review");
  fs.Bool(&o.r, "r", false, "print only CLs in need of review");
  fs.Bool(&json, "json", false, "print CLs in JSON format");
  fs.Bool(&o.url, "url", false, "print full URLs for CLs");
  fs.String(&o.sort, "sort", "", "sort by `order` (age or delay) instead of project+subject");
  fs.Int64(&cl, "cl", 0, "include only the CL specified (-cl 2130)");
  fs.String(&o.project, "project", "", "include only CLs from the project specified");
  fs.SetUsage([&fs] {
    std::string text = "usage: pendlist [query]\nFlags:\n" + fs.Defaults();
    fputs(text.c_str(), stderr);
  });
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!fs.ParseArgs(args).ok()) return 2;  // the usage is printed; -help acts on nothing
  // dnr and json are accepted and read by nothing; the output is text.
  (void)dnr;
  (void)json;
  o.cl = cl;
  o.now = now;
  o.change_base = pendlist::ChangeBase();

  const rt::Context ctx = rt::Background();
  pendlist::GerritAccounts accounts({.gerrit_url = pendlist::GerritURL()});
  if (absl::Status s = accounts.Initialize(ctx); !s.ok()) {
    rt::log::Fatalf("couldn't initialise Gerrit account mapping: %s", s.message());
  }
  if (!pendlist::ValidSort(o.sort)) rt::log::Fatalf("unknown sort order");
  auto corpus = zudata::Get(ctx);
  if (!corpus.ok()) rt::log::Fatalf("couldn't initialise the Corpus: %s", corpus.status().message());

  pendlist::Lookup lookup = [&](const std::string& identity) {
    return accounts.LookupByGerritEmail(ctx, identity, /*fetchUpdates=*/true);
  };
  (*corpus)->RLock();
  std::string text;
  if (const corpex::Gerrit* g = (*corpus)->Gerrit()) text = pendlist::Report(*g, o, lookup);
  (*corpus)->RUnlock();
  fwrite(text.data(), 1, text.size(), stdout);
  fflush(stdout);
  return 0;
}
