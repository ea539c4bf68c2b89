#pragma once
// The replies the server makes by itself through the normal reply path: 417,
// the "OPTIONS *" answer, and the multiplexer's 400, 404 and 307. Refusals
// of a bad head are protocol/refusal.hpp's; the interim "100 Continue" is
// interim_reply.hpp's.
#include <string>

#include "base/task.hpp"

namespace http {

class ResponseWriter;
struct Request;

// 417 to an expectation the server does not know.
void replyExpectationFailed(ResponseWriter& w);

// "OPTIONS *": 200 with an empty body, after reading and throwing away at
// most 4,096 bytes of a request body.
base::Task<void> replyOptionsStar(ResponseWriter& w, Request& r);

// The multiplexer's answer to the target "*" (400).
void replyStarTarget(ResponseWriter& w, const Request& r);
// 404 for a path no route matches.
base::Task<void> replyNotFound(ResponseWriter& w);
// 307 to the cleaned path (`location`, with the raw query added here).
base::Task<void> replyRedirect(ResponseWriter& w, const Request& r, std::string location);

}  // namespace http
