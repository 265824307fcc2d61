// zustats' statistics over a loaded corpus: which files of a review
// project's repository are changed by the most review changes.
#ifndef ZU_CORPEX_ZUSTATS_ZUSTATS_H_
#define ZU_CORPEX_ZUSTATS_ZUSTATS_H_

#include <string>
#include <vector>

#include "corpex/gerrit.h"

namespace zustats {

struct FileCount {
  std::string File;  // a repository path, in the current layout
  int Count = 0;     // how many changes touch it
};

// The n paths changed by the most complete changes of the project (each
// entry of a change's current commit's file list counts once, under its
// modernizeFilename path), largest count first; equal counts come in no
// defined order. All paths when there are fewer than n. The caller holds
// the corpus's read lock.
std::vector<FileCount> topModifiedFiles(const corpex::GerritProject& p, int n);

// Maps paths of the repository's older layouts onto the current one:
// "src/pkg/" becomes "src/", then "src/http/" becomes "src/net/http/".
std::string modernizeFilename(const std::string& path);

// The main toolchain repository's review project name (the setting
// "zustats.main_project"), looked up under the project's git host.
std::string MainProject();

}  // namespace zustats

#endif  // ZU_CORPEX_ZUSTATS_ZUSTATS_H_
