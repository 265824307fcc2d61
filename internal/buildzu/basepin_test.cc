// Base disks against the embedded VM service, on a clock the test drives.
#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "buildenv/buildenv.h"
#include "dashboard/hosts.h"
#include "gtest/gtest.h"
#include "internal/buildzu/buildzu.h"
#include "platform/vmservice/vmservice.h"
#include "runtime/clock.h"
#include "runtime/task.h"
#include "runtime/testing_log.h"
#include "runtime/testing_tempdir.h"

namespace buildzu {
namespace {

namespace vms = platform::vmservice;

// Two images that host types use, by name order.
std::vector<std::string> UsedImages() {
  std::set<std::string> used;
  for (const auto& [_, h] : dashboard::Hosts()) {
    if (!h->VMImage.empty()) used.insert(h->VMImage);
  }
  return {used.begin(), used.end()};
}

std::string Link(const std::string& project, const std::string& name) {
  return absl::StrCat("https://compute.example/compute/v1/projects/", project, "/global/images/", name);
}

class BasepinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    svc_ = std::make_shared<vms::LocalVMService>(dir_.path());
    env_ = *buildenv::Staging();
    env_.ProjectName = "proj";
    env_.VMZones = {"zone-a", "zone-b"};
    env_.ControlZone = "zone-a";
    client_ = std::make_unique<Client>(&env_, buildenv::CloudCredentials{}, svc_, &clock_);
    used_ = UsedImages();
    ASSERT_GE(used_.size(), 2u);
  }

  // Runs f in a task, moving the clock on whenever the task waits on it.
  absl::Status Drive(std::function<absl::Status()> f) {
    std::atomic<bool> done{false};
    absl::Status out;
    rt::TaskGroup g;
    EXPECT_TRUE(g.Spawn([&] {
      out = f();
      done = true;
    }).ok());
    while (!done) {
      if (clock_.WaitForPending(1, absl::Milliseconds(20))) clock_.Advance(absl::Seconds(2));
    }
    g.Wait();
    return out;
  }

  std::set<std::string> DiskNames(const std::string& zone) {
    std::set<std::string> out;
    auto l = svc_->ListDisks(rt::Background(), "proj", zone);
    EXPECT_TRUE(l.ok()) << l.status();
    if (l.ok()) {
      for (const auto& d : l->Items) out.insert(d.Name);
    }
    return out;
  }

  rt::testutil::TempDir dir_{"basepin-"};
  rt::FakeClock clock_;
  std::shared_ptr<vms::LocalVMService> svc_;
  buildenv::Environment env_;
  std::unique_ptr<Client> client_;
  std::vector<std::string> used_;
};

TEST_F(BasepinTest, KeepsDeletesAndCreatesPerZone) {
  const std::string a = used_[0], b = used_[1];
  // a in its current version 20 (older: 10); b at 30; an unused image; a
  // debug copy of b, which never gets a disk.
  ASSERT_TRUE(svc_->AddImage("proj", {a, Link("proj", a), "", "", "", 20, 10}).ok());
  ASSERT_TRUE(svc_->AddImage("proj", {b, Link("proj", b), "", "", "", 30, 50}).ok());
  ASSERT_TRUE(svc_->AddImage("proj", {"unused-image", Link("proj", "unused-image"), "", "", "", 40, 10}).ok());
  ASSERT_TRUE(svc_->AddImage("proj-debug", {b, Link("proj-debug", b), "", "", "", 31, 50}).ok());
  auto disk = [](const std::string& name, const std::string& link, const std::string& id) {
    vms::Disk d;
    d.Name = name;
    d.SourceImage = link;
    d.SourceImageId = id;
    return d;
  };
  for (const char* zone : {"zone-a", "zone-b"}) {
    // a's old version, b current twice (the second counts as stale), the
    // unused image, and a disk that is not a base disk.
    ASSERT_TRUE(svc_->AddDisk("proj", zone, disk("basepin-" + a + "-10", Link("proj", a), "10")).ok());
    ASSERT_TRUE(svc_->AddDisk("proj", zone, disk("basepin-" + b + "-30", Link("proj", b), "30")).ok());
    ASSERT_TRUE(svc_->AddDisk("proj", zone, disk("basepin-" + b + "-30x", Link("proj", b), "30")).ok());
    ASSERT_TRUE(svc_->AddDisk("proj", zone, disk("basepin-unused-image-40", Link("proj", "unused-image"), "40")).ok());
    ASSERT_TRUE(svc_->AddDisk("proj", zone, disk("scratch", Link("proj", a), "10")).ok());
  }
  rt::testutil::LogCapture log;
  ASSERT_TRUE(svc_->AddImage("proj", {"zz-" + a + "-debug", Link("proj", "zz-" + a + "-debug"), "", "", "", 9, 1}).ok());
  absl::Status s = Drive([&] { return client_->MakeBasepinDisks(rt::Background()); });
  ASSERT_TRUE(s.ok()) << s;

  const std::string newA = "basepin-" + a + "-20";
  // The control zone keeps its stale disks and still gets the current one.
  EXPECT_EQ(DiskNames("zone-a"), (std::set<std::string>{"basepin-" + a + "-10", newA, "basepin-" + b + "-30",
                                                          "basepin-" + b + "-30x", "basepin-unused-image-40",
                                                          "scratch"}));
  EXPECT_EQ(DiskNames("zone-b"), (std::set<std::string>{newA, "basepin-" + b + "-30", "scratch"}));
  auto l = svc_->ListDisks(rt::Background(), "proj", "zone-b");
  ASSERT_TRUE(l.ok());
  for (const auto& d : l->Items) {
    if (d.Name != newA) continue;
    EXPECT_EQ(d.Description, "zone-cached basepin image of " + a);
    EXPECT_EQ(d.SizeGb, 10);
    EXPECT_EQ(d.SourceImage, Link("proj", a));
    EXPECT_EQ(d.SourceImageId, "20");
    EXPECT_EQ(d.Type, env_.ComputePrefix() + "/zones/zone-b/diskTypes/pd-ssd");
  }
  EXPECT_EQ(log.Count("basepin: deleting unnecessary disk"), 3);
  EXPECT_TRUE(log.Has("basepin: (1/1) creating " + a + " ..."));
  EXPECT_EQ(log.Count("basepin: created 1 images in zone-"), 2);

  // A second run finds everything in place.
  rt::testutil::LogCapture again;
  s = Drive([&] { return client_->MakeBasepinDisks(rt::Background()); });
  ASSERT_TRUE(s.ok()) << s;
  EXPECT_FALSE(again.Has("basepin: deleting"));
  EXPECT_EQ(again.Count("basepin: created 0 images in zone-"), 2);
}

TEST_F(BasepinTest, FailuresEndTheRunOrAreLogged) {
  const std::string a = used_[0];
  ASSERT_TRUE(svc_->AddImage("proj", {a, Link("proj", a), "", "", "", 20, 10}).ok());

  // A failed creation ends the run before the next zone.
  svc_->FailNextDiskOp({{"QUOTA_EXCEEDED", "", "no room"}});
  absl::Status s = Drive([&] { return client_->MakeBasepinDisks(rt::Background()); });
  EXPECT_EQ(s.message(), "basepin: failed to create: &{QUOTA_EXCEEDED  no room}");
  EXPECT_TRUE(DiskNames("zone-a").empty());
  EXPECT_TRUE(DiskNames("zone-b").empty());

  // A failed deletion is logged and the run goes on.
  ASSERT_TRUE(Drive([&] { return client_->MakeBasepinDisks(rt::Background()); }).ok());
  vms::Disk stale;
  stale.Name = "basepin-gone-1";
  stale.SourceImage = Link("proj", "gone");
  ASSERT_TRUE(svc_->AddDisk("proj", "zone-b", stale).ok());
  rt::testutil::LogCapture log;
  svc_->FailNextDiskOp({{"RESOURCE_IN_USE", "", "attached"}});
  s = Drive([&] { return client_->MakeBasepinDisks(rt::Background()); });
  EXPECT_TRUE(s.ok()) << s;
  EXPECT_TRUE(log.Has("basepin: failed to delete disk basepin-gone-1 in zone zone-b: &{RESOURCE_IN_USE  attached}"));
  EXPECT_EQ(DiskNames("zone-b"), (std::set<std::string>{"basepin-gone-1", "basepin-" + a + "-20"}));

  // The end of the caller's context ends the wait for an operation.
  auto op = svc_->InsertDisk(rt::Background(), "proj", "zone-b", vms::Disk{.Name = "x", .SourceImage = a});
  ASSERT_TRUE(op.ok());
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  cancel();
  EXPECT_TRUE(absl::IsCancelled(client_->AwaitOp(ctx, *op)));
}

TEST_F(BasepinTest, OperationWithTwoErrorsReturnsTheLast) {
  const std::string a = used_[0];
  ASSERT_TRUE(svc_->AddImage("proj", {a, Link("proj", a), "", "", "", 20, 10}).ok());
  auto op = svc_->InsertDisk(rt::Background(), "proj", "zone-a",
                             vms::Disk{.Name = "basepin-x", .SourceImage = Link("proj", a)});
  ASSERT_TRUE(op.ok());
  // An operation the service does not know.
  vms::Operation unknown = *op;
  unknown.Name = "operation-none";
  rt::testutil::LogCapture log;
  absl::Status s = Drive([&] { return client_->AwaitOp(rt::Background(), unknown); });
  EXPECT_TRUE(absl::StartsWith(s.message(), "Failed to get op operation-none: ")) << s;
  EXPECT_TRUE(log.Has("Waiting on operation operation-none (in \"projects/proj/zones/zone-a\")"));

  // Inserting the same disk again: a DONE operation with one error.
  auto dup = svc_->InsertDisk(rt::Background(), "proj", "zone-a",
                              vms::Disk{.Name = "basepin-x", .SourceImage = Link("proj", a)});
  ASSERT_TRUE(dup.ok());
  s = Drive([&] { return client_->AwaitOp(rt::Background(), *dup); });
  EXPECT_TRUE(absl::StrContains(s.message(), "RESOURCE_ALREADY_EXISTS")) << s;
  EXPECT_TRUE(log.Has("Error: &{Code:RESOURCE_ALREADY_EXISTS"));

  // Two errors: both logged, the second returned.
  svc_->FailNextDiskOp({{"FIRST", "", "one"}, {"SECOND", "", "two"}});
  auto two = svc_->InsertDisk(rt::Background(), "proj", "zone-a",
                              vms::Disk{.Name = "basepin-y", .SourceImage = Link("proj", a)});
  ASSERT_TRUE(two.ok());
  s = Drive([&] { return client_->AwaitOp(rt::Background(), *two); });
  EXPECT_EQ(s.message(), "&{SECOND  two}");
  EXPECT_TRUE(log.Has("Error: &{Code:FIRST"));
  EXPECT_TRUE(log.Has("Error: &{Code:SECOND"));
}

}  // namespace
}  // namespace buildzu
