/*
 * Feeds TryMessages one review message at a time and checks whether it counts as a trybot request
 * and, if so, which text, patch set number and author are read from it.
 */
#include <string>
#include <vector>

#include "corpex/corpexd/corpexapi/corpexapi.h"
#include "gerrit/records.h"
#include "gtest/gtest.h"

namespace corpexapi {
namespace {

TEST(TryMessages, WhichMessagesAskForATrybotRun) {
  // The expected message and version matter just for rows that count. An empty TRY= still counts,
  // with an empty message, while a five-digit patch set number does not.
  struct {
    std::string text;
    bool author;
    bool counts;
    std::string message{};
    int version = 0;
  } cases[] = {
      {"Patch Set 3: Run-TryBot+1\n\nTRY=foo", true, true, "foo", 3},
      {"Patch Set 3: Run-TryBot+1\n\nTRY=", true, true, "", 3},
      {"Patch Set 3: Code-Review+2\n\nRun-TryBot+1\n\nTRY=foo", true, false},
      {"Patch Set 12345: Run-TryBot+1\n\nTRY=foo", true, false},
      {"Uploaded: Run-TryBot+1\n\nTRY=foo", true, false},
      {"Patch Set 3: Run-TryBot+1\nTRY=foo", true, false},  // needs the empty line
      {"Patch Set 3: Run-TryBot+1\n\nTRY=foo", false, false},  // nobody to hold to it
  };
  gerrit::ChangeInfo ci;
  for (const auto& c : cases) {
    gerrit::ChangeMessageInfo m;
    m.Message = c.text;
    // Without this the Author pointer stays null, which is the case of the last row.
    if (c.author) {
      m.Author = std::make_shared<gerrit::AccountInfo>();
      m.Author->NumericID = 77;
    }
    // Replaces the list, so no message is left over from the row before.
    ci.Messages = {m};
    std::vector<apipb::TryVoteMessage> got = TryMessages(ci);
    SCOPED_TRACE(c.text);
    if (!c.counts) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].message(), c.message);
    EXPECT_EQ(got[0].version(), c.version);
    EXPECT_EQ(got[0].author_id(), 77);
  }
}

}  // namespace
}  // namespace corpexapi
