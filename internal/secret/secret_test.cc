/*
 * Checks path building, reading and client creation for secrets. The path and read tests need no
 * real store: a fake one records the requested names and answers from fields the test sets. The
 * last test goes through NewClient instead, with settings that name a project and a local store
 * directory.
 */
#include "internal/secret/secret.h"

#include <unistd.h>

#include <filesystem>
#include <thread>

#include "absl/strings/str_cat.h"
#include <mutex>
#include "gtest/gtest.h"
#include "runtime/testing_tempdir.h"
#include "settings/settings.h"

namespace secret {
namespace {

using platform::secretstore::AccessSecretVersionRequest;
using platform::secretstore::AccessSecretVersionResponse;

// Records the names asked for and answers from a script.
class FakeStore : public secretClient {
 public:
  // The name is recorded before any error is returned, so failed requests are listed too. A
  // finished context wins over the scripted err, and err wins over the payload.
  absl::StatusOr<AccessSecretVersionResponse> AccessSecretVersion(const rt::Context& ctx,
                                                                  const AccessSecretVersionRequest& req) override {
    {
      // Held only for the append; ConcurrentReads calls this from eight threads, and an unguarded
      // push_back would be a data race.
      std::lock_guard<std::mutex> l(mu);
      names.push_back(req.name);
    }
    if (auto s = ctx.Err(); !s.ok()) return s;
    if (!err.ok()) return err;
    AccessSecretVersionResponse r;
    r.name = req.name;
    if (has_payload) r.payload = platform::secretstore::SecretPayload{data};
    return r;
  }
  absl::Status Close() override {
    closed = true;
    return absl::OkStatus();
  }
  std::mutex mu;
  // Guarded by mu while reads are running. The fields below are plain data that a test sets
  // between reads, not during them.
  std::vector<std::string> names;
  absl::Status err;
  bool has_payload = true;
  std::string data;
  bool closed = false;
};

// Each ".." removes one element before it. For "p" and "../../.." the three remove "secrets", "p"
// and "projects", which leaves "versions/latest"; a fourth finds nothing to remove and stays in
// front.
TEST(BuildNamePathTest, JoinsAndCleans) {
  struct Case {
    std::string project, name, want;
  } cases[] = {
      {"zu-ci", "builder-master-key", "projects/zu-ci/secrets/builder-master-key/versions/latest"},
      {"zu-ci", "", "projects/zu-ci/secrets/versions/latest"},
      {"zu-ci", "a/b", "projects/zu-ci/secrets/a/b/versions/latest"},
      {"zu-ci", "a//b/./c", "projects/zu-ci/secrets/a/b/c/versions/latest"},
      {"zu-ci", "../x", "projects/zu-ci/x/versions/latest"},
      {"", "k", "projects/secrets/k/versions/latest"},
      {"p", "../../..", "versions/latest"},
      {"p", "../../../..", "../versions/latest"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::buildNamePath(c.project, c.name, "latest"), c.want) << c.project << " " << c.name;
  }
}

TEST(RetrieveTest, ReturnsPayloadBytesAndStoreErrorsUnchanged) {
  auto store = std::make_unique<FakeStore>();
  // Taken before the move, to script and inspect the fake; valid as long as c, which owns the
  // store, is alive.
  FakeStore* f = store.get();
  auto c = Client::NewWith(std::move(store), "zu-ci");
  rt::Context ctx = rt::Background();

  f->data = "abc\n";
  EXPECT_EQ(*c->Retrieve(ctx, "gerrit-token"), "abc\n") << "nothing is trimmed";
  EXPECT_EQ(f->names.back(), "projects/zu-ci/secrets/gerrit-token/versions/latest");

  f->has_payload = false;
  auto none = c->Retrieve(ctx, "x");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, "");

  f->err = absl::NotFoundError("secret x not found");
  EXPECT_EQ(c->Retrieve(ctx, "x").status(), f->err);

  // Cleared so that the error expected next can only come from the context.
  f->err = absl::OkStatus();
  // A zero timeout has expired by the time of the read, so no waiting is needed.
  auto [dctx, cancel] = rt::WithTimeout(ctx, absl::ZeroDuration());
  auto late = c->Retrieve(dctx, "x");
  EXPECT_TRUE(rt::IsDeadlineExceeded(late.status()));
  cancel();

  EXPECT_TRUE(c->Close().ok());
  EXPECT_TRUE(f->closed);
}

TEST(RetrieveTest, ConcurrentReads) {
  auto store = std::make_unique<FakeStore>();
  FakeStore* f = store.get();
  f->data = "v";
  auto c = Client::NewWith(std::move(store), "p");
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; i++) {
    ts.emplace_back([&] {
      for (int j = 0; j < 100; j++) EXPECT_EQ(*c->Retrieve(rt::Background(), "k"), "v");
    });
  }
  for (auto& t : ts) t.join();
  // 8 threads with 100 reads each; a lost append would show as a smaller number.
  EXPECT_EQ(f->names.size(), 800u);
}

TEST(NewClientTest, NeedsTheCloudAndReadsTheLocalStore) {
  // Has to run before the overrides below, which make the program appear to be on the cloud.
  auto off = NewClient();
  EXPECT_FALSE(off.ok()) << "off the cloud there is no project";

  rt::testutil::TempDir tmp("secret-test-");
  std::string dir = tmp / "secrets";
  // Undone at the end of the scope, so other tests keep their settings.
  settings::ScopedOverride cloud(
      {{"metadata.on_cloud", "true"}, {"metadata.project_id", "zu-ci"}, {"secretstore.dir", dir}});
  ASSERT_TRUE(platform::secretstore::LocalStore(dir).Put("corpex-github-token", "tok\n").ok());
  auto c = NewClient();
  ASSERT_TRUE(c.ok()) << c.status();
  EXPECT_EQ((*c)->projectID(), "zu-ci");
  EXPECT_EQ(*(*c)->Retrieve(rt::Background(), "corpex-github-token"), "tok\n");
  EXPECT_EQ((*c)->Retrieve(rt::Background(), "nope").status().code(), absl::StatusCode::kNotFound);
  // The ".." removes "secrets", so the store is asked for
  // "projects/zu-ci/corpex-github-token/versions/latest" and rejects the name as malformed instead
  // of finding nothing.
  EXPECT_EQ((*c)->Retrieve(rt::Background(), "../corpex-github-token").status().code(),
            absl::StatusCode::kInvalidArgument);
  EXPECT_TRUE((*c)->Close().ok());
}

}  // namespace
}  // namespace secret
