// The agent's routes over real HTTP on loopback.
#include "cmd/taskling/agent.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>

#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "cmd/taskling/fsutil.h"
#include "cmd/taskling/startup.h"
#include "cmd/taskling/testing_agent.h"
#include "gtest/gtest.h"
#include "runtime/clock.h"
#include "runtime/io.h"
#include "settings/settings.h"

namespace taskling_agent {
namespace {

using testing::AgentServer;
using testing::Do;
using testing::Exists;
using testing::TarEntry;
using testing::TarGz;
using testing::TempDir;

// Every test gets a fresh temporary directory and its own agent on loopback. The work directory is
// a subdirectory that the fixture only names, so tests can look beside it for files that strayed
// out. Tests that prepare files in it first make it themselves.
class AgentTest : public ::testing::Test {
 protected:
  AgentTest() {
    Config cfg;
    cfg.work_dir = wd_.path() + "/work";
    cfg.tmp_dir = cfg.work_dir + "/tmp";
    cfg.zucache_dir = cfg.work_dir + "/zucache";
    // Stands in for the default std::exit, which would end the whole test process. The stored code
    // stays at -1 until the agent calls this.
    cfg.exit = [this](int code) { exit_code_ = code; };
    srv_ = std::make_unique<AgentServer>(cfg);
  }
  std::string work() const { return wd_.path() + "/work"; }
  std::string addr() const { return srv_->addr(); }

  TempDir wd_;
  std::atomic<int> exit_code_{-1};
  // Declared last so that it is destroyed first: its config's exit callback writes to exit_code_,
  // and its work directory lies inside wd_.
  std::unique_ptr<AgentServer> srv_;
};

TEST_F(AgentTest, SimpleRoutes) {
  auto r = Do(addr(), "GET", "/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "taskling running on linux-amd64\n");
  r = Do(addr(), "GET", "/nope");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
  r = Do(addr(), "GET", "/status");
  // Spells out kProtocolVersion, so a change of that constant needs a change here too.
  EXPECT_EQ(r.body, "{\"Version\":25}");
  EXPECT_NE(r.head.find("Content-Type: application/json; charset=utf-8"), std::string::npos);
  r = Do(addr(), "GET", "/workdir");
  EXPECT_EQ(r.body, work());
  // Asks for more than the cap: 2000000 is cut to 1 << 20 = 1048576 bytes. A negative or
  // unreadable n gives an empty body rather than an error.
  r = Do(addr(), "GET", "/debug/x?n=2000000");
  EXPECT_EQ(r.body.size(), 1u << 20);
  EXPECT_EQ(r.body.find_first_not_of('X'), std::string::npos);
  EXPECT_EQ(Do(addr(), "GET", "/debug/x?n=-5").body, "");
  EXPECT_EQ(Do(addr(), "GET", "/debug/x?n=abc").body, "");
  r = Do(addr(), "GET", "/debug/zuroutines");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("thread "), std::string::npos);
}

// Each row names a route with a method it refuses. The refusal is a 400 with a plain-text line
// that names the accepted methods, and the two header checks pin the form of that error answer.
TEST_F(AgentTest, MethodRefusals) {
  struct Case {
    std::string method, path, text;
  } cases[] = {
      {"POST", "/tgz", "requires GET method\n"},       {"POST", "/workdir", "requires GET method\n"},
      {"POST", "/status", "requires GET method\n"},    {"POST", "/ls", "requires GET method\n"},
      {"GET", "/halt", "requires POST method\n"},      {"GET", "/removeall", "requires POST method\n"},
      {"GET", "/exec", "requires POST method\n"},      {"GET", "/writetgz", "requires PUT or POST method\n"},
  };
  for (const auto& c : cases) {
    auto r = Do(addr(), c.method, c.path);
    EXPECT_EQ(r.status, 400) << c.path;
    EXPECT_EQ(r.body, c.text) << c.path;
    EXPECT_NE(r.head.find("Content-Type: text/plain; charset=utf-8"), std::string::npos);
    EXPECT_NE(r.head.find("X-Content-Type-Options: nosniff"), std::string::npos);
  }
  EXPECT_EQ(Do(addr(), "POST", "/write?path=a&mode=420").status, 400);
  // The dir check comes before the method check.
  EXPECT_EQ(Do(addr(), "GET", "/writetgz?dir=../x").body, "bogus dir\n");
  // Still the fixture's initial value: the refused GET of "/halt" has not reached the exit
  // callback.
  EXPECT_EQ(exit_code_, -1);
}

// The mode parameter is a decimal number, so 493 is 0755, 384 is 0600 and 420 is 0644. The test
// covers a new file, an overwritten one, and parameters that must be refused before anything is
// written.
TEST_F(AgentTest, WriteFile) {
  ::umask(077);  // the exact mode wins over the creation mask
  // The mask is process-wide and the agent runs in this process, so a plain create would give 0755
  // & ~077 = 0700. The 0755 expected below therefore needs the mode to be set explicitly. The
  // parent "bin" does not exist yet and is made on the way.
  auto r = Do(addr(), "PUT", "/write?path=bin/tool&mode=493", "#!/bin/sh\necho hi\n", "Content-Type: application/octet-stream\r\n");
  ::umask(022);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "OK");
  struct stat st;
  ASSERT_EQ(stat((work() + "/bin/tool").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(*rt::ReadFile(work() + "/bin/tool"), "#!/bin/sh\necho hi\n");
  // An existing file gets the new mode and content.
  r = Do(addr(), "PUT", "/write?path=bin/tool&mode=384", "x", "Content-Type: application/octet-stream\r\n");
  ASSERT_EQ(stat((work() + "/bin/tool").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(*rt::ReadFile(work() + "/bin/tool"), "x");

  // Modes out of range sit beside ones in the wrong notation. 2147484141 is 2^31 + 493, a valid
  // 0755 with the top bit of a 32-bit word added, and 0x1ff is refused because only decimal is
  // read. The "%00" row decodes to a NUL inside the name.
  struct Case {
    std::string query, text;
  } bad[] = {
      {"path=../x&mode=420", "bad path\n"},
      {"path=/x&mode=420", "bad path\n"},
      {"mode=420", "bad path\n"},
      {"path=x&mode=2147484141", "bad mode\n"},
      {"path=x&mode=4294967716", "bad mode\n"},  // 2^32 + 0644: never truncated to 0644
      {"path=x&mode=-1", "bad mode\n"},
      {"path=.&mode=420", "bad path\n"},  // the work directory itself
      {"path=x&mode=0x1ff", "bad mode\n"},
      {"path=x", "bad mode\n"},
      {"path=x%00y&mode=420", "bad path\n"},  // never cut to "x"
  };
  for (const auto& c : bad) {
    r = Do(addr(), "PUT", "/write?" + c.query, "data", "Content-Type: application/octet-stream\r\n");
    EXPECT_EQ(r.status, 400) << c.query;
    EXPECT_EQ(r.body, c.text) << c.query;
  }
  EXPECT_FALSE(Exists(work() + "/x"));
  EXPECT_FALSE(Exists(work() + "/a"));
  // Only "work" may be here. Any other entry would be a file written through "../x" or a temporary
  // file placed outside the work directory.
  for (const auto& e : std::filesystem::directory_iterator(wd_.path())) {
    EXPECT_EQ(e.path().filename(), "work") << "staged beside the work directory";
  }
}

TEST_F(AgentTest, WriteInterruptedLeavesNoFile) {
  // The client promises 1000 bytes, sends 10 and goes away.
  std::string req =
      "PUT /write?path=big&mode=420 HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n0123456789";
  {
    // A raw connection, because the request must break its own promise: Content-Length says 1000
    // and only 10 bytes follow.
    auto c = rt::net::Dial(rt::Background(), "tcp", addr());
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE((*c)->Write(req).ok());
    // The body ends early; the agent closes the connection once its handler
    // has given up on it.
    ASSERT_TRUE((*c)->CloseWrite().ok());
    (*c)->SetReadDeadline(absl::Now() + absl::Seconds(20)).IgnoreError();
    char buf[4096];
    // Reading to the end of the connection is what orders this test: the directory is inspected
    // only after the handler has finished cleaning up. The 20-second deadline keeps a stuck agent
    // from hanging the test.
    for (;;) {
      auto n = (*c)->Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
    }
    (*c)->Close().IgnoreError();
  }
  EXPECT_FALSE(Exists(work() + "/big"));
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(work())) left.push_back(e.path().filename());
  // "tmp" and "zucache" are the directories named in the fixture's Config and may exist. Any other
  // name would be a partly written upload left behind, even if it is not called "big".
  for (const auto& n : left) EXPECT_TRUE(n == "tmp" || n == "zucache") << "left behind: " << n;
}

// Every name in the work directory, recursively ("d/", "d/f").
std::vector<std::string> Tree(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    std::string rel = std::filesystem::relative(e.path(), root).string();
    // is_directory() follows symbolic links, so the extra test keeps a link to a directory from
    // being shown with a slash. The iterator does not descend into such links by default, so their
    // targets' contents stay out of the list.
    out.push_back(e.is_directory() && !e.is_symlink() ? rel + "/" : rel);
  }
  // Directory iteration has no fixed order; sorting lets callers compare against a literal list.
  std::sort(out.begin(), out.end());
  return out;
}

// A body whose trailer the server cannot hold fails the upload with 431; the
// temporary file goes, and so does nothing else.
TEST_F(AgentTest, WriteWithABadTrailerLeavesNoFile) {
  ASSERT_TRUE(MkdirAll(work(), 0755).ok());
  // Chunked, because only a chunked body can carry a trailer. The path has a parent directory so
  // that the test can tell a removed file from a removed directory.
  const std::string head = "PUT /write?path=d/f&mode=420 HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  // In the first row the data is complete: a 4-byte chunk, the closing 0 chunk, then a 70000-byte
  // trailer field, so the failure comes only after every content byte has arrived. In the second,
  // "zz" stands where a hexadecimal chunk size belongs.
  struct Case {
    std::string name, rest;
    int status;
  } cases[] = {
      {"oversized trailer", "4\r\ndata\r\n0\r\nX-T: " + std::string(70000, 'x') + "\r\n\r\n", 431},
      {"malformed chunk", "4\r\ndata\r\nzz\r\n", 400},
  };
  for (const auto& c : cases) {
    auto r = testing::ParseResponse(testing::RawExchange(addr(), head + c.rest));
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    // The parent "d" made for the upload stays; neither "d/f" nor a temporary name may remain in
    // it.
    EXPECT_EQ(Tree(work()), (std::vector<std::string>{"d/"})) << c.name;
  }
  EXPECT_EQ(Do(addr(), "GET", "/").status, 200);
}

// Paths far past the system's limits, in each place a client names one, are
// refused before anything is made; the agent keeps serving.
TEST_F(AgentTest, DeepPathsAreRefused) {
  // 50000 times "a/" plus "f" makes 100001 characters, far over Linux's 4096-byte path limit,
  // though each component is short. The 300-character name tests the other limit, 255 bytes for
  // one component.
  std::string deep;
  for (int i = 0; i < 50000; i++) deep += "a/";
  deep += "f";
  const std::string long_name(300, 'n');
  const std::string q = rt::http::QueryEscape(deep);
  struct Case {
    std::string name, method, target, body;
    int status;
  } cases[] = {
      {"write path", "PUT", "/write?mode=420&path=" + q, "x", 400},
      {"write long component", "PUT", "/write?mode=420&path=" + long_name, "x", 400},
      {"writetgz dir", "PUT", "/writetgz?dir=" + q, TarGz({{.name = "f", .content = "x"}}), 400},
      {"tar entry", "PUT", "/writetgz", TarGz({{.name = deep, .content = "x"}}), 400},
      {"tar directory entry", "PUT", "/writetgz", TarGz({{.name = deep + "/", .type = AE_IFDIR}}), 400},
      {"ls dir", "GET", "/ls?dir=" + q, "", 400},
      {"tgz dir", "GET", "/tgz?dir=" + q, "", 400},
      {"removeall path", "POST", "/removeall?path=" + q, "", 400},
  };
  for (const auto& c : cases) {
    auto r = Do(addr(), c.method, c.target, c.body, "Content-Type: application/octet-stream\r\n");
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body.substr(0, 200);
    // "a" is the first component of the deep path, so its absence shows that the refusal came
    // before directories were created one by one.
    EXPECT_FALSE(Exists(work() + "/a")) << c.name;
  }
  EXPECT_EQ(Do(addr(), "GET", "/").status, 200);
}

// A NUL in a path parameter is refused by every route, never cut short.
TEST_F(AgentTest, NulInPathsIsRefused) {
  std::filesystem::create_directories(work());
  // A path cut at the NUL would name this file: the write would replace its content and the
  // removal would delete it. The check after the loop reads it back.
  ASSERT_TRUE(rt::WriteFile(work() + "/x", "keep").ok());
  struct Case {
    std::string name, method, target, body;
  } cases[] = {
      {"write", "PUT", "/write?mode=420&path=x%00y", "x"},
      {"writetgz dir", "PUT", "/writetgz?dir=x%00y", TarGz({{.name = "f", .content = "x"}})},
      {"ls dir", "GET", "/ls?dir=x%00y", ""},
      {"tgz dir", "GET", "/tgz?dir=x%00y", ""},
      {"removeall path", "POST", "/removeall?path=x%00y", ""},
      {"exec cmd", "POST", "/exec?cmd=x%00y", ""},
      {"exec dir", "POST", "/exec?cmd=x&dir=x%00y", ""},
  };
  for (const auto& c : cases) {
    auto r = Do(addr(), c.method, c.target, c.body, "Content-Type: application/octet-stream\r\n");
    EXPECT_EQ(r.status, 400) << c.name << ": " << r.body.substr(0, 200);
  }
  EXPECT_EQ(*rt::ReadFile(work() + "/x"), "keep");
  EXPECT_FALSE(Exists(work() + "/f"));
}

// A symbolic link a build step left in the work directory never takes a
// file route outside it; links that stay inside still work.
TEST_F(AgentTest, LinksLeadingOutsideAreNotFollowed) {
  const std::string outside = wd_.path() + "/outside";
  ASSERT_TRUE(MkdirAll(outside + "/sub", 0755).ok());
  ASSERT_TRUE(rt::WriteFile(outside + "/sub/secret", "s").ok());
  ASSERT_TRUE(rt::WriteFile(outside + "/victim", "v").ok());
  ASSERT_TRUE(MkdirAll(work() + "/real", 0755).ok());
  // Two links lead out, one with an absolute target and one that climbs with "..", since a check
  // on the target's text could catch one form and miss the other. The third link stays inside and
  // must keep working.
  ASSERT_EQ(symlink(outside.c_str(), (work() + "/escape").c_str()), 0);
  ASSERT_EQ(symlink("../outside", (work() + "/rel-escape").c_str()), 0);
  ASSERT_EQ(symlink("real", (work() + "/inside").c_str()), 0);
  const std::string oct = "Content-Type: application/octet-stream\r\n";
  std::string tgz = TarGz({{.name = "f", .content = "planted"}});
  for (const std::string link : {"escape", "rel-escape"}) {
    SCOPED_TRACE(link);
    struct Case {
      std::string name, method, target, body;
    } cases[] = {
        {"write", "PUT", "/write?mode=420&path=" + link + "/planted", "x"},
        {"write below", "PUT", "/write?mode=420&path=" + link + "/sub/planted", "x"},
        {"writetgz dir", "PUT", "/writetgz?dir=" + link + "/sub", tgz},
        {"tar entry", "PUT", "/writetgz", TarGz({{.name = link + "/sub/f", .content = "planted"}})},
        {"ls", "GET", "/ls?recursive=1&dir=" + link + "/sub", ""},
        {"tgz", "GET", "/tgz?dir=" + link + "/sub", ""},
        {"removeall", "POST", "/removeall?path=" + link + "/victim", ""},
        {"removeall below", "POST", "/removeall?path=" + link + "/sub", ""},
    };
    for (const auto& c : cases) {
      auto r = Do(addr(), c.method, c.target, c.body, oct);
      // The rows fix no exact status, because routes fail in different ways; it matters only that
      // none succeeds. "secret" is the name of a file behind the link, so a listing that followed
      // the link would show it. The outside tree is compared after each request, which ties a
      // stray change to the row that caused it.
      EXPECT_NE(r.status, 200) << c.name << ": " << r.body;
      EXPECT_EQ(r.body.find("secret"), std::string::npos) << c.name;
      EXPECT_EQ(Tree(outside), (std::vector<std::string>{"sub/", "sub/secret", "victim"})) << c.name;
    }
  }
  // The link itself is an entry of the work directory: listed, removable.
  EXPECT_NE(Do(addr(), "GET", "/ls").body.find("Lrwxrwxrwx\tescape\n"), std::string::npos);
  // Here the link is the last component, so the removal takes the link itself and leaves its
  // target alone. In the rows above the link was an intermediate component and the request was
  // refused.
  EXPECT_EQ(Do(addr(), "POST", "/removeall?path=escape").status, 200);
  EXPECT_FALSE(Exists(work() + "/escape"));
  EXPECT_TRUE(Exists(outside + "/victim"));

  // The write goes through the link, so the file must appear under "real", where it is read back
  // below.
  EXPECT_EQ(Do(addr(), "PUT", "/write?mode=420&path=inside/w", "in", oct).body, "OK");
  EXPECT_EQ(Do(addr(), "PUT", "/writetgz?dir=inside/t", tgz, oct).body, "OK");
  EXPECT_EQ(*rt::ReadFile(work() + "/real/w"), "in");
  EXPECT_EQ(*rt::ReadFile(work() + "/real/t/f"), "planted");
  EXPECT_NE(Do(addr(), "GET", "/ls?dir=inside/t").body.find("\tf\t"), std::string::npos);
}

// An entry that replaces a symbolic link replaces the link: it gets its own
// mode, and the link's target keeps its mode and content.
TEST_F(AgentTest, EntryReplacingALinkTakesItsOwnMode) {
  ASSERT_TRUE(MkdirAll(work(), 0755).ok());
  ASSERT_TRUE(rt::WriteFile(work() + "/target", "t", 0700).ok());
  // Sets the mode again because the one given at creation is reduced by the process's mask. 0700
  // differs from the entry's 0644, so a mode change that followed the link would show on the
  // target.
  ASSERT_EQ(chmod((work() + "/target").c_str(), 0700), 0);
  ASSERT_EQ(symlink("target", (work() + "/link").c_str()), 0);
  auto r = Do(addr(), "PUT", "/writetgz", TarGz({{.name = "link", .perm = 0644, .content = "new"}}),
              "Content-Type: application/octet-stream\r\n");
  ASSERT_EQ(r.body, "OK");
  struct stat st;
  // lstat, because stat would follow a link still in place and report a regular file either way.
  ASSERT_EQ(lstat((work() + "/link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // Archive entries are subject to the creation mask, unlike "/write", which sets the exact mode:
  // with a mask of 022 the 0644 stays, with 077 it would become 0600.
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~ProcessUmask());
  ASSERT_EQ(stat((work() + "/target").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(*rt::ReadFile(work() + "/target"), "t");
  EXPECT_EQ(*rt::ReadFile(work() + "/link"), "new");
}

TEST_F(AgentTest, UnpackListAndFetchBack) {
  // Sends one archive through unpacking, listing and fetching back. The entries are chosen for
  // their edge cases: a directory with mode 0700 that must come out as 0755, a file whose parent
  // "src/pkg" has no entry of its own, a link that must be skipped, and a modification time in the
  // future.
  std::string tgz = TarGz({
      {.name = "src/", .type = AE_IFDIR, .perm = 0700},
      {.name = "src/make.bash", .perm = 0755, .content = "#!/bin/sh\necho made\n"},
      {.name = "src/pkg/a.zu", .content = "package a\n"},
      {.name = "link", .type = AE_IFLNK, .link = "/etc/passwd"},
      {.name = "future", .content = "f", .mtime = 4102444800},  // 2100
  });
  // One second early because st_mtime holds whole seconds: a file written at 10.9 reads as 10,
  // which would otherwise seem to precede the request.
  absl::Time before = absl::Now() - absl::Seconds(1);
  auto r = Do(addr(), "PUT", "/writetgz?dir=d", tgz, "Content-Type: application/octet-stream\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "OK");
  EXPECT_FALSE(Exists(work() + "/d/link"));  // links are skipped
  struct stat st;
  ASSERT_EQ(stat((work() + "/d/src").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);  // directories get 0755
  ASSERT_EQ(stat((work() + "/d/src/make.bash").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // make.bash sets no mtime, so this is the TarEntry default. It is the same instant as the
  // 2020-09-13T12:26:40Z expected in the listing below.
  EXPECT_EQ(st.st_mtime, 1600000000);
  ASSERT_EQ(stat((work() + "/d/future").c_str(), &st), 0);
  // The entry's date in 2100 is not kept; the file's time must fall between the start of the
  // request and now.
  EXPECT_GE(absl::FromTimeT(st.st_mtime), before);
  EXPECT_LE(absl::FromTimeT(st.st_mtime), absl::Now());

  r = Do(addr(), "GET", "/ls?dir=d&recursive=1&digest=1");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.complete);
  std::vector<std::string> lines = absl::StrSplit(r.body, '\n', absl::SkipEmpty());
  // The listing is in name order: future, src/, src/make.bash, src/pkg/, src/pkg/a.zu. The indexes
  // used below depend on that order, and the skipped link has no line.
  ASSERT_EQ(lines.size(), 5u) << r.body;
  EXPECT_EQ(lines[1], "drwxr-xr-x\tsrc/");
  std::vector<std::string> f = absl::StrSplit(lines[2], '\t');
  // A file's line has five tab-separated fields: mode, name, size, time and digest. A directory's
  // line has only the first two. The size of 20 is two script lines of 10 bytes each, and of the
  // digest only the length is checked.
  ASSERT_EQ(f.size(), 5u);
  EXPECT_EQ(f[0], "-rwxr-xr-x");
  EXPECT_EQ(f[1], "src/make.bash");
  EXPECT_EQ(f[2], "20");
  EXPECT_EQ(f[3], "2020-09-13T12:26:40Z");
  EXPECT_EQ(f[4].size(), 40u);
  EXPECT_EQ(lines[3], "drwxr-xr-x\tsrc/pkg/");

  // Not recursive: directories listed but not entered; skip hides a directory.
  r = Do(addr(), "GET", "/ls?dir=d");
  EXPECT_EQ(r.body.find("src/make.bash"), std::string::npos);
  EXPECT_NE(r.body.find("drwxr-xr-x\tsrc/\n"), std::string::npos);
  r = Do(addr(), "GET", "/ls?dir=d&recursive=1&skip=src");
  // Skipping a directory hides its own line and everything below it, even in a recursive listing.
  EXPECT_EQ(r.body.find("src"), std::string::npos);
  EXPECT_NE(r.body.find("\tfuture\t1\t"), std::string::npos);

  // Back as a tar.gz, both compressors; the archives unpack into the same tree.
  for (const auto& [q, copy] : std::vector<std::pair<std::string, std::string>>{{"", "copy1"}, {"&pargzip=0", "copy2"}}) {
    r = Do(addr(), "GET", "/tgz?dir=d" + q);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.complete);
    // The fetched bytes are posted back unchanged, so the agent's own reader judges what its
    // writer made, once for each compressor.
    auto r2 = Do(addr(), "PUT", "/writetgz?dir=" + copy, r.body, "Content-Type: application/octet-stream\r\n");
    EXPECT_EQ(r2.body, "OK");
  }
  for (const std::string c : {"copy1", "copy2"}) {
    EXPECT_EQ(*rt::ReadFile(work() + "/" + c + "/src/make.bash"), "#!/bin/sh\necho made\n");
    EXPECT_EQ(*rt::ReadFile(work() + "/" + c + "/src/pkg/a.zu"), "package a\n");
  }
}

TEST_F(AgentTest, UnpackRefusals) {
  // Each archive is unpacked into "u". The error text quotes the name, so the single backslash in
  // "a\b" comes back doubled. In the last row a good entry precedes the bad one, which shows that
  // entries are handled one by one and earlier ones are not undone.
  struct Case {
    std::vector<TarEntry> entries;
    int status;
    std::string text;
  } cases[] = {
      {{{.name = "../x", .content = "bad"}}, 400, "tar file contained invalid name \"../x\"\n"},
      {{{.name = "/abs", .content = "bad"}}, 400, "tar file contained invalid name \"/abs\"\n"},
      {{{.name = "..", .content = "bad"}}, 400, "tar file contained invalid name \"..\"\n"},
      {{{.name = "a\\b", .content = "bad"}}, 400, "tar file contained invalid name \"a\\\\b\"\n"},
      {{{.name = "ok1", .content = "1"}, {.name = "pipe", .type = AE_IFIFO, .perm = 0644}},
       400, "tar file entry pipe contained unsupported file type prw-r--r--\n"},
  };
  for (const auto& c : cases) {
    auto r = Do(addr(), "PUT", "/writetgz?dir=u", TarGz(c.entries), "Content-Type: application/octet-stream\r\n");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.text);
  }
  EXPECT_FALSE(Exists(wd_.path() + "/x"));
  EXPECT_FALSE(Exists("/abs"));
  EXPECT_TRUE(Exists(work() + "/u/ok1"));  // entries before the failure stay

  auto r = Do(addr(), "PUT", "/writetgz", "not gzip at all", "Content-Type: application/octet-stream\r\n");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "requires gzip-compressed body: gzip: invalid header\n");
  std::string tgz = TarGz({{.name = "big", .content = std::string(100000, 'z')}});
  // Half of the compressed archive: the header is valid, but the stream stops inside the entry.
  // The exact status is left open; what counts is that no file appears under the entry's name.
  r = Do(addr(), "PUT", "/writetgz", tgz.substr(0, tgz.size() / 2), "Content-Type: application/octet-stream\r\n");
  EXPECT_NE(r.status, 200);
  EXPECT_FALSE(Exists(work() + "/big"));  // a truncated entry never shows under its name
  std::string corrupt = tgz;
  // Starts at byte 20 to leave the 10-byte gzip header intact, so the body is accepted as gzip and
  // the failure comes later, while the archive is read. That is why the text is "tar error: " and
  // not the one about a gzip-compressed body.
  for (size_t i = 20; i < corrupt.size() - 10; i += 7) corrupt[i] ^= 0x5a;
  r = Do(addr(), "PUT", "/writetgz?dir=c", corrupt, "Content-Type: application/octet-stream\r\n");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.body.rfind("tar error: ", 0), 0u) << r.body;
  // With POST the archive is fetched from a "url" form field, so an empty form is refused; with
  // PUT the body is the archive itself.
  r = Do(addr(), "POST", "/writetgz", "");
  EXPECT_EQ(r.body, "missing url POST param\n");
  r = Do(addr(), "GET", "/tgz?dir=../up");
  EXPECT_EQ(r.body, "bogus dir\n");
  r = Do(addr(), "GET", "/ls?dir=/etc");
  EXPECT_EQ(r.body, "bogus dir\n");
  // A missing directory fails differently by route: the listing can still answer 500, while "/tgz"
  // closes the connection, which Do reports as status 0.
  r = Do(addr(), "GET", "/ls?dir=missing");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body.rfind("Walk error: ", 0), 0u) << r.body;
  r = Do(addr(), "GET", "/tgz?dir=missing");
  EXPECT_EQ(r.status, 0);  // connection closed with no answer
}

// A walk that fails after part of the archive went out cuts the answer: the
// client sees a chunked body without its end, never a short archive.
TEST_F(AgentTest, BrokenTGZIsCut) {
  ASSERT_TRUE(MkdirAll(work() + "/t", 0755).ok());
  // 3 MiB of data that does not compress. Zeros would shrink to almost nothing, and the walk could
  // fail before any output had been sent.
  std::string noise(3 << 20, '\0');
  uint32_t x = 1;
  // A linear congruential generator in wrapping 32-bit arithmetic. The top byte is taken because
  // the low bits of such a generator repeat after a short period. From x = 1 the first state is
  // 1015568748, whose top byte is 60.
  for (char& c : noise) c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
  ASSERT_TRUE(rt::WriteFile(work() + "/t/a", noise).ok());
  // A socket: tar cannot hold it, so the walk fails on it.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The name sorts after "a", so a walk in name order archives the noise before it meets the
  // socket.
  std::string sock = work() + "/t/zz.sock";
  // sun_path is a small fixed array. The strict comparison leaves room for the terminating NUL,
  // which the copy below includes.
  ASSERT_LT(sock.size(), sizeof sa.sun_path);
  memcpy(sa.sun_path, sock.c_str(), sock.size() + 1);
  // Binding is what creates the socket's entry in the directory; nothing ever connects to it.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  for (const std::string q : {"", "&pargzip=0"}) {
    SCOPED_TRACE(q);
    auto r = Do(addr(), "GET", "/tgz?dir=t" + q);
    EXPECT_FALSE(r.complete);
    // The single-stream compressor has sent a good part by then. How much
    // the parallel one has sent depends on how far its blocks got, which
    // is the machine's timing: anything from nothing at all (no answer) up.
    if (!q.empty() || r.status != 0) {
      EXPECT_EQ(r.status, 200);
    }
    if (!q.empty()) {
      EXPECT_GT(r.body.size(), 1u << 20);
    }
  }
  close(fd);
}

TEST_F(AgentTest, WriteTGZFromURL) {
  // The archive comes from another HTTP server (this agent's own /tgz).
  ASSERT_TRUE(MkdirAll(work() + "/src", 0755).ok());
  ASSERT_TRUE(rt::WriteFile(work() + "/src/f", "fetched").ok());
  // Escaped because the URL becomes a form value and has a query of its own. The agent must serve
  // this inner request while the outer one is still running.
  std::string url = rt::http::QueryEscape(srv_->url("/tgz?dir=src"));
  auto r = Do(addr(), "POST", "/writetgz?dir=dst", "url=" + url);
  EXPECT_EQ(r.body, "OK");
  EXPECT_EQ(*rt::ReadFile(work() + "/dst/f"), "fetched");
  // The other server's 404 is not passed on as the status: the agent answers 500 and puts the URL
  // and the 404 in the text.
  r = Do(addr(), "POST", "/writetgz?dir=dst", "url=" + rt::http::QueryEscape(srv_->url("/nothing")));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "writetgz: fetching provided URL \"" + srv_->url("/nothing") + "\": 404 Not Found\n");
  ASSERT_TRUE(MkdirAll(work() + "/zu1.4", 0755).ok());
  // Nothing is unpacked when this answer is given. An existing directory alone is not the reason,
  // since "dst" existed for the request before and the agent still went on to fetch.
  r = Do(addr(), "POST", "/writetgz?dir=zu1.4", "url=" + url);
  EXPECT_EQ(r.body, "SKIP");

  // A fetched server whose answer holds a field the client cannot keep.
  auto l = rt::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  std::shared_ptr<rt::net::Listener> lis = *std::move(l);
  rt::TaskGroup tasks;
  // A minimal server that takes two connections one after the other and answers them in array
  // order. The first answer has the oversized field in its head, the second in the trailer after
  // an empty chunked body.
  EXPECT_TRUE(tasks.Spawn([lis] {
    const std::string big(70000, 'x');
    const std::string answers[] = {
        "HTTP/1.1 200 OK\r\nX-Big: " + big + "\r\nContent-Length: 0\r\n\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-Big: " + big + "\r\n\r\n",
    };
    for (const std::string& a : answers) {
      auto c = lis->Accept();
      // Closing the listener makes Accept fail, which ends the task even if fewer than two
      // connections came.
      if (!c.ok()) return;
      char buf[4096];
      (*c)->Read(buf, sizeof buf).IgnoreError();
      (*c)->Write(a).IgnoreError();
      (*c)->Close().IgnoreError();
    }
  }).ok());
  // The task accepts in turn, so request i meets answer i. Both must be reported as an exceeded
  // header limit, whichever part of the answer held the field.
  for (int i = 0; i < 2; i++) {
    r = Do(addr(), "POST", "/writetgz?dir=hostile", "url=" + rt::http::QueryEscape("http://" + lis->Addr() + "/x"));
    // The head: the fetch fails (500); the trailer: the archive read fails.
    if (i == 0) { EXPECT_EQ(r.status, 500); }
    EXPECT_NE(r.status, 200);
    EXPECT_NE(r.body.find("header limit exceeded"), std::string::npos) << r.body;
  }
  // Closed before the wait, so that a task still blocked in Accept returns and Wait can finish.
  lis->Close().IgnoreError();
  tasks.Wait();
}

TEST_F(AgentTest, RemoveAll) {
  ASSERT_TRUE(MkdirAll(work() + "/a/b", 0755).ok());
  ASSERT_TRUE(rt::WriteFile(work() + "/b", "x").ok());
  // "a" is valid and comes first, yet it must survive: all paths are checked before any is
  // removed.
  auto r = Do(addr(), "POST", "/removeall", "path=a&path=../b");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "bad 'path' parameter: \"../b\"\n");
  EXPECT_TRUE(Exists(work() + "/a"));
  EXPECT_EQ(Do(addr(), "POST", "/removeall", "").body, "requires 'path' parameter\n");
  // A path that does not exist counts as removed, so repeating a request is no error.
  r = Do(addr(), "POST", "/removeall", "path=a&path=b&path=never-there");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_FALSE(Exists(work() + "/a"));
  EXPECT_FALSE(Exists(work() + "/b"));
  // Unlike "/write", this route accepts "." and removes the work directory itself.
  r = Do(addr(), "POST", "/removeall?path=.", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(Exists(work()));
  EXPECT_EQ(Do(addr(), "GET", "/ls").status, 200);  // the next request makes it again
  EXPECT_TRUE(Exists(work()));
}

// Runs the halt three ways with scripts in place of the system commands and a fake clock in place
// of real delays, so nothing is halted and the one-second delay can be measured exactly.
TEST(HaltTest, HaltRebootOrJustEnd) {
  struct Case {
    bool halt, reboot;
    std::string want_call;  // which stand-in ran, with its arguments
  } cases[] = {
      {true, false, "halt -n -f -p\n"},
      {true, true, "reboot \n"},  // -reboot wins over -halt
      {false, false, ""},
  };
  for (const auto& c : cases) {
    TempDir d;
    for (const std::string name : {"halt", "reboot"}) {
      // The script appends its name and its arguments to "called". With no arguments the format
      // still prints the space, hence the expected "reboot \n".
      ASSERT_TRUE(rt::WriteFile(d / name, "#!/bin/sh\nprintf '%s %s\\n' " + name + " \"$*\" >> " + d.path() + "/called\n",
                                0755)
                      .ok());
    }
    // Lives for the whole round, because the command is run only after the request has been
    // answered.
    settings::ScopedOverride commands({{"taskling.halt_command", d / "halt"}, {"taskling.reboot_command", d / "reboot"}});
    // The halt's tasks may outlive this test (its 5-second fallback waits on
    // a clock never moved that far): they hold their own counter and clock.
    auto exit_code_p = std::make_shared<std::atomic<int>>(-1);
    std::atomic<int>& exit_code = *exit_code_p;
    rt::Event exited;
    // Not deleted here: a halt task may still be waiting on it after the round, and Config
    // requires the clock to outlive the halt.
    auto* clock = new rt::FakeClock;
    Config cfg;
    cfg.work_dir = d.path();
    cfg.halt_entire_os = c.halt;
    cfg.reboot_on_halt = c.reboot;
    // Captures copies, not references to this round's locals, because a late fallback may call it
    // after they are gone.
    cfg.exit = [exit_code_p, exited](int code) {
      *exit_code_p = code;
      exited.Fire();
    };
    cfg.clock = clock;
    {
      AgentServer srv(cfg);
      auto r = Do(srv.addr(), "POST", "/halt");
      EXPECT_EQ(r.status, 200);
      // The halt follows a second later.
      ASSERT_TRUE(clock->WaitForPendingWithin(1, absl::Seconds(1)));
      // Together with the check before it, this pins the delay: a timer is due within one second
      // but none within a nanosecond less.
      EXPECT_FALSE(clock->WaitForPendingWithin(1, absl::Seconds(1) - absl::Nanoseconds(1), absl::ZeroDuration()));
      EXPECT_EQ(exit_code, -1);
      clock->Advance(absl::Seconds(1));
      EXPECT_TRUE(exited.WaitFor(absl::Seconds(10)));
      EXPECT_EQ(exit_code, 0);
    }
    // Read only after exit was called, so the command must have written its line by then. With
    // neither option set no file exists, and value_or turns that into the expected empty string.
    EXPECT_EQ(rt::ReadFile(d / "called").value_or(""), c.want_call);
  }
}

// Connections that never complete a request head are closed after the
// header-read deadline, so that they cannot hold every place; a request in
// progress has no time limit.
TEST(ServerOptionsTest, SilentConnectionsAreClosedAndRequestsInProgressAreNot) {
  EXPECT_GT(AgentServerOptions().max_connections, 4096);
  // The setting is read while AgentServerOptions() runs, so the override can end with the lambda
  // and the returned options keep the 300 ms.
  rt::http::ServerOptions opts = [] {
    settings::ScopedOverride timeout("taskling.read_header_timeout", "300ms");
    return AgentServerOptions();
  }();
  EXPECT_EQ(opts.read_header_timeout, absl::Milliseconds(300));
  EXPECT_EQ(opts.read_timeout, absl::ZeroDuration());
  EXPECT_EQ(opts.write_timeout, absl::ZeroDuration());
  // Lowered to the number of silent connections opened below, so that they take every place.
  opts.max_connections = 8;
  TempDir wd;
  Config cfg;
  cfg.work_dir = wd.path();
  AgentServer srv(cfg, opts);
  std::vector<rt::net::ConnPtr> silent;
  for (int i = 0; i < 8; i++) {
    auto c = rt::net::Dial(rt::Background(), "tcp", srv.addr());
    ASSERT_TRUE(c.ok());
    // Even connections send nothing; odd ones send a request line and a header but not the blank
    // line that ends the head. The deadline must cover both.
    if (i % 2) {
      ASSERT_TRUE((*c)->Write("GET / HTTP/1.1\r\nHost: t\r\n").ok());  // a head never finished
    }
    silent.push_back(*c);
  }
  // A full server still answers once the silent ones are gone.
  EXPECT_EQ(Do(srv.addr(), "GET", "/").status, 200);
  for (auto& c : silent) {
    c->SetReadDeadline(absl::Now() + absl::Seconds(20)).IgnoreError();
    char b;
    auto n = c->Read(&b, 1);
    // A read of 0 bytes without an error is an orderly close by the agent. A deadline that ran out
    // would be an error, and an error answer would bring bytes.
    EXPECT_TRUE(n.ok() && *n == 0);
  }
  // A command that runs past the deadline still answers in full.
  auto r = Do(srv.addr(), "POST", "/exec", "mode=sys&cmd=/bin/sh&cmdArg=-c&cmdArg=sleep+1%3Becho+done");
  // The form decodes to "sleep 1;echo done". One second is over three times the 300 ms deadline,
  // which covers only the reading of the head.
  EXPECT_EQ(r.body, "done\n");
  // The result comes in a trailer because it is known only after the output has been sent.
  EXPECT_NE(r.trailer.find("Process-State: ok"), std::string::npos);
}

// Separate from AgentTest, whose agent has no password; the test here builds its own Config.
class PasswordTest : public ::testing::Test {
 protected:
  TempDir wd_;
};

TEST_F(PasswordTest, ProtectedRoutesNeedThePassword) {
  Config cfg;
  cfg.work_dir = wd_.path();
  cfg.password = "s3cret";
  AgentServer srv(cfg);
  auto basic = [](const std::string& up) {
    static const char* kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Base64 encoder state: val collects the input bytes, and bits is the number of unsent bits
    // minus 6, so a character can be emitted while it is not negative. For "u:", 117 gives bits =
    // 2 and emits index 29 ('d'); 58 makes val 30010 and bits 4 and emits 19 ('T').
    int val = 0, bits = -6;
    for (unsigned char c : up) {
      val = (val << 8) + c;
      bits += 8;
      while (bits >= 0) {
        out.push_back(kB64[(val >> bits) & 0x3F]);
        bits -= 6;
      }
    }
    // Bits left over are filled up with zeros to a last character: for "u:" this is index 40
    // ('o'), and padding to a multiple of four gives "dTo=".
    if (bits > -6) out.push_back(kB64[((val << 8) >> (bits + 8)) & 0x3F]);
    while (out.size() % 4) out.push_back('=');
    return "Authorization: Basic " + out + "\r\n";
  };
  for (const std::string path : {"/status", "/workdir", "/ls", "/tgz"}) {
    auto r = Do(srv.addr(), "GET", path);
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(r.body, "invalid password\n");
    EXPECT_EQ(Do(srv.addr(), "GET", path, "", basic("u:wrong")).status, 403);
    // The user name differs from the one in the refused request and is not checked; only the
    // password decides.
    EXPECT_EQ(Do(srv.addr(), "GET", path, "", basic("anyone:s3cret")).status, 200) << path;
  }
  EXPECT_EQ(Do(srv.addr(), "POST", "/exec", "cmd=x").status, 403);
  // Oversized fields are answered before any password check, and the agent stays.
  const std::string big(70000, 'x');
  // The oversized part is in turn a header's value, the authorization itself and a header's name.
  // Each gives 431 and not 403, and the correct password still works afterwards.
  EXPECT_EQ(Do(srv.addr(), "GET", "/status", "", "X-Big: " + big + "\r\n").status, 431);
  EXPECT_EQ(Do(srv.addr(), "GET", "/status", "", basic("u:" + big)).status, 431);
  EXPECT_EQ(Do(srv.addr(), "GET", "/status", "", big + ": v\r\n").status, 431);
  EXPECT_EQ(Do(srv.addr(), "GET", "/status", "", basic("anyone:s3cret")).status, 200);
  EXPECT_EQ(Do(srv.addr(), "GET", "/").status, 200);  // open routes
  EXPECT_EQ(Do(srv.addr(), "GET", "/debug/x?n=1").status, 200);
}

}  // namespace
}  // namespace taskling_agent
