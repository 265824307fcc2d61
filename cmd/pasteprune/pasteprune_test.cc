// The pasteprune program against the embedded document database.
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "buildenv/buildenv.h"
#include "gtest/gtest.h"
#include "platform/docdb/docdb.h"
#include "runtime/context.h"
#include "runtime/testing_program.h"
#include "runtime/testing_tempdir.h"

namespace {

namespace docdb = platform::docdb;
using rt::testutil::RunResult;

// Each test runs the built pasteprune program on a database file in its own temporary directory,
// then checks the exit code, both output streams and the entities that remain. The fixture stores
// two snippets through its own client before the test body starts. Run hands the program the same
// file through the environment, and Has reads through the fixture's client afterwards, so the
// effect is checked in the database and not just in the printed text.
constexpr char kBase[] = "https://play.test.example";

class PastepruneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = docdb::OpenLocal(DB(), buildenv::Production()->ZuProjectName);
    ASSERT_TRUE(db.ok()) << db.status();
    db_ = std::move(*db);
    for (const char* id : {"abc", "def"}) Put(id);
  }
  std::string DB() const { return dir_.path() + "/db.sqlite"; }
  void Put(const std::string& id) {
    docdb::Entity e;
    e.key = docdb::Key::Named("Snippet", id);
    e.properties.push_back({"Body", docdb::Value::String("package main"), true});
    // A failed assertion here returns from Put alone; the caller goes on with its next statement.
    ASSERT_TRUE(db_->Put(rt::Background(), e).ok());
  }
  // A failed read also counts as absent, so a false result means most beside a Has that is true
  // for another id.
  bool Has(const std::string& id) { return db_->Get(rt::Background(), docdb::Key::Named("Snippet", id)).ok(); }
  // The arguments come without the program's path, which is put in front here. Both vectors are
  // taken by value, so the additions don't reach the caller's copies.
  RunResult Run(std::vector<std::string> args, const std::string& input, std::vector<std::string> env = {}) {
    args.insert(args.begin(), rt::testutil::BinaryPath("pasteprune"));
    env.push_back("ZU_SETTING_DOCDB_PATH=" + DB());
    env.push_back(std::string("ZU_SETTING_PASTEPRUNE_BASE_URL=") + kBase);
    env.push_back("HOME=" + dir_.path());
    return rt::testutil::RunProgram(args, env, input);
  }
  // Declared before db_ and so destroyed after it: the client is gone before the directory that
  // holds its file.
  rt::testutil::TempDir dir_{"pasteprune-test-"};
  std::unique_ptr<docdb::Client> db_;
};

TEST_F(PastepruneTest, AddressOrIdDeletesTheEntity) {
  RunResult r = Run({std::string(kBase) + "/p/abc"}, "y\n");
  EXPECT_EQ(r.code, 0) << r.err;
  // The prompt ends without a newline and piped input is not echoed, so the next message follows
  // it on the same line.
  EXPECT_EQ(r.out,
            "Really delete Snippet with ID \"abc\"? [y,N]: Deleting snippet \"abc\" ...\n"
            "Snippet with ID \"abc\" deleted\n");
  EXPECT_FALSE(Has("abc"));
  EXPECT_TRUE(Has("def"));

  // The bare id, an answer of Yes, and an emulator named in the environment.
  r = Run({"def"}, "Yes please\n", {"LEDGERWELL_EMULATOR_HOST=127.0.0.1:1"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(absl::EndsWith(r.out, "Snippet with ID \"def\" deleted\n")) << r.out;
  EXPECT_FALSE(Has("def"));
  // The missing credentials file is only a warning.
  EXPECT_TRUE(absl::StrContains(r.err, "application_default_credentials.json does not exist")) << r.err;
}

TEST_F(PastepruneTest, AnswersOtherThanYesAbort) {
  // "\n" is an empty answer and "" is end of input. "  nY\n" and "maybe yes\n" contain a y that
  // does not come first, which must not count as consent.
  for (const char* in : {"n\n", "no\n", "\n", "", "  nY\n", "maybe yes\n"}) {
    RunResult r = Run({"abc"}, in);
    EXPECT_EQ(r.code, 0) << in;
    EXPECT_EQ(r.out, "Really delete Snippet with ID \"abc\"? [y,N]: Aborting ...\n") << in;
  }
  // One check after the loop covers all six runs, since nothing puts the entity back in between.
  EXPECT_TRUE(Has("abc"));
}

TEST_F(PastepruneTest, Usage) {
  const std::string want = std::string("usage: ") + rt::testutil::BinaryPath("pasteprune") + " {" + kBase +
                           "/p/<id> | <id>}\n";
  // No argument, two arguments, an address with nothing after "/p/", and an empty id.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"a", "b"}, {std::string(kBase) + "/p/"}, {""}}) {
    RunResult r = Run(args, "y\n");
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, want);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(Has("abc"));
}

// A help request prints the usage and deletes nothing; an argument that looks
// like a flag is refused by name, never taken for a snippet's identifier.
TEST_F(PastepruneTest, FlagsAreNeverIdentifiers) {
  // Entities with these very names exist, so a program that took the flag for an id would find
  // something to delete and the Has checks below would notice.
  Put("-help");
  Put("-x");
  const std::string use = std::string("usage: ") + rt::testutil::BinaryPath("pasteprune") + " {" + kBase +
                          "/p/<id> | <id>}\n";
  // The failure messages print args[0], so a case needs at least one argument.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  for (const Case& c : std::vector<Case>{
           {{"-help"}, 0, use},
           {{"--help"}, 0, use},
           {{"-h"}, 0, use},
           {{"-x"}, 2, "flag provided but not defined: -x\n" + use},
           {{"-no-such-flag", "abc"}, 2, "flag provided but not defined: -no-such-flag\n" + use},
       }) {
    RunResult r = Run(c.args, "y\n");
    EXPECT_EQ(r.code, c.code) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
  }
  EXPECT_TRUE(Has("-help"));
  EXPECT_TRUE(Has("-x"));
  EXPECT_TRUE(Has("abc"));
  // After "--" an identifier may begin with a dash.
  RunResult r = Run({"--", "-x"}, "y\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(Has("-x"));
}

TEST_F(PastepruneTest, DatabaseFailure) {
  // Run would supply the working database path, so the program is started directly. The path given
  // here goes through the database file as if it were a directory and cannot be opened.
  RunResult r = rt::testutil::RunProgram({rt::testutil::BinaryPath("pasteprune"), "abc"},
                                         {"ZU_SETTING_DOCDB_PATH=" + DB() + "/x.sqlite", "HOME=" + dir_.path()}, "y\n");
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(absl::StrContains(r.err, "Failed to create Ledgerwell client: ")) << r.err;
}

}  // namespace
