#pragma once
// What a parsed request head means: the body's framing, the version and
// Host checks, the verdict on the fields' syntax, and which fields the
// handler sees. The parser notes the fields these rules need while it adds
// them; its caller applies the rules.
#include "protocol/refusal.hpp"
#include "protocol/request_head.hpp"
#include "protocol/request_parser.hpp"

namespace http {

// Settles the framing (`req.contentLength`) of a head RequestParser::finish()
// filled, checks its version and Host, then its fields' syntax, keeps only
// the fields a handler sees, and sets `req.host` (the Host value unless the
// target carried an authority). Returns the first refusal, in that order, or
// Refusal::None.
Refusal applyRequestRules(const ParsedHead& head, RequestHead& req);

}  // namespace http
