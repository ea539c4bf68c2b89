#pragma once
// The Asio backend's own part of each object of os/loop.hpp, which only
// any/asio_loop.cpp and the asio_socket.cpp of the platform read: Asio's
// objects themselves (any/asio_objects.hpp), held behind pointers so no
// header above this seam sees an Asio type.
#include <memory>

namespace os {

struct AsioLoop;
struct AsioSleep;
struct AsioSocket;
struct AsioListener;
struct AsioAcceptor;

// Deleters defined beside the types they free.
struct AsioFree {
  void operator()(AsioLoop*) const;
  void operator()(AsioSleep*) const;
  void operator()(AsioSocket*) const;
  void operator()(AsioListener*) const;
  void operator()(AsioAcceptor*) const;
};

struct LoopState {
  std::unique_ptr<AsioLoop, AsioFree> impl;
};
struct SleepState {
  std::unique_ptr<AsioSleep, AsioFree> impl;
};
// A connection accepted on (and already bound to) the loop it is for, or
// one taken off its loop, held by its handle alone.
struct AcceptedState {
  std::unique_ptr<AsioSocket, AsioFree> socket;
};
struct SocketState {
  std::unique_ptr<AsioSocket, AsioFree> impl;
  bool drained = false;
};
struct ListenerState {
  std::unique_ptr<AsioListener, AsioFree> impl;
};
struct AcceptorState {
  std::unique_ptr<AsioAcceptor, AsioFree> impl;
};

}  // namespace os
