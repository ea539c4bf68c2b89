#pragma once
// The route table and the CORS wrapper every route goes through.
#include "server/handler.hpp"

namespace echo {

// Wraps `next` so every reply carries the permissive CORS headers and every
// OPTIONS request is answered with 204 without calling `next`.
http::Handler corsHandler(http::Handler next);

// The request multiplexer with the routes "/", "/echo" and "/api/echo".
http::Handler EchoRouter();

}  // namespace echo
