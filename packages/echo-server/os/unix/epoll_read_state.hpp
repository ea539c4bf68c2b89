#pragma once
// The epoll backend's own part of a socket's read state (unix/epoll_connection.cpp).

namespace asio::detail {
class epoll_reactor;
}

namespace os {

struct BackendReadState {
  // The reactor the socket is registered with, found at the first read:
  // the context's registry of services is searched under a lock.
  asio::detail::epoll_reactor* poller = nullptr;
  // Set by readNow when it found nothing: the readArriving started right
  // after it, with nothing run in between, waits without trying again.
  bool emptyJustNow = false;
};

}  // namespace os
