#pragma once
// The connection backend's part of a socket's read state where it keeps
// none: every backend but Linux's epoll one.

namespace os {

struct BackendReadState {};

}  // namespace os
