// A User-Name that the directory would match as another name. Directories compare names with
// the LDAP string preparation of RFC 4518 (section 2): some characters mapped to nothing
// (U+00AD, U+200B, U+FEFF, controls), other spaces to a blank, NFKC, and runs of blanks
// folded, outer blanks dropped; so " user1", "user\u00AD1" and a full-width "ｕｓｅｒ１" all
// bind as user1, while Duo is asked about the name as typed. Pure; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvane::app {

// Why `name` would be matched as another name, or nothing when it is its own. Letter case is
// not considered: the directory ignores it, and so may Duo. With `dn_template` (UserDn is a
// DN), a backslash is refused too, since it would be a DN escape ("user\31" is "user1").
std::optional<std::string> OtherNameInTheDirectory(std::string_view name, bool dn_template);

}  // namespace quorvane::app
