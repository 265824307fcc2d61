/*
 * Pins the encoded form of the corpus's mutation messages byte for byte, along with the presence
 * of empty parts, the treatment of unknown and malformed input, and the schema's declaration
 * order. The last test has protoc decode what the generated code encoded, as a check from outside
 * that code.
 */
#include <string>

#include "corpex/corpexpb/corpex.pb.h"
#include "corpex/corpexpb/testing_protoc.h"
#include "gtest/gtest.h"

namespace corpexpb {
namespace {

std::string Encode(const Mutation& m) {
  std::string out;
  EXPECT_TRUE(m.SerializeToString(&out));
  return out;
}

TEST(Corpexpb, WireForms) {
  // An empty issue part is present: field 1, length 0.
  Mutation m;
  m.mutable_github_issue();
  // The tag 0x0a is 1 << 3 | 2, a length-delimited field 1. The explicit size is needed because
  // the bytes include a NUL.
  EXPECT_EQ(Encode(m), std::string("\x0a\x00", 2));
  Mutation back;
  ASSERT_TRUE(back.ParseFromString(Encode(m)));
  EXPECT_TRUE(back.has_github_issue());
  EXPECT_FALSE(back.has_git());
  EXPECT_EQ(back.github_issue().number(), 0);

  // A false BoolChange is a present, empty message.
  GithubIssueMutation im;
  im.mutable_closed()->set_val(false);
  std::string enc;
  ASSERT_TRUE(im.SerializeToString(&enc));
  // The tag 19 << 3 | 2 is 154, which takes two varint bytes: 0x9a is the low seven bits (26) plus
  // the continuation bit, and 0x01 adds 128. The false val is a default and is not written.
  EXPECT_EQ(enc, std::string("\x9a\x01\x00", 3));  // field 19, length 0
  GithubIssueMutation im2;
  ASSERT_TRUE(im2.ParseFromString(enc));
  EXPECT_TRUE(im2.has_closed());
  EXPECT_FALSE(im2.closed().val());
  EXPECT_FALSE(im2.has_locked());

  // Repeated int64 fields are packed.
  GithubIssueMutation da;
  da.add_deleted_assignees(5);
  da.add_deleted_assignees(300);
  ASSERT_TRUE(da.SerializeToString(&enc));
  // After the tag for field 11 and the length 3 come 5 in one byte and 300 in two: 300 is 2 * 128
  // + 44, and 44 with the continuation bit is 0xac.
  EXPECT_EQ(enc, std::string("\x5a\x03\x05\xac\x02", 5));

  // The fields that go out of declaration order keep their numbers.
  Mutation g;
  g.mutable_git()->mutable_commit()->set_sha1("ab");
  g.mutable_github()->set_owner("o");
  g.mutable_gerrit()->set_project("p");
  // The parts follow their field numbers 2, 3 and 4. The literal breaks before "ab" because a and
  // b are hex digits and would otherwise join the \x02 escape.
  EXPECT_EQ(Encode(g), std::string("\x12\x06\x12\x04\x0a\x02" "ab"
                                   "\x1a\x03\x0a\x01o"
                                   "\x22\x03\x0a\x01p",
                                   18));
}

TEST(Corpexpb, DecodingUnknownAndMalformedInput) {
  // A field this version does not know (a newer writer's) is skipped.
  std::string newer = std::string("\x12\x04\x0a\x02\x0a\x00", 6) + std::string("\xc0\x3e\x07", 3);  // field 1000
  Mutation m;
  // The last three bytes are the varint tag 8000 (1000 << 3 | 0) and the value 7.
  ASSERT_TRUE(m.ParseFromString(newer));
  EXPECT_TRUE(m.git().has_repo());

  // Truncated lengths and varints, and wire types that do not exist.
  for (std::string bad : {std::string("\x0a\x05\x00", 3), std::string("\x0a", 1),
                          std::string("\x12\x02\x0a\xff", 4), std::string("\x0f", 1)}) {
    // In turn: a length of 5 with one byte left, a tag without a length, an inner length that runs
    // past its two-byte message, and wire type 7.
    Mutation x;
    EXPECT_FALSE(x.ParseFromString(bad)) << testing::PrintToString(bad);
  }
}

TEST(Corpexpb, DescriptorOrderAndText) {
  const google::protobuf::FileDescriptor* f = Mutation::descriptor()->file();
  EXPECT_EQ(f->name(), "corpex/corpexpb/corpex.proto");
  EXPECT_EQ(f->package(), "corpexpb");
  // The count and the indexes below pin the declaration order, so adding or moving a top-level
  // message means updating them.
  ASSERT_EQ(f->message_type_count(), 22);
  EXPECT_EQ(f->message_type(0)->full_name(), "corpexpb.Mutation");
  EXPECT_EQ(f->message_type(15)->full_name(), "corpexpb.GitMutation");
  EXPECT_EQ(f->message_type(21)->full_name(), "corpexpb.GitRef");
  ASSERT_EQ(f->dependency_count(), 1);
  EXPECT_EQ(f->dependency(0)->name(), "google/protobuf/timestamp.proto");

  Mutation m;
  m.mutable_git()->mutable_repo()->set_zu_repo("zu");
  EXPECT_EQ(m.ShortDebugString(), "git { repo { zu_repo: \"zu\" } }");
}

// protoc, the schema's own compiler, reads our encoding as we meant it.
TEST(Corpexpb, ProtocDecodesPayloads) {
  Mutation m;
  GithubIssueMutation* im = m.mutable_github_issue();
  im->set_owner("zulang");
  im->set_repo("zu");
  im->set_number(42);
  im->add_deleted_assignees(5);
  im->add_deleted_assignees(300);
  im->mutable_closed();
  im->mutable_created()->set_seconds(1500000000);
  im->mutable_body_change()->set_val("");
  im->add_add_label()->set_id(7);
  absl::StatusOr<std::string> out = testutil::ProtocDecodeMutation(Encode(m));
  ASSERT_TRUE(out.ok()) << out.status();
  // Fields print by number, not in the order set above. Empty closed and body_change still show,
  // as their presence is encoded even though their values are defaults.
  EXPECT_EQ(*out,
            "github_issue {\n"
            "  owner: \"zulang\"\n"
            "  repo: \"zu\"\n"
            "  number: 42\n"
            "  created {\n"
            "    seconds: 1500000000\n"
            "  }\n"
            "  deleted_assignees: 5\n"
            "  deleted_assignees: 300\n"
            "  closed {\n"
            "  }\n"
            "  add_label {\n"
            "    id: 7\n"
            "  }\n"
            "  body_change {\n"
            "  }\n"
            "}\n");
}

}  // namespace
}  // namespace corpexpb
