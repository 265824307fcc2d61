/*
 * Checks the functions behind log page addresses by comparing whole strings: the escaped query,
 * the shape of a fresh token and the prefix chosen for an environment.
 */
#include "cmd/coordinator/logurl.h"

#include "gtest/gtest.h"

namespace {

TEST(LogURLTest, ValuesAreEscaped) {
  buildzu::BuilderRev main{.Name = "linux-amd64", .Rev = "abc"};
  EXPECT_EQ(coordinator::logsURL("http://192.0.2.1", main, "0f"),
            "http://192.0.2.1/temporarylogs?name=linux-amd64&rev=abc&st=0f");
  // With a sub-repository the two extra parameters follow st; the case above, without one, has
  // neither.
  buildzu::BuilderRev sub{.Name = "linux-amd64", .Rev = "abc", .SubName = "net", .SubRev = "def"};
  EXPECT_EQ(coordinator::logsURL("p", sub, "t"), "p/temporarylogs?name=linux-amd64&rev=abc&st=t&subName=net&subRev=def");
  // A value holding query syntax or markup cannot add parameters or break out of an attribute.
  buildzu::BuilderRev odd{.Name = "x&st=other", .Rev = "'><b>", .SubName = "a b", .SubRev = "#"};
  EXPECT_EQ(coordinator::logsURL("p", odd, "t"),
            "p/temporarylogs?name=x%26st%3Dother&rev=%27%3E%3Cb%3E&st=t&subName=a+b&subRev=%23");
}

TEST(LogURLTest, TokensAreRandom) {
  std::string a = coordinator::newLogToken(), b = coordinator::newLogToken();
  EXPECT_EQ(a.size(), 16u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Sixteen hex digits carry 64 bits, so two random tokens are equal by chance about once in 2^64
  // runs.
  EXPECT_NE(a, b);
}

TEST(LogURLTest, Prefixes) {
  buildenv::Environment env;
  env.StaticIP = "192.0.2.7";
  EXPECT_EQ(coordinator::logsURLPrefix(env, false), "http://192.0.2.7");
  EXPECT_EQ(coordinator::logsURLPrefix(env, true), "https://localhost:8119");
  // StaticIP stays set from above, so this also shows that production ignores it.
  env.IsProd = true;
  EXPECT_EQ(coordinator::logsURLPrefix(env, false), "https://farmer.zu.example");
}

}  // namespace
