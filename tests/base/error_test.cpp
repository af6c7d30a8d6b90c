/*
 * Checks that wrapping errors with Errorf builds one line of text while the inner errors stay
 * reachable, by Cause and by the type of an attached value.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

struct Code {
  int value;
};

TEST(ErrorTest, WrapPutsInnerTextAtPlaceholderAndKeepsValueReachable) {
  Error inner = Error::WithValue("LDAP Result Code 49 \"Invalid Credentials\": ", Code{49});
  Error middle = Errorf("Error while checking user {}: {}", "ann", inner);
  Error outer = Errorf("LDAP auth for user {} failed with error: {}", "ann", middle);
  EXPECT_EQ(outer.Text(),
            "LDAP auth for user ann failed with error: Error while checking user ann: "
            "LDAP Result Code 49 \"Invalid Credentials\": ");
  ASSERT_NE(outer.Cause(), nullptr);
  EXPECT_EQ(outer.Cause()->Text(), middle.Text());
  // The value sits two levels down, so Find has to follow the whole chain of causes.
  const Code* code = outer.Find<Code>();
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(code->value, 49);
  EXPECT_EQ(Error("plain").Find<Code>(), nullptr);
}

}  // namespace
}  // namespace quorvane
