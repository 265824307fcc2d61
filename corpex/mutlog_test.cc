/*
 * Drives the disk log against temporary directories: mutations go in through Log or LogUnsynced,
 * or as bytes written straight into a file, and come back as raw file contents or as a stream of
 * events. Drain collects a pass up to its closing event and Repos reduces it to repo names, so
 * that order and completeness become one vector comparison. Where the day matters, a fake clock
 * picks it and with it the file. A logger gives a single pass, so a test that streams a directory
 * again makes a new logger on it.
 */
#include "corpex/mutlog.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/civil_time.h"
#include "corpex/corpexpb/corpex.pb.h"
#include "corpex/corpexpb/testing_protoc.h"
#include "corpex/reclog/reclog.h"
#include "gtest/gtest.h"
#include "runtime/clock.h"
#include "runtime/io.h"
#include "runtime/testing_tempdir.h"

namespace corpex {
namespace {

using rt::testutil::TempDir;

// DiskLogFileName formats the date in UTC, so the times must be built in UTC too, or the expected
// file names would depend on the machine's zone.
absl::Time UTC(int y, int mo, int d, int h, int mi, int s) {
  return absl::FromCivil(absl::CivilSecond(y, mo, d, h, mi, s), absl::UTCTimeZone());
}

// The repo name is the label Repos reads back. The sha1 only adds bytes to the payload, and
// several tests leave it empty.
corpexpb::Mutation GitMut(const std::string& repo, const std::string& sha1) {
  corpexpb::Mutation m;
  m.mutable_git()->mutable_repo()->set_zu_repo(repo);
  m.mutable_git()->mutable_commit()->set_sha1(sha1);
  return m;
}

// Every event of a pass, up to its last.
std::vector<MutationStreamEvent> Drain(MutationQueue& q) {
  std::vector<MutationStreamEvent> out;
  while (true) {
    std::optional<MutationStreamEvent> ev = q.Recv();
    if (!ev) break;
    // The source does not close its queue, so the loop has to stop at the closing event: one more
    // Recv would wait for something that does not come. The flag is taken before the event is
    // moved from.
    bool last = ev->End || !ev->Err.ok();
    out.push_back(std::move(*ev));
    if (last) break;
  }
  return out;
}

std::vector<std::string> Repos(const std::vector<MutationStreamEvent>& evs) {
  std::vector<std::string> out;
  for (const MutationStreamEvent& e : evs) {
    // The closing event carries no mutation and is passed over here; tests look at its End or Err
    // through back().
    if (e.Mutation) out.push_back(e.Mutation->git().repo().zu_repo());
  }
  return out;
}

TEST(DiskLog, DailyFilesAndExactRecords) {
  TempDir dir;
  rt::FakeClock clock(UTC(2019, 1, 31, 23, 59, 59));
  DiskMutationLogger log(dir.path(), clock);
  corpexpb::Mutation a = GitMut("a", "x"), b = GitMut("b", "y");
  ASSERT_TRUE(log.Log(a).ok());
  ASSERT_TRUE(log.Log(b).ok());
  // 23:59:59 plus one second is midnight UTC, so the third record belongs to the file of 1
  // February.
  clock.Advance(absl::Seconds(1));
  ASSERT_TRUE(log.Log(a).ok());

  std::string pa = a.SerializeAsString(), pb = b.SerializeAsString();
  std::string first = *rt::ReadFile(dir / "corpex-2019-01-31.mutlog");
  // A header holds its record's offset in the file and its payload size. The first header takes 8
  // bytes here, in the form REC@0+5=, so the second record starts at 8 + pa.size(). In the next
  // day's file the offsets start from 0 again.
  EXPECT_EQ(first, reclog::Header(0, pa.size()) + pa + reclog::Header(8 + pa.size(), pb.size()) + pb);
  EXPECT_EQ(*rt::ReadFile(dir / "corpex-2019-02-01.mutlog"), reclog::Header(0, pa.size()) + pa);
  struct stat st;
  ASSERT_EQ(::stat((dir / "corpex-2019-02-01.mutlog").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  auto q = log.GetMutations(rt::Background());
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->Cap(), 50u);
  std::vector<MutationStreamEvent> evs = Drain(*q);
  EXPECT_EQ(Repos(evs), (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_TRUE(evs.back().End);
  // One pass only.
  EXPECT_EQ(log.GetMutations(rt::Background()), nullptr);
  // Still a logger.
  EXPECT_TRUE(log.Log(b).ok());
}

// Appends without a sync each write the same bytes as synced ones, in the
// order of the calls whichever kind they are, into the file of their day;
// a torn tail is cut before the first of them as before the first Log.
TEST(DiskLog, UnsyncedAppendsWriteTheSameRecordsInCallOrder) {
  TempDir synced_dir, mixed_dir;
  rt::FakeClock c1(UTC(2019, 1, 31, 23, 59, 58)), c2(UTC(2019, 1, 31, 23, 59, 58));
  std::vector<corpexpb::Mutation> ms = {GitMut("a", "1"), GitMut("b", "2"), GitMut("c", "3"), GitMut("d", "4"),
                                        GitMut("e", "5")};
  {
    DiskMutationLogger synced(synced_dir.path(), c1);
    DiskMutationLogger mixed(mixed_dir.path(), c2);
    // A torn record left by a crash, to be cut by the first append.
    ASSERT_TRUE(rt::WriteFile(mixed_dir / "corpex-2019-01-31.mutlog", "REC@0+5=ab", 0600).ok());
    for (size_t i = 0; i < ms.size(); i++) {
      if (i == 3) {
        // 23:59:58 plus two seconds is 00:00:00, so d, e and f go to the file of 1 February. Both
        // clocks must move together for the two directories to stay comparable.
        c1.Advance(absl::Seconds(2));  // the next day's file
        c2.Advance(absl::Seconds(2));
      }
      ASSERT_TRUE(synced.Log(ms[i]).ok());
      // Records a and b stay unsynced until c goes through Log, which syncs them before it
      // appends. That leaves no open appender, so d opens one on the new day's file.
      ASSERT_TRUE((i == 2 ? mixed.Log(ms[i]) : mixed.LogUnsynced(ms[i])).ok());
    }
    ASSERT_TRUE(mixed.Sync().ok());
    ASSERT_TRUE(mixed.Sync().ok()) << "nothing left to sync";
    ASSERT_TRUE(mixed.LogUnsynced(GitMut("f", "6")).ok());
    ASSERT_TRUE(synced.Log(GitMut("f", "6")).ok());
    // The logger going away syncs the last append.
  }
  for (const char* name : {"corpex-2019-01-31.mutlog", "corpex-2019-02-01.mutlog"}) {
    // Headers carry offsets, so the bytes agree only if the ten torn bytes were cut before a was
    // written; otherwise a would not start at offset 0.
    EXPECT_EQ(*rt::ReadFile(mixed_dir / name), *rt::ReadFile(synced_dir / name)) << name;
  }
  DiskMutationLogger reader(mixed_dir.path());
  EXPECT_EQ(Repos(Drain(*reader.GetMutations(rt::Background()))),
            (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
}

TEST(DiskLog, ListsOnlyLogFilesInDateOrder) {
  TempDir dir;
  // The dates are created newest first, so that creation order cannot pass for name order.
  // notes.txt fails the prefix test and corpex-x.txt the suffix test.
  for (const char* f : {"corpex-2019-01-02.mutlog", "corpex-2019-01-01.mutlog", "notes.txt", "corpex-x.txt"}) {
    ASSERT_TRUE(rt::WriteFile(dir / f, "").ok());
  }
  // The name passes both tests, so only the directory check keeps it out. The listing does not
  // descend either, so the well-named file inside must not show up.
  std::filesystem::create_directory(dir / "corpex-x.mutlog");
  ASSERT_TRUE(rt::WriteFile(dir / "corpex-x.mutlog/corpex-2000-01-01.mutlog", "").ok());
  DiskMutationLogger log(dir.path());
  std::vector<std::string> seen;
  ASSERT_TRUE(log.ForeachFile([&](const std::string& path, const std::filesystem::directory_entry&) {
                   seen.push_back(path);
                   return absl::OkStatus();
                 }).ok());
  EXPECT_EQ(seen, (std::vector<std::string>{dir / "corpex-2019-01-01.mutlog", dir / "corpex-2019-01-02.mutlog"}));

  // Listing a directory that does not exist fails before the callback is reached.
  DiskMutationLogger missing(dir / "nope");
  EXPECT_FALSE(missing.ForeachFile([](const std::string&, const std::filesystem::directory_entry&) {
                        return absl::OkStatus();
                      }).ok());
  // An empty directory streams nothing but its end.
  TempDir empty;
  DiskMutationLogger none(empty.path());
  std::vector<MutationStreamEvent> evs = Drain(*none.GetMutations(rt::Background()));
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_TRUE(evs[0].End);
}

TEST(DiskLog, BadRecordsEndTheStreamWithTheirError) {
  struct Case {
    const char* name;
    std::string payload;
    std::string err;
  };
  // The last two payloads get through the parser, which puts a field of an unexpected wire type
  // among the unknown ones. HasMistypedField then finds number 1 there although the type knows it:
  // at the top level for 08 01, and inside field 2 for 12 02 08 01.
  std::vector<Case> cases = {
      {"not a mutation", "hello, world", "proto: cannot parse invalid wire-format data"},
      // Field 1 (a message) sent as a varint.
      {"known field of the wrong wire type", std::string("\x08\x01", 2),
       "proto: cannot parse invalid wire-format data"},
      {"wrong wire type inside a part", std::string("\x12\x02\x08\x01", 4),
       "proto: cannot parse invalid wire-format data"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string path = dir / "corpex-2020-01-01.mutlog";
    // Both records fall into one run, being fewer than kBurst. Decode stops at the second with one
    // event in hand, and the stream must deliver that event before the error.
    ASSERT_TRUE(reclog::AppendRecordToFile(path, GitMut("ok", "").SerializeAsString()).ok());
    ASSERT_TRUE(reclog::AppendRecordToFile(path, c.payload).ok());
    DiskMutationLogger log(dir.path());
    std::vector<MutationStreamEvent> evs = Drain(*log.GetMutations(rt::Background()));
    EXPECT_EQ(Repos(evs), std::vector<std::string>{"ok"}) << c.name;
    EXPECT_EQ(evs.back().Err.message(), "error in " + path + ": " + c.err) << c.name;
  }
  // An unknown field is no error.
  TempDir dir;
  // The tag c0 3e is the varint 64 + 62 * 128 = 8000, which is field 1000 with wire type 0, and
  // its value is 7. The type has no field 1000, so the slower descriptor walk runs and finds
  // nothing wrong.
  std::string newer = GitMut("ok", "").SerializeAsString() + std::string("\xc0\x3e\x07", 3);
  ASSERT_TRUE(reclog::AppendRecordToFile(dir / "corpex-2020-01-01.mutlog", newer).ok());
  DiskMutationLogger log(dir.path());
  std::vector<MutationStreamEvent> evs = Drain(*log.GetMutations(rt::Background()));
  EXPECT_EQ(Repos(evs), std::vector<std::string>{"ok"});
  EXPECT_TRUE(evs.back().End);
}

TEST(DiskLog, TornLastRecordIsCutAndAppendsContinue) {
  TempDir dir;
  rt::FakeClock clock(UTC(2020, 5, 1, 12, 0, 0));
  std::string older = dir / "corpex-2020-05-01.mutlog";
  {
    DiskMutationLogger log(dir.path(), clock);
    ASSERT_TRUE(log.Log(GitMut("one", "")).ok());
    ASSERT_TRUE(log.Log(GitMut("two", "")).ok());
  }
  // A crash in the middle of the third append.
  std::string third = GitMut("three", "").SerializeAsString();
  std::string whole = *rt::ReadFile(older);
  // The header has the right offset and the full size, and dropping three bytes shortens just the
  // payload, as a write cut short would.
  std::string rec = reclog::Header(whole.size(), third.size()) + third;
  ASSERT_TRUE(rt::WriteFile(older, whole + rec.substr(0, rec.size() - 3), 0600).ok());

  // The restarted leader's load sees the whole records; its first append
  // (a day later, into a new file) cuts the torn tail first.
  clock.Advance(absl::Hours(24));
  DiskMutationLogger log(dir.path(), clock);
  std::vector<MutationStreamEvent> evs = Drain(*log.GetMutations(rt::Background()));
  EXPECT_EQ(Repos(evs), (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(evs.back().End) << evs.back().Err;
  // The cut looks at the newest file, so it must come before the new day's file is created.
  // Afterwards the torn file would no longer be the newest, and streaming the directory would fail
  // on it.
  ASSERT_TRUE(log.Log(GitMut("four", "")).ok());
  EXPECT_EQ(*rt::ReadFile(older), whole);

  DiskMutationLogger reader(dir.path());
  evs = Drain(*reader.GetMutations(rt::Background()));
  EXPECT_EQ(Repos(evs), (std::vector<std::string>{"one", "two", "four"}));
  EXPECT_TRUE(evs.back().End);

  // Appending to the same file after the cut.
  std::string newer = dir / "corpex-2020-05-02.mutlog";
  std::string w = *rt::ReadFile(newer);
  // This time the tail breaks off inside the header, before any offset or size.
  ASSERT_TRUE(rt::WriteFile(newer, w + "REC@", 0600).ok());
  // A logger looks for a torn tail once, before its first append, so the one above, which has
  // already logged, would not cut this one.
  DiskMutationLogger again(dir.path(), clock);
  ASSERT_TRUE(again.Log(GitMut("five", "")).ok());
  DiskMutationLogger reader2(dir.path());
  evs = Drain(*reader2.GetMutations(rt::Background()));
  EXPECT_EQ(Repos(evs), (std::vector<std::string>{"one", "two", "four", "five"}));
}

TEST(DiskLog, TornRecordBeforeTheNewestFileIsAnError) {
  TempDir dir;
  std::string p1 = dir / "corpex-2020-01-01.mutlog";
  // The header promises five bytes and two follow. A torn end is accepted in the last file of the
  // listing alone, so the stream fails here and does not reach x.
  ASSERT_TRUE(rt::WriteFile(p1, "REC@0+5=ab").ok());
  ASSERT_TRUE(reclog::AppendRecordToFile(dir / "corpex-2020-01-02.mutlog", GitMut("x", "").SerializeAsString()).ok());
  DiskMutationLogger log(dir.path());
  std::vector<MutationStreamEvent> evs = Drain(*log.GetMutations(rt::Background()));
  EXPECT_EQ(evs.back().Err.message(), "error in " + p1 + ": truncated record at offset 0: unexpected EOF");
}

TEST(DiskLog, CancelledStreamReleasesTheLog) {
  TempDir dir;
  DiskMutationLogger log(dir.path());
  // Sixty records cannot fit: with one received and 50 queued, nine are left over. The streaming
  // task therefore cannot finish by itself and keeps the logger's lock.
  for (int i = 0; i < 60; i++) ASSERT_TRUE(log.Log(GitMut(absl::StrCat("r", i), "")).ok());
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  auto q = log.GetMutations(ctx);
  ASSERT_TRUE(q->Recv().has_value());
  // Without the cancel, the Log below would wait for that lock for good. The closing event may be
  // dropped once ctx has ended, so this test cannot use Drain.
  cancel();
  // The streaming task, blocked on a full queue, gives up and lets appends
  // through again.
  EXPECT_TRUE(log.Log(GitMut("after", "")).ok());
  EXPECT_LE(q->Len(), 50u);
}

// The payloads the log holds, as the schema's own compiler reads them.
TEST(DiskLog, ProtocDecodesTheLoggedPayloads) {
  TempDir dir;
  DiskMutationLogger log(dir.path());
  corpexpb::Mutation m = GitMut("zu", std::string(40, 'a'));
  m.mutable_git()->mutable_commit()->set_raw("tree x\n\nmsg\n");
  corpexpb::GitDiffTreeFile* f = m.mutable_git()->mutable_commit()->mutable_diff_tree()->add_file();
  f->set_file("a b.txt");
  f->set_added(1);
  f->set_deleted(2);
  ASSERT_TRUE(log.Log(m).ok());
  std::string payload;
  int n = 0;
  // ForeachFile holds the logger's lock while the callback runs, so the callback must not call the
  // logger; it reads the file through reclog instead.
  ASSERT_TRUE(log.ForeachFile([&](const std::string& path, const std::filesystem::directory_entry&) {
                   return reclog::ForeachFileRecord(path, [&](int64_t, std::string_view, std::string_view p) {
                     // The view points into the reader's buffer, so the bytes are copied to
                     // outlast the callback.
                     payload = std::string(p);
                     n++;
                     return absl::OkStatus();
                   });
                 }).ok());
  // The callback overwrites payload, so the count shows that it holds the one record logged and
  // not the last of several.
  ASSERT_EQ(n, 1);
  absl::StatusOr<std::string> out = corpexpb::testutil::ProtocDecodeMutation(payload);
  ASSERT_TRUE(out.ok()) << out.status();
  EXPECT_EQ(*out,
            "git {\n"
            "  repo {\n"
            "    zu_repo: \"zu\"\n"
            "  }\n"
            "  commit {\n"
            "    sha1: \"" + std::string(40, 'a') + "\"\n"
            "    raw: \"tree x\\n\\nmsg\\n\"\n"
            "    diff_tree {\n"
            "      file {\n"
            "        file: \"a b.txt\"\n"
            "        added: 1\n"
            "        deleted: 2\n"
            "      }\n"
            "    }\n"
            "  }\n"
            "}\n");
}

// The check for an empty name is in NewDiskMutationLogger and not in the constructor, so the test
// has to go through that function. EXPECT_DEATH runs it in a child process and matches the message
// on its stderr.
TEST(DiskLog, EmptyDirectoryNameStops) { EXPECT_DEATH(NewDiskMutationLogger(""), "empty directory"); }

}  // namespace
}  // namespace corpex
