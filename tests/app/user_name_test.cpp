// User names that the directory would match as another name, refused when Duo is on.
#include "app/user_name.h"

#include <string>

#include <gtest/gtest.h>

namespace quorvane::app {
namespace {

// Letter case is the one difference let through; a name that preparation would alter in another
// way, such as by trimming a blank or composing an accent, must be refused.
TEST(OtherNameInTheDirectoryTest, NamesThatLdapPreparationChangesAreRefusedCaseAside) {
  struct Case {
    const char* what;
    std::string name;
    bool dn_template;
    bool refused;
  };
  const Case cases[] = {
      {"plain", "user1", true, false},
      {"letter case is Duo's to decide", "uSeR1", true, false},
      {"an inner blank", "ann smith", true, false},
      {"accented, composed", "jos\xc3\xa9", true, false},
      {"a leading blank", " user1", true, true},
      {"a trailing blank", "user1 ", true, true},
      {"two inner blanks", "ann  smith", true, true},
      {"a tab", "user\t1", true, true},
      {"a soft hyphen", "user\xc2\xad" "1", true, true},
      {"a zero width space", "user\xe2\x80\x8b" "1", true, true},
      {"a byte order mark", "\xef\xbb\xbfuser1", true, true},
      {"a no-break space", "ann\xc2\xa0smith", true, true},
      {"an ideographic space", "ann\xe3\x80\x80smith", true, true},
      {"full-width letters", "\xef\xbd\x95\xef\xbd\x93\xef\xbd\x85\xef\xbd\x92\xef\xbc\x91", true,
       true},
      {"accented, decomposed", "jose\xcc\x81", true, true},
      {"a ligature", "\xef\xac\x81nn", true, true},
      {"not UTF-8", "user\xff", true, true},
      {"a backslash in a DN", "user\\31", true, true},
      {"a backslash in a down-level name", "user\\31", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the presence of a result is compared, not the reason it carries.
    EXPECT_EQ(OtherNameInTheDirectory(c.name, c.dn_template).has_value(), c.refused);
  }
}

}  // namespace
}  // namespace quorvane::app
