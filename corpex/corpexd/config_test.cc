/*
 * Checks the development mirror's file copying and the repository watch lists. The mirror test
 * works in a temporary directory: it lays out a cache and a data directory that is partly up to
 * date, syncs, and compares the whole directory listing and the log lines, then syncs again on top
 * of that result. The steps therefore build on each other and can't be reordered. The watch-list
 * test checks the form and order of the lists rather than single entries.
 */
#include "corpex/corpexd/config.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include "absl/strings/match.h"
#include "gtest/gtest.h"
#include "runtime/io.h"
#include "runtime/testing_log.h"
#include "runtime/testing_tempdir.h"

namespace corpexd {
namespace {

using rt::testutil::TempDir;

// Keyed by file name, so a comparison doesn't depend on the order in which the directory is read.
std::map<std::string, std::string> Files(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out[e.path().filename().string()] = *rt::ReadFile(e.path().string());
  }
  return out;
}

TEST(DevMirror, DataDirectoryBecomesACopyOfTheCache) {
  TempDir t;
  std::string cache = t.path() + "/cache", data = t.path() + "/data";
  std::filesystem::create_directories(cache);
  std::filesystem::create_directories(data);
  const std::string a = "0000." + std::string(56, 'a') + ".mutlog", g = "0001.growing.mutlog";
  ASSERT_TRUE(rt::WriteFile(cache + "/" + a, "segment zero").ok());
  ASSERT_TRUE(rt::WriteFile(cache + "/" + g, "growing, now longer").ok());
  // The name doesn't end in ".mutlog", so the sync must leave this file in the cache; the expected
  // listing below has no copy of it.
  ASSERT_TRUE(rt::WriteFile(cache + "/tempseg123", "partial").ok());
  // A copy of the right size (left as it is), a stale copy of the growing
  // segment, the server's own log of an earlier run, an empty one, and a
  // file of another kind.
  ASSERT_TRUE(rt::WriteFile(data + "/corpex-" + a, "SEGMENT ZERO").ok());
  ASSERT_TRUE(rt::WriteFile(data + "/corpex-" + g, "growing").ok());
  ASSERT_TRUE(rt::WriteFile(data + "/corpex-2026-12-01.mutlog", "own records").ok());
  ASSERT_TRUE(rt::WriteFile(data + "/corpex-2026-12-02.mutlog", "").ok());
  ASSERT_TRUE(rt::WriteFile(data + "/notes.txt", "keep").ok());
  rt::testutil::LogCapture log;
  ASSERT_TRUE(syncProdToDevMutationLogs(cache, data).ok());
  // "SEGMENT ZERO" and "segment zero" are both 12 bytes long, so the upper-case text surviving
  // proves that sizes are compared and not contents. The growing segment went from 7 to 19 bytes
  // and has to be replaced.
  EXPECT_EQ(Files(data), (std::map<std::string, std::string>{
                             {"corpex-" + a, "SEGMENT ZERO"},
                             {"corpex-" + g, "growing, now longer"},
                             {"corpex-2026-12-02.mutlog", ""},
                             {"notes.txt", "keep"},
                         }));
  EXPECT_EQ(log.Count("unwanted"), 2);
  EXPECT_EQ(log.Count("syncing "), 1);
  struct stat st;
  ASSERT_EQ(stat((data + "/corpex-" + g).c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Nothing to do the second time; an empty cache empties the copies.
  ASSERT_TRUE(syncProdToDevMutationLogs(cache, data).ok());
  // The capture runs on from the first sync, so an unchanged total means that the second one
  // copied nothing.
  EXPECT_EQ(log.Count("syncing "), 1);
  TempDir empty;
  ASSERT_TRUE(syncProdToDevMutationLogs(empty.path(), data).ok());
  // The two left are the empty 2026-12-02 log and notes.txt.
  EXPECT_EQ(Files(data).size(), 2u);

  EXPECT_FALSE(syncProdToDevMutationLogs(cache, t.path() + "/missing").ok());
  EXPECT_FALSE(syncProdToDevMutationLogs(t.path() + "/missing", data).ok());
}

TEST(ZuConfig, WatchListsComeFromTheRepositoryTable) {
  std::vector<std::string> gerrit = zuGerritProjects();
  // The number follows the repository table: adding or removing a watched project there means
  // changing it here.
  EXPECT_EQ(gerrit.size(), 43u);
  EXPECT_TRUE(std::is_sorted(gerrit.begin(), gerrit.end()));
  int second = 0;
  for (const std::string& p : gerrit) {
    EXPECT_EQ(std::count(p.begin(), p.end(), '/'), 1) << p;
    // Each match adds 1, so the sum of 2 below stands for the two client libraries.
    second += absl::EndsWith(p, "/skyclient") || absl::EndsWith(p, "/quarvel-api-zu-client");
  }
  EXPECT_EQ(second, 2);
  std::vector<std::string> gh = zuGitHubProjects();
  EXPECT_TRUE(std::is_sorted(gh.begin(), gh.end()));
  EXPECT_FALSE(gh.empty());
  for (const std::string& r : gh) EXPECT_EQ(std::count(r.begin(), r.end(), '/'), 1) << r;
}

}  // namespace
}  // namespace corpexd
