// Compiled as a source of the http library would be, to show that an application header is out
// of its reach: the first include must resolve, the second must not.
#include "http/request.hpp"
#include "echo_handler.hpp"
