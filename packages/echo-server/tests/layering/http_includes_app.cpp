// Compiled as a source of the http library would be, to show that an application header is out
// of its reach. An http header must resolve first, so the failure below cannot come from a
// broken include path.
#include "http/request.hpp"

// Expected to fail: "echo_handler.hpp" not found.
#include "echo_handler.hpp"
