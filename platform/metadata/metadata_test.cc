/*
 * Checks the metadata queries in both states: with untouched settings, where they must fail as off
 * the cloud, and with overridden settings and a temporary attributes file, where values, gaps and
 * parsing edge cases are tried.
 */
#include "platform/metadata/metadata.h"

#include <unistd.h>

#include <fstream>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "runtime/testing_tempdir.h"
#include "settings/settings.h"

namespace platform::metadata {
namespace {

TEST(MetadataTest, OffTheCloudByDefault) {
  EXPECT_FALSE(OnCloud());
  EXPECT_EQ(ProjectID().status(), NotOnCloudError());
  EXPECT_EQ(InstanceAttributeValue("taskling-binary-url").status().code(), absl::StatusCode::kUnavailable);
  EXPECT_FALSE(Scopes("default").ok());
}

TEST(MetadataTest, AnswersFromSettingsOnTheCloud) {
  rt::testutil::TempDir tmp("metadata-test-");
  std::string attrs = tmp / "attrs";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before any query reads it.
  std::ofstream(attrs) << "taskling-binary-url=https://storage.example/a?x=1\nempty=\nhost-type-x=1\n";
  settings::ScopedOverride cloud({{"metadata.on_cloud", "true"},
                                  {"metadata.project_id", "zu-ci.example"},
                                  {"metadata.scopes", "https://scope.example/a, https://scope.example/b"},
                                  {"metadata.attributes_file", attrs}});
  EXPECT_TRUE(OnCloud());
  EXPECT_EQ(*ProjectID(), "zu-ci.example");
  // On the cloud an unset value is NotFound, no longer the Unavailable of the test above.
  EXPECT_TRUE(IsNotDefined(ExternalIP().status()));
  // The value has an "=" of its own, so this fails if the line is split at any but the first one.
  EXPECT_EQ(*InstanceAttributeValue("taskling-binary-url"), "https://storage.example/a?x=1");
  EXPECT_EQ(*InstanceAttributeValue("empty"), "");
  EXPECT_TRUE(IsNotDefined(InstanceAttributeValue("host-type").status())) << "prefix of a name is no match";
  EXPECT_EQ(*Scopes("default"), (std::vector<std::string>{"https://scope.example/a", "https://scope.example/b"}));
}

}  // namespace
}  // namespace platform::metadata
