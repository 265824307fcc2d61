#include "platform/objstore/objstore.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "re2/re2.h"
#include "runtime/testing_tempdir.h"

namespace platform::objstore {
namespace {

std::string Slurp(rt::Reader& r) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = r.Read(buf, sizeof buf);
    EXPECT_TRUE(n.ok()) << n.status();
    if (!n.ok() || *n == 0) return out;
    out.append(buf, *n);
  }
}

class ObjstoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_ / "store";
    auto c = OpenLocal(dir_.string());
    ASSERT_TRUE(c.ok()) << c.status();
    c_ = *c;
  }

  absl::Status Put(const std::string& b, const std::string& n, const std::string& data, WriterOptions o = {}) {
    auto w = c_->NewWriter(ctx_, b, n, o);
    if (!w.ok()) return w.status();
    // Several writes, so the object is streamed in pieces.
    for (size_t i = 0; i < data.size(); i += 7) {
      if (auto s = (*w)->Write(std::string_view(data).substr(i, 7)); !s.ok()) return s;
    }
    return (*w)->Close();
  }
  std::string Get(const std::string& b, const std::string& n, int64_t off = 0, int64_t len = -1) {
    auto r = c_->NewRangeReader(ctx_, b, n, off, len);
    EXPECT_TRUE(r.ok()) << r.status();
    if (!r.ok()) return "<error>";
    return Slurp(**r);
  }

  rt::testutil::TempDir tmp_{"objstore-test-"};
  std::filesystem::path dir_;
  std::shared_ptr<Client> c_;
  rt::Context ctx_ = rt::Background();
};

TEST_F(ObjstoreTest, PutGetAndAttributes) {
  absl::Time before = absl::Now() - absl::Seconds(1);
  WriterOptions o;
  o.content_type = "text/plain; charset=utf-8";
  o.public_read = true;
  ASSERT_TRUE(Put("zu-build-log", "logs/abc.txt", "hello", o).ok());
  EXPECT_EQ(Get("zu-build-log", "logs/abc.txt"), "hello");
  auto a = c_->Attrs(ctx_, "zu-build-log", "logs/abc.txt");
  ASSERT_TRUE(a.ok()) << a.status();
  EXPECT_EQ(a->size, 5);
  EXPECT_EQ(a->etag, "5d41402abc4b2a76b9719d911017c592");
  EXPECT_EQ(absl::BytesToHexString(a->md5), a->etag);
  EXPECT_EQ(a->content_type, "text/plain; charset=utf-8");
  EXPECT_TRUE(a->public_read);
  EXPECT_GT(a->created, before);
  EXPECT_LE(a->created, absl::Now());

  // Replacing gives a new generation and new content.
  ASSERT_TRUE(Put("zu-build-log", "logs/abc.txt", "").ok());
  auto b = c_->Attrs(ctx_, "zu-build-log", "logs/abc.txt");
  ASSERT_TRUE(b.ok());
  EXPECT_GT(b->generation, a->generation);
  EXPECT_EQ(b->size, 0);
  EXPECT_EQ(b->etag, "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_FALSE(b->public_read);
  EXPECT_EQ(Get("zu-build-log", "logs/abc.txt"), "");
}

TEST_F(ObjstoreTest, StoredAttributes) {
  WriterOptions o;
  o.content_type = "text/<x>&";
  o.cache_control = "no-cache";
  ASSERT_TRUE(Put("b", "dir/ob<j>", "hello", o).ok());
  std::string meta;
  for (const auto& e : std::filesystem::directory_iterator(dir_ / "b")) {
    if (e.path().extension() == ".meta") {
      std::ifstream in(e.path());
      meta.assign(std::istreambuf_iterator<char>(in), {});
    }
  }
  RE2::GlobalReplace(&meta, R"re("(created|generation|updated)":\d+)re", "\"\\1\":N");
  EXPECT_EQ(meta,
            R"({"cache_control":"no-cache","content_encoding":"","content_type":"text/<x>&","created":N,)"
            R"("generation":N,"md5":"5d41402abc4b2a76b9719d911017c592","name":"dir/ob<j>","public":false,"size":5,)"
            R"("updated":N})");
}

TEST_F(ObjstoreTest, RangeReads) {
  ASSERT_TRUE(Put("b", "o", "0123456789").ok());
  struct Case {
    int64_t off, len;
    std::string want;
  } cases[] = {{0, -1, "0123456789"}, {2, 3, "234"}, {7, -1, "789"}, {8, 100, "89"},
               {-3, -1, "789"},     {-30, -1, "0123456789"}, {10, -1, ""}, {4, 0, ""}};
  for (const auto& c : cases) EXPECT_EQ(Get("b", "o", c.off, c.len), c.want) << c.off << "," << c.len;
  EXPECT_EQ(c_->NewRangeReader(ctx_, "b", "o", 11, -1).status().code(), absl::StatusCode::kOutOfRange);
}

TEST_F(ObjstoreTest, MissingObjectsAndBucketsAreNotFound) {
  ASSERT_TRUE(Put("b", "here", "x").ok());
  for (const auto& [bucket, name] : std::vector<std::pair<std::string, std::string>>{{"b", "gone"}, {"nob", "x"}}) {
    EXPECT_EQ(c_->NewReader(ctx_, bucket, name).status().code(), absl::StatusCode::kNotFound) << bucket;
    EXPECT_EQ(c_->Attrs(ctx_, bucket, name).status().code(), absl::StatusCode::kNotFound);
    EXPECT_EQ(c_->Delete(ctx_, bucket, name).code(), absl::StatusCode::kNotFound);
    EXPECT_EQ(c_->SetPublic(ctx_, bucket, name, true).status().code(), absl::StatusCode::kNotFound);
  }
  EXPECT_EQ(c_->Attrs(ctx_, "b", "gone").status().message(), "objstore: object doesn't exist");
  EXPECT_EQ(c_->List(ctx_, "nob").status().code(), absl::StatusCode::kNotFound);
  ASSERT_TRUE(c_->Delete(ctx_, "b", "here").ok());
  EXPECT_EQ(c_->Attrs(ctx_, "b", "here").status().code(), absl::StatusCode::kNotFound);
}

TEST_F(ObjstoreTest, UnfinishedWritesLeaveTheOldVersion) {
  ASSERT_TRUE(Put("b", "o", "old").ok());
  auto reader = c_->NewReader(ctx_, "b", "o");
  ASSERT_TRUE(reader.ok());
  {
    auto w = c_->NewWriter(ctx_, "b", "o");
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE((*w)->Write("new, never closed").ok());
    EXPECT_EQ(Get("b", "o"), "old");
  }
  EXPECT_EQ(Get("b", "o"), "old");
  {
    auto [ctx, cancel] = rt::WithCancel(ctx_);
    auto w = c_->NewWriter(ctx, "b", "o");
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE((*w)->Write("new").ok());
    cancel();
    EXPECT_TRUE(rt::IsCanceled((*w)->Close()));
  }
  EXPECT_EQ(Get("b", "o"), "old");
  // A reader opened before a replacement keeps reading the version it opened.
  ASSERT_TRUE(Put("b", "o", "newer").ok());
  EXPECT_EQ(Slurp(**reader), "old");
  EXPECT_EQ(Get("b", "o"), "newer");
  // No temporary or stale files stay behind.
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_ / "b")) {
    if (e.path().filename() != ".lock") files++;
  }
  EXPECT_EQ(files, 2) << "one attributes file and one data file";
}

TEST_F(ObjstoreTest, ListingByPrefixAndDelimiter) {
  for (std::string n : {"a/1", "a/2", "a/b/3", "b", "ab"}) ASSERT_TRUE(Put("bk", n, n).ok());
  auto names = [&](const ListQuery& q) {
    std::vector<std::string> out;
    auto l = c_->List(ctx_, "bk", q);
    EXPECT_TRUE(l.ok()) << l.status();
    if (l.ok()) for (const auto& o : *l) out.push_back(o.prefix.empty() ? o.name : "P:" + o.prefix);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(names({}), (V{"a/1", "a/2", "a/b/3", "ab", "b"}));
  EXPECT_EQ(names({"a/", ""}), (V{"a/1", "a/2", "a/b/3"}));
  EXPECT_EQ(names({"a/", "/"}), (V{"a/1", "a/2", "P:a/b/"}));
  EXPECT_EQ(names({"", "/"}), (V{"P:a/", "ab", "b"}));
  EXPECT_EQ(names({"zzz", ""}), V{});
  auto l = c_->List(ctx_, "bk", {"ab", ""});
  ASSERT_TRUE(l.ok());
  ASSERT_EQ(l->size(), 1u);
  EXPECT_EQ((*l)[0].size, 2);
}

TEST_F(ObjstoreTest, CopyAndPublicFlag) {
  ASSERT_TRUE(Put("staging", "zu1.2.linux-amd64.tar.gz", "archive").ok());
  WriterOptions pub;
  pub.public_read = true;
  auto a = c_->Copy(ctx_, "staging", "zu1.2.linux-amd64.tar.gz", "release", "zu1.2.linux-amd64.tar.gz", pub);
  ASSERT_TRUE(a.ok()) << a.status();
  EXPECT_EQ(a->size, 7);
  EXPECT_TRUE(a->public_read);
  EXPECT_EQ(Get("release", "zu1.2.linux-amd64.tar.gz"), "archive");
  auto p = c_->SetPublic(ctx_, "release", "zu1.2.linux-amd64.tar.gz", false);
  ASSERT_TRUE(p.ok());
  EXPECT_FALSE(c_->Attrs(ctx_, "release", "zu1.2.linux-amd64.tar.gz")->public_read);
  EXPECT_EQ(c_->Attrs(ctx_, "release", "zu1.2.linux-amd64.tar.gz")->generation, a->generation);
  EXPECT_EQ(c_->Copy(ctx_, "staging", "missing", "release", "x").status().code(), absl::StatusCode::kNotFound);
}

TEST_F(ObjstoreTest, NamesNeverEscapeTheDataDirectory) {
  for (std::string b : {"", "..", "../x", "a/b", "UPPER", "-a", "a..b"}) {
    EXPECT_EQ(c_->NewWriter(ctx_, b, "o").status().code(), absl::StatusCode::kInvalidArgument) << b;
  }
  EXPECT_EQ(c_->NewWriter(ctx_, "b", "").status().code(), absl::StatusCode::kInvalidArgument);
  ASSERT_TRUE(Put("b", "../../../outside", "x").ok());
  EXPECT_EQ(Get("b", "../../../outside"), "x");
  EXPECT_FALSE(std::filesystem::exists(dir_.parent_path() / "outside"));
  auto l = c_->List(ctx_, "b");
  ASSERT_TRUE(l.ok());
  ASSERT_EQ(l->size(), 1u);
  EXPECT_EQ((*l)[0].name, "../../../outside");
}

TEST_F(ObjstoreTest, WriterOutlivesItsClient) {
  auto c = OpenLocal(dir_.string());
  ASSERT_TRUE(c.ok());
  auto w = (*c)->NewWriter(ctx_, "b", "late");
  ASSERT_TRUE(w.ok());
  c->reset();
  ASSERT_TRUE((*w)->Write("still here").ok());
  ASSERT_TRUE((*w)->Close().ok());
  EXPECT_EQ(Get("b", "late"), "still here");
}

// Writers replacing one object while readers read it: every read sees one
// whole version, and no stale version stays behind.
TEST_F(ObjstoreTest, ConcurrentReplacementIsAtomic) {
  std::vector<std::string> versions;
  for (int i = 0; i < 4; i++) versions.push_back(std::string(20000 + i, static_cast<char>('a' + i)));
  ASSERT_TRUE(Put("b", "o", versions[0]).ok());
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> ts;
  for (int w = 0; w < 4; w++) {
    ts.emplace_back([&, w] {
      for (int i = 0; i < 30; i++) {
        if (!Put("b", "o", versions[(w + i) % 4]).ok()) bad++;
      }
    });
  }
  std::thread reader([&] {
    while (!stop) {
      auto r = c_->NewReader(ctx_, "b", "o");
      if (!r.ok()) {
        bad++;
        continue;
      }
      std::string got = Slurp(**r);
      if (std::find(versions.begin(), versions.end(), got) == versions.end()) bad++;
    }
  });
  for (auto& t : ts) t.join();
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_ / "b")) files += e.path().filename() != ".lock";
  EXPECT_EQ(files, 2);
}

TEST_F(ObjstoreTest, LargeObjectsStream) {
  std::string chunk(1 << 20, 'z');
  for (size_t i = 0; i < chunk.size(); i++) chunk[i] = static_cast<char>('a' + i % 26);
  auto w = c_->NewWriter(ctx_, "big", "blob");
  ASSERT_TRUE(w.ok());
  for (int i = 0; i < 8; i++) ASSERT_TRUE((*w)->Write(chunk).ok());
  ASSERT_TRUE((*w)->Close().ok());
  EXPECT_EQ((*w)->Attrs().size, 8 << 20);
  EXPECT_EQ(Get("big", "blob", (8 << 20) - 3), chunk.substr(chunk.size() - 3));
  EXPECT_EQ(Get("big", "blob", 1 << 20, 26), "abcdefghijklmnopqrstuvwxyz");
}

// Objects can hold private keys (the certificate cache keeps them here), so
// nothing the store writes may be readable by other local users.
TEST_F(ObjstoreTest, StoredFilesArePrivateToTheOwner) {
  ASSERT_TRUE(Put("zu-certs", "acme/account+key", "-----BEGIN EC PRIVATE KEY-----").ok());
  int checked = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_)) {
    auto perms = std::filesystem::status(e.path()).permissions();
    bool others = (perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all)) !=
                  std::filesystem::perms::none;
    if (e.path().string().find("zu-certs") == std::string::npos) continue;
    EXPECT_FALSE(others) << e.path() << " is open to group or others";
    checked++;
  }
  EXPECT_GT(checked, 0);
}

// An access list is kept as written, survives a copy only when the copy
// names it, and its "allUsers" reader rule is what makes an object public.
TEST_F(ObjstoreTest, AccessListsAndCacheControl) {
  const std::vector<ACLRule> acl = {{"allUsers", "READER"}, {"project-owners-42", "OWNER"}};
  ASSERT_TRUE(Put("b", "pub", "x", {.cache_control = "no-cache", .acl = acl}).ok());
  ASSERT_TRUE(Put("b", "owners", "x", {.acl = {{"project-owners-42", "OWNER"}}}).ok());
  auto pub = c_->Attrs(ctx_, "b", "pub");
  ASSERT_TRUE(pub.ok()) << pub.status();
  EXPECT_EQ(pub->acl, acl);
  EXPECT_TRUE(pub->public_read);
  EXPECT_EQ(pub->cache_control, "no-cache");
  EXPECT_EQ(pub->md5.size(), 16u);
  auto owners = c_->Attrs(ctx_, "b", "owners");
  ASSERT_TRUE(owners.ok());
  EXPECT_FALSE(owners->public_read);

  auto cp = c_->Copy(ctx_, "b", "owners", "c", "copy", {.acl = acl});
  ASSERT_TRUE(cp.ok()) << cp.status();
  EXPECT_TRUE(cp->public_read);
  EXPECT_EQ(c_->Attrs(ctx_, "c", "copy")->acl, acl);
  EXPECT_EQ(cp->md5, owners->md5);

  // Making it private drops the reader rule and keeps the rest.
  ASSERT_TRUE(c_->SetPublic(ctx_, "c", "copy", false).ok());
  auto priv = c_->Attrs(ctx_, "c", "copy");
  EXPECT_FALSE(priv->public_read);
  EXPECT_EQ(priv->acl, (std::vector<ACLRule>{{"project-owners-42", "OWNER"}}));
}

}  // namespace
}  // namespace platform::objstore
