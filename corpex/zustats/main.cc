// zustats loads the public corpus and prints simple statistics about it.
//
//   zustats [-time-load] [-modified-files N]
#include <malloc.h>

#include <cstdio>

#include "absl/time/clock.h"
#include "corpex/gerrit.h"
#include "corpex/zudata/zudata.h"
#include "corpex/zustats/zustats.h"
#include "runtime/flag.h"
#include "runtime/format.h"
#include "runtime/init.h"
#include "runtime/log.h"
#include "runtime/memtrim.h"
#include "runtime/status.h"

// Loads the corpus, then prints what the flags ask for; with no flags it only shows that the load
// works. Stray arguments end it with status 2 before anything is loaded.
int main(int argc, char** argv) {
  rt::InitProcess();
  rt::FlagSet fs("zustats");
  bool timeLoad = false;
  int64_t modifiedFiles = 0;
  fs.Bool(&timeLoad, "time-load", false, "time the load of the corpus");
  fs.Int64(&modifiedFiles, "modified-files", 0, "if non-zero, show the top modified files");
  fs.Parse(argc, argv);
  if (!fs.Args().empty()) {
    fs.Usage();
    return 2;
  }
  const absl::Time start = absl::Now();

  auto corpus = zudata::Get(rt::Context());
  if (!corpus.ok()) rt::log::Fatalf("%s", rt::ErrorText(corpus.status()));

  if (timeLoad) {
    // The heap in use once freed memory is given back.
    rt::TrimAllocator();
    struct mallinfo2 mi = mallinfo2();
    // uordblks counts the bytes in use in malloc's arenas and hblkhd those in separately mapped
    // blocks, so large allocations need the second term. The shift by 20 gives whole units of
    // 1048576 bytes, rounded down.
    rt::log::Printf("Loaded data in %s. Memory: %d MB", rt::FormatDuration(absl::Now() - start),
                    static_cast<int64_t>((mi.uordblks + mi.hblkhd) >> 20));
  }

  if (modifiedFiles > 0) {
    const std::string host = corpex::ZuGitHost(), project = zustats::MainProject();
    (*corpus)->RLock();
    // The read lock taken above covers the lookup and the count below, as topModifiedFiles
    // requires. A corpus without review data and one without this project end in the same message.
    corpex::GerritProject* p = (*corpus)->Gerrit() ? (*corpus)->Gerrit()->Project(host, project) : nullptr;
    if (p == nullptr) {
      rt::log::Fatalf("zudata.Get did not fetch the %s/%s project", corpex::normalizeGerritServer(host), project);
    }
    for (const zustats::FileCount& fc : zustats::topModifiedFiles(*p, static_cast<int>(modifiedFiles))) {
      printf(" %5d %s\n", fc.Count, fc.File.c_str());
    }
    (*corpus)->RUnlock();
  }
  return 0;
}
