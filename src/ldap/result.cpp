/*
 * Gives LDAP result codes their names and builds the error value that carries a failed result. The
 * names sit in a constant table ordered by code, which ResultCodeName searches and whose size and
 * order are checked at compile time. MakeResultError looks the name up for the error's text and
 * attaches the code, matched DN and message as a ResultError for callers to inspect.
 */
#include "ldap/result.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "base/quote.h"

namespace quorvane::ldap {
namespace {

// `code` is an int, like the parameter of ResultCodeName, so the search compares the two without
// conversion. `name` views a string literal and stays valid for the life of the program.
struct NamedCode {
  int code;
  std::string_view name;
};

// Sorted by code, for the binary search below.
constexpr std::array kNames{
    NamedCode{0, "Success"},
    NamedCode{1, "Operations Error"},
    NamedCode{2, "Protocol Error"},
    NamedCode{3, "Time Limit Exceeded"},
    NamedCode{4, "Size Limit Exceeded"},
    NamedCode{5, "Compare False"},
    NamedCode{6, "Compare True"},
    NamedCode{7, "Auth Method Not Supported"},
    NamedCode{8, "Strong Auth Required"},
    NamedCode{10, "Referral"},
    NamedCode{11, "Admin Limit Exceeded"},
    NamedCode{12, "Unavailable Critical Extension"},
    NamedCode{13, "Confidentiality Required"},
    NamedCode{14, "Sasl Bind In Progress"},
    NamedCode{16, "No Such Attribute"},
    NamedCode{17, "Undefined Attribute Type"},
    NamedCode{18, "Inappropriate Matching"},
    NamedCode{19, "Constraint Violation"},
    NamedCode{20, "Attribute Or Value Exists"},
    NamedCode{21, "Invalid Attribute Syntax"},
    NamedCode{32, "No Such Object"},
    NamedCode{33, "Alias Problem"},
    NamedCode{34, "Invalid DN Syntax"},
    NamedCode{35, "Is Leaf"},
    NamedCode{36, "Alias Dereferencing Problem"},
    NamedCode{48, "Inappropriate Authentication"},
    NamedCode{49, "Invalid Credentials"},
    NamedCode{50, "Insufficient Access Rights"},
    NamedCode{51, "Busy"},
    NamedCode{52, "Unavailable"},
    NamedCode{53, "Unwilling To Perform"},
    NamedCode{54, "Loop Detect"},
    NamedCode{60, "Sort Control Missing"},
    NamedCode{61, "Result Offset Range Error"},
    NamedCode{64, "Naming Violation"},
    NamedCode{65, "Object Class Violation"},
    NamedCode{66, "Not Allowed On Non Leaf"},
    NamedCode{67, "Not Allowed On RDN"},
    NamedCode{68, "Entry Already Exists"},
    NamedCode{69, "Object Class Mods Prohibited"},
    NamedCode{70, "Results Too Large"},
    NamedCode{71, "Affects Multiple DSAs"},
    NamedCode{76, "Failed because of a problem related to the virtual list view"},
    NamedCode{80, "Other"},
    NamedCode{81, "Cannot establish a connection"},
    NamedCode{82, "An error occurred"},
    NamedCode{83, "LDAP encountered an error while encoding"},
    NamedCode{84, "LDAP encountered an error while decoding"},
    NamedCode{85, "LDAP timeout while waiting for a response from the server"},
    NamedCode{86, "The auth method requested in a bind request is unknown"},
    NamedCode{87, "An error occurred while encoding the given search filter"},
    NamedCode{88, "The user canceled the operation"},
    NamedCode{89, "An invalid parameter was specified"},
    NamedCode{90, "Out of memory error"},
    NamedCode{91, "A connection to the server could not be established"},
    NamedCode{92, "An attempt has been made to use a feature not supported LDAP"},
    NamedCode{93, "The controls required to perform the requested operation were not found"},
    NamedCode{94, "No results were returned from the server"},
    NamedCode{95, "There are more results in the chain of results"},
    NamedCode{96, "A loop has been detected. For example when following referrals"},
    NamedCode{97, "The referral hop limit has been exceeded"},
    NamedCode{100, "Invalid Response"},
    NamedCode{101, "Ambiguous Response"},
    NamedCode{112, "Tls Not Supported"},
    NamedCode{113, "Intermediate Response"},
    NamedCode{114, "Unknown Type"},
    NamedCode{118, "Operation was canceled"},
    NamedCode{119, "Server has no knowledge of the operation requested for cancellation"},
    NamedCode{120, "Too late to cancel the outstanding operation"},
    NamedCode{121,
              "The identified operation does not support cancellation or the cancel operation "
              "cannot be performed"},
    NamedCode{122,
              "An assertion control given in the LDAP operation evaluated to false causing the "
              "operation to not be performed"},
    NamedCode{123, "Authorization Denied"},
    NamedCode{200, "Network Error"},
    NamedCode{201, "Filter Compile Error"},
    NamedCode{202, "Filter Decompile Error"},
    NamedCode{203, "Debugging Error"},
    NamedCode{204, "Unexpected Message"},
    NamedCode{205, "Unexpected Response"},
    NamedCode{206, "Empty password not allowed by the client"},
    NamedCode{4096, "Refresh Required"},
};
// The array's size is deduced from its entries, so a line lost or added by accident stops the
// build here. Change the number together with the table.
static_assert(kNames.size() == 80);
// An entry out of order would make the binary search miss codes that are present. Equal neighbours
// pass this check, and the lookup would then find the first of them.
static_assert(std::ranges::is_sorted(kNames, {}, &NamedCode::code));

}  // namespace

std::string_view ResultCodeName(int code) {
  // Finds the first entry whose code is not less than `code`, which need not be equal because the
  // table has gaps. For 9 it lands on 10 (Referral), and the comparison below turns that into an
  // empty name; for 5000 it reaches the end, which must be tested before `it` is read.
  auto it = std::ranges::lower_bound(kNames, code, {}, &NamedCode::code);
  if (it == kNames.end() || it->code != code) return "";
  return it->name;
}

// Code 49 with the message "bad" gives the text: LDAP Result Code 49 "Invalid Credentials": bad. A
// code without a name keeps its number and shows an empty pair of quotes. The matched DN goes into
// the value alone, not into the text.
Error MakeResultError(std::uint16_t code, std::string matched_dn, std::string message) {
  // The text must be formatted before the return statement, which moves `message` into the
  // ResultError.
  std::string text =
      fmt::format("LDAP Result Code {} {}: {}", code, Quote(ResultCodeName(code)), message);
  return Error::WithValue(std::move(text),
                          ResultError{code, std::move(matched_dn), std::move(message)});
}

}  // namespace quorvane::ldap
