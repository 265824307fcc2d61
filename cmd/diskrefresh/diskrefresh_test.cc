// The diskrefresh program against the embedded VM service.
#include <set>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "buildenv/buildenv.h"
#include "dashboard/hosts.h"
#include "gtest/gtest.h"
#include "platform/vmservice/vmservice.h"
#include "runtime/context.h"
#include "runtime/io.h"
#include "runtime/testing_program.h"
#include "runtime/testing_tempdir.h"

namespace {

namespace vms = platform::vmservice;
using rt::testutil::RunResult;

// Runs the built diskrefresh program as a child process and checks what it leaves in an embedded
// VM service whose state lives in a directory. One test seeds an image and a disk through a
// service object, Run points the program at the same directory through its environment, and a
// second service object then reads the disks back zone by zone. The other test leaves the
// credentials out and expects the run to end with status 1.
class DiskrefreshTest : public ::testing::Test {
 protected:
  std::string Project() const { return buildenv::Staging()->ProjectName; }
  std::string Link(const std::string& name) const {
    return absl::StrCat("https://compute.example/compute/v1/projects/", Project(), "/global/images/", name);
  }
  RunResult Run(bool creds = true) {
    // HOME is the temporary directory too, so that a credentials lookup under the home directory
    // cannot pick up the developer's own file when creds is false.
    std::vector<std::string> env = {"ZU_SETTING_QCE_DIR=" + dir_.path() + "/qce", "HOME=" + dir_.path()};
    if (creds) env.push_back("QCLOUD_APPLICATION_CREDENTIALS=" + dir_.path() + "/creds.json");
    return rt::testutil::RunProgram({rt::testutil::BinaryPath("diskrefresh"), "-staging"}, env);
  }
  std::set<std::string> Disks(vms::LocalVMService& svc, const std::string& zone) {
    std::set<std::string> out;
    auto l = svc.ListDisks(rt::Background(), Project(), zone);
    // A failed listing also yields an empty set, which cannot equal the non-empty set the test
    // expects.
    EXPECT_TRUE(l.ok()) << l.status();
    if (l.ok()) {
      for (const auto& d : l->Items) out.insert(d.Name);
    }
    return out;
  }
  rt::testutil::TempDir dir_{"diskrefresh-test-"};
};

// Waits on the VM service's operations in real time (2 s a poll).
TEST_F(DiskrefreshTest, MakesMissingDisksAndDeletesStaleOnes) {
  ASSERT_TRUE(rt::WriteFile(dir_.path() + "/creds.json", R"({"access_token": "t"})", 0600).ok());
  std::string image;
  for (const auto& [_, h] : dashboard::Hosts()) {
    if (!h->VMImage.empty()) image = h->VMImage;
  }
  ASSERT_FALSE(image.empty());
  const buildenv::Environment* env = buildenv::Staging();
  ASSERT_GE(env->VMZones.size(), 2u);
  std::string other;  // a VM zone that is not the control zone
  for (const auto& z : env->VMZones) {
    if (z != env->ControlZone) other = z;
  }
  {
    vms::LocalVMService svc(dir_.path() + "/qce");
    ASSERT_TRUE(svc.AddImage(Project(), {image, Link(image), "", "", "", 7, 10}).ok());
    vms::Disk stale;
    // The image seeded above has id 7, so a disk made from id 6 is stale although it names the
    // same image.
    stale.Name = "basepin-" + image + "-6";
    stale.SourceImage = Link(image);
    stale.SourceImageId = "6";
    ASSERT_TRUE(svc.AddDisk(Project(), other, stale).ok());
  }
  RunResult r = Run();
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(absl::StrContains(r.err, "basepin: created 1 images in " + other)) << r.err;
  vms::LocalVMService svc(dir_.path() + "/qce");
  for (const auto& z : env->VMZones) {
    // The whole set is compared, so a leftover -6 disk fails here just as a missing -7 disk does.
    EXPECT_EQ(Disks(svc, z), (std::set<std::string>{"basepin-" + image + "-7"})) << z;
  }
}

TEST_F(DiskrefreshTest, NoCredentialsIsFatal) {
  RunResult r = Run(false);
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(absl::StrContains(r.err, "could not find default credentials")) << r.err;
}

}  // namespace
