// The root certificates that the Duo client trusts, as PEM text. The server binary links the
// five carried roots (duo_roots.pem); a test build links its test CA instead. Nothing else
// adds to this set, and the operating system's store is never consulted.
#pragma once

#include <string_view>

namespace quorvane::duo {

std::string_view DuoRootsPem();

}  // namespace quorvane::duo
