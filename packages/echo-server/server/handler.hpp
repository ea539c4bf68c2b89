#pragma once
// A request handler: the shape shared by the multiplexer, the CORS wrapper
// and the echo handler. Handlers are coroutines because reading the body
// and writing a large reply wait on the connection.
#include <functional>

#include "base/task.hpp"

namespace http {

class ResponseWriter;
struct Request;

using Handler = std::function<base::Task<void>(ResponseWriter&, Request&)>;

// For a handler written as a plain function that has already answered: the
// common paths pass the next handler's awaitable straight through, so only
// the rarely taken ones need a coroutine frame of their own.
inline base::Task<void> answered() { co_return; }

}  // namespace http
