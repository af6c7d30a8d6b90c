// The request log read request by request. Serving threads run side by side, so the lines of
// requests in flight together interleave in any order; the lines of one request keep theirs and
// all carry its number, which is the millisecond it began and so may be another request's too.
// A test therefore compares each request's own lines, never the order of lines of different
// requests.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "support/quorvane_server.h"

namespace quorvane::testing {

// The messages of `lines` told apart by request, for `expected`: the messages each request
// should have logged, in order. When `lines` are exactly those, interleaved in any way, each
// request's lines under one number, the result equals `expected`. Otherwise it is the messages
// grouped by number, in the order the numbers first appear, which a comparison with `expected`
// then prints.
std::vector<std::vector<std::string>> ByRequest(
    const std::vector<RequestLine>& lines, const std::vector<std::vector<std::string>>& expected);

// The request-log lines since the last call, once there are as many as `expected` holds (or
// 30 s have passed), told apart by request as ByRequest does.
std::vector<std::vector<std::string>> NewRequests(
    QuorvaneServer& server, const std::vector<std::vector<std::string>>& expected);

}  // namespace quorvane::testing
