#include "platform/sqlite.h"

#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "gtest/gtest.h"
#include "runtime/testing_tempdir.h"

namespace platform {
namespace {

// A connection on vfs (null: the default), closed at the end.
class Db {
 public:
  Db(const std::string& path, const char* vfs) {
    rc_ = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs);
    sqlite3_busy_timeout(db_, 5000);
  }
  ~Db() { sqlite3_close_v2(db_); }
  bool ok() const { return rc_ == SQLITE_OK; }
  int Exec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr); }
  // The first column of the first row of sql, as text ("" when none).
  std::string One(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(s, 0);
      if (t != nullptr) out = reinterpret_cast<const char*>(t);
    }
    sqlite3_finalize(s);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
  int rc_ = SQLITE_ERROR;
};

// Inserts n rows of size bytes each in one transaction.
int InsertRows(Db& db, int n, int size) {
  return db.Exec("INSERT INTO t(v) SELECT randomblob(" + std::to_string(size) +
                 ") FROM (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<" +
                 std::to_string(n) + ") SELECT x FROM c)");
}

// In a child: with files limited to 2 MiB, commits about 6 MB in one
// transaction (kept in the cache until its commit writes it); 0 when the
// commit fails.
int CommitPastTheFileSizeLimit(const std::string& path) {
  signal(SIGXFSZ, SIG_IGN);
  rlimit lim{};
  lim.rlim_cur = lim.rlim_max = 2 << 20;
  if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return 2;
  Db w(path, GatheringWalVfs());
  if (!w.ok() || w.Exec("PRAGMA cache_size=-65536") != SQLITE_OK) return 3;
  return InsertRows(w, 2000, 3000) == SQLITE_OK ? 4 : 0;
}

class GatheringWalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(GatheringWalVfs(), nullptr);
    path_ = (std::filesystem::path(tmp_.path()) / "db.sqlite").string();
  }
  rt::testutil::TempDir tmp_{"sqlite-test-"};
  std::string path_;
};

// Commits of every size, from one page to more than the VFS gathers or the
// default VFS writes at once, are each whole for a reader on the default
// VFS as soon as they return, and the file checks out afterwards.
TEST_F(GatheringWalTest, CommitsOfEverySizeAreWholeForOtherConnections) {
  Db w(path_, GatheringWalVfs());
  ASSERT_TRUE(w.ok());
  ASSERT_EQ(w.Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                   "CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB)"),
            SQLITE_OK);
  Db r(path_, nullptr);
  ASSERT_TRUE(r.ok());
  struct Case {
    int rows, bytes;
  } cases[] = {{1, 10}, {20, 100}, {40, 4000}, {400, 3000}, {1, 10}, {3000, 1000}};
  int total = 0;
  for (const auto& c : cases) {
    ASSERT_EQ(InsertRows(w, c.rows, c.bytes), SQLITE_OK) << c.rows << " x " << c.bytes;
    total += c.rows;
    EXPECT_EQ(r.One("SELECT count(*) FROM t"), std::to_string(total)) << c.rows << " x " << c.bytes;
    EXPECT_EQ(r.One("SELECT count(*) FROM t WHERE length(v) <> " + std::to_string(c.bytes) + " AND id > " +
                    std::to_string(total - c.rows)),
              "0");
  }
  // A transaction larger than the writer's page cache spills frames before
  // it commits; a rollback after that leaves them unpublished.
  ASSERT_EQ(w.Exec("PRAGMA cache_size=10; BEGIN"), SQLITE_OK);
  ASSERT_EQ(InsertRows(w, 500, 2000), SQLITE_OK);
  ASSERT_EQ(w.Exec("ROLLBACK"), SQLITE_OK);
  ASSERT_EQ(InsertRows(w, 7, 50), SQLITE_OK);
  total += 7;
  EXPECT_EQ(r.One("SELECT count(*) FROM t"), std::to_string(total));
  EXPECT_EQ(r.One("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(w.One("PRAGMA wal_checkpoint(TRUNCATE)"), "0");
  EXPECT_EQ(r.One("SELECT count(*) FROM t"), std::to_string(total));
}

// A commit whose log cannot be written (the process may not make files
// that large) fails, and what was committed before is all there is.
TEST_F(GatheringWalTest, ACommitThatCannotBeWrittenFailsAndLeavesTheFileWhole) {
  {
    Db w(path_, GatheringWalVfs());
    ASSERT_EQ(w.Exec("PRAGMA journal_mode=WAL; CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB)"), SQLITE_OK);
    ASSERT_EQ(InsertRows(w, 10, 100), SQLITE_OK);
  }
  EXPECT_EXIT(std::exit(CommitPastTheFileSizeLimit(path_)), ::testing::ExitedWithCode(0), "");
  Db r(path_, nullptr);
  EXPECT_EQ(r.One("SELECT count(*) FROM t"), "10");
  EXPECT_EQ(r.One("PRAGMA integrity_check"), "ok");
  Db w(path_, GatheringWalVfs());
  ASSERT_EQ(InsertRows(w, 5, 100), SQLITE_OK);
  EXPECT_EQ(r.One("SELECT count(*) FROM t"), "15");
}

}  // namespace
}  // namespace platform
