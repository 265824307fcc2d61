/*
 * Drives the embedded service through its public calls on a temporary directory. The first test
 * follows operations through their stages by reading them repeatedly, including a refused second
 * insert made through another service object over the same directory. The second checks which kind
 * of error bad names and missing records give. Each read changes the stored operation, so the
 * number and order of reads matter.
 */
#include "platform/stackloom/stackloom.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "runtime/testing_tempdir.h"

namespace platform::stackloom {
namespace {

// Reads the operation the given number of times and returns the status of each read, leaving the
// message of the last one in lastMessage. A failed read returns its error text as the sole
// element, so the caller's comparison fails and shows the reason.
std::vector<std::string> Stages(Client& c, const std::string& project, const std::string& op, int reads,
                                std::string* lastMessage) {
  std::vector<std::string> out;
  for (int i = 0; i < reads; i++) {
    auto o = c.GetOperation(rt::Background(), project, op);
    if (!o.ok()) return {std::string(o.status().message())};
    out.push_back(o->Status);
    *lastMessage = o->StatusMessage;
  }
  return out;
}

TEST(LocalStackloom, InsertGoesPendingRunningDoneAndRefusesASecondOfTheName) {
  rt::testutil::TempDir tmp("stackloom-");
  LocalStackloom svc(tmp.path());
  auto op = svc.InsertDeployment(rt::Background(), "proj", {"zu", "resources: []\n"});
  ASSERT_TRUE(op.ok()) << op.status();
  EXPECT_EQ(op->Status, "PENDING");
  EXPECT_EQ(op->OperationType, "insert");
  EXPECT_EQ(op->TargetLink, "projects/proj/global/deployments/zu");
  EXPECT_EQ(svc.ReadDeployment("proj", "zu").value_or(""), "resources: []\n");
  // Starts non-empty so that the check for "" below proves the reads overwrote it.
  std::string msg = "x";
  // The insert already returned PENDING, so the first read gives RUNNING; the third shows that
  // DONE is final.
  EXPECT_EQ(Stages(svc, "proj", op->Name, 3, &msg), (std::vector<std::string>{"RUNNING", "DONE", "DONE"}));
  EXPECT_EQ(msg, "");

  // The same name again: accepted, then DONE with the refusal, the first
  // text kept. Another service over the directory (a later run) sees it.
  LocalStackloom again(tmp.path());
  auto dup = again.InsertDeployment(rt::Background(), "proj", {"zu", "other\n"});
  ASSERT_TRUE(dup.ok()) << dup.status();
  EXPECT_NE(dup->Name, op->Name);
  EXPECT_EQ(dup->Status, "PENDING");
  EXPECT_EQ(dup->StatusMessage, "");
  // One read only: the refusal must stay hidden while the operation is RUNNING, and appear with
  // DONE.
  EXPECT_EQ(Stages(again, "proj", dup->Name, 1, &msg), std::vector<std::string>{"RUNNING"});
  EXPECT_EQ(msg, "");
  EXPECT_EQ(Stages(again, "proj", dup->Name, 2, &msg), (std::vector<std::string>{"DONE", "DONE"}));
  EXPECT_EQ(msg, "deployment zu already exists in project proj");
  EXPECT_EQ(svc.ReadDeployment("proj", "zu").value_or(""), "resources: []\n");
  // Another project is another namespace.
  auto other = svc.InsertDeployment(rt::Background(), "proj2", {"zu", "b\n"});
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(Stages(svc, "proj2", other->Name, 2, &msg).back(), "DONE");
  EXPECT_EQ(msg, "");
  // The first result is a copy, so it still prints as PENDING although the stored operation is
  // DONE by now.
  EXPECT_EQ(FormatOperation(*op), "&{Name:" + op->Name +
                                      " OperationType:insert TargetLink:projects/proj/global/deployments/zu "
                                      "Status:PENDING StatusMessage:}");
}

TEST(LocalStackloom, BadNamesAndMissingOperations) {
  rt::testutil::TempDir tmp("stackloom-");
  LocalStackloom svc(tmp.path());
  // Each bad name is tried as project, as deployment and as operation, since all three become path
  // elements.
  for (const std::string bad : {"", ".", "..", "a/b"}) {
    EXPECT_TRUE(absl::IsInvalidArgument(svc.InsertDeployment(rt::Background(), bad, {"zu", ""}).status())) << bad;
    EXPECT_TRUE(absl::IsInvalidArgument(svc.InsertDeployment(rt::Background(), "p", {bad, ""}).status())) << bad;
    EXPECT_TRUE(absl::IsInvalidArgument(svc.GetOperation(rt::Background(), "p", bad).status())) << bad;
  }
  EXPECT_TRUE(absl::IsNotFound(svc.GetOperation(rt::Background(), "p", "operation-1").status()));
  EXPECT_TRUE(absl::IsNotFound(svc.ReadDeployment("p", "zu").status()));
}

}  // namespace
}  // namespace platform::stackloom
