/*
 * Walks a tree depth first and deletes what its rules match, by path below the root, by base name
 * or by file kind. Prune starts visit at the root, and visit calls itself for the children of a
 * directory it keeps. A directory that matches is removed whole without being entered, while one
 * that merely ends up empty stays. The first error ends the walk and leaves earlier deletions in
 * place.
 */
#include "cmd/seedpack/seedpack.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "runtime/format.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/status.h"

namespace seedpack {
namespace {

// Relative paths deleted wherever the tree has them.
const std::set<std::string>& deletedPaths() {
  // Matched against the whole relative path, so "misc/czu" goes but "src/misc/czu" stays.
  static const auto* s = new std::set<std::string>{"api",       "doc",       "test",        "misc/czu",
                                                   "bin/zufmt", "misc/swig", "misc/chrome", "misc/android"};
  return *s;
}

// Developer tools a bootstrap build does not run.
const std::set<std::string>& deletedTools() {
  // Compared with the base name, and just below "pkg/tool/", so a source directory such as
  // "src/vet" stays.
  static const auto* s = new std::set<std::string>{"nm",   "api",  "czu",   "doc",   "fix",   "vet",     "dist",
                                                   "pack", "yacc", "cover", "pprof", "trace", "objdump", "addr2line"};
  return *s;
}

absl::Status remove(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return rt::Errorf("remove %s: %s", path, ec.message());
  return absl::OkStatus();
}

absl::Status visit(const std::string& root, const std::string& rel) {
  const std::string path = rel.empty() ? root : root + "/" + rel;
  struct stat st;
  // lstat describes a symbolic link itself, so a link is judged as non-regular and deleted instead
  // of followed.
  if (::lstat(path.c_str(), &st) != 0) return rt::ErrnoError(errno, "lstat " + path);
  const std::string base = rel.empty() ? std::filesystem::path(root).filename().string()
                                       : rel.substr(rel.find_last_of('/') == std::string::npos ? 0 : rel.rfind('/') + 1);
  const bool dir = S_ISDIR(st.st_mode);

  std::string pkgrel;
  // "pkg/linux_arm64/cmd" has two slashes and yields "cmd"; "pkg/linux_arm64" has one and leaves
  // pkgrel empty.
  if (absl::StartsWith(rel, "pkg/") && std::count(rel.begin(), rel.end(), '/') > 1) {
    std::string rest = rel.substr(4);
    pkgrel = rest.substr(rest.find('/') + 1);
    rt::log::Printf("rel %s => %s", rt::Quote(rel), rt::Quote(pkgrel));
  }
  if (pkgrel == "cmd" || deletedPaths().count(rel) > 0 || base == "testdata" ||
      (absl::StartsWith(rel, "pkg/tool/") && deletedTools().count(base) > 0)) {
    return remove(path);
  }
  if (!dir) {
    if (isEditorJunkFile(base) || !S_ISREG(st.st_mode) || absl::EndsWith(path, "_test.zu")) return remove(path);
    rt::log::Printf("keeping: %s", rel);
    return absl::OkStatus();
  }
  std::vector<std::string> names;
  std::error_code ec;
  // Names are gathered before any visit, since visiting deletes entries of this same directory.
  for (const auto& e : std::filesystem::directory_iterator(path, ec)) names.push_back(e.path().filename().string());
  if (ec) return rt::Errorf("open %s: %s", path, ec.message());
  std::sort(names.begin(), names.end());
  for (const auto& n : names) RT_RETURN_IF_ERROR(visit(root, rel.empty() ? n : rel + "/" + n));
  return absl::OkStatus();
}

}  // namespace

bool isEditorJunkFile(const std::string& base) {
  return (absl::StartsWith(base, "#") && absl::EndsWith(base, "#")) || absl::EndsWith(base, "~");
}

absl::Status Prune(const std::string& root) { return visit(root, ""); }

}  // namespace seedpack
