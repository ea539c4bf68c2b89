#pragma once
// The reason phrases of the status codes the server knows by name.
#include <string_view>

namespace http {

// The reason phrase of a status code, or "" for codes without one.
std::string_view reasonPhrase(int status);

}  // namespace http
