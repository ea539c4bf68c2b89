#pragma once
// The epoll backend's own part of each object of os/loop.hpp, which only
// unix/epoll_loop.cpp reads.
#include <chrono>
#include <coroutine>
#include <cstdint>
#include <utility>

namespace os {

class EpollLoop;

struct LoopState {
  EpollLoop* impl = nullptr;
};

// A sleeping coroutine, linked into its loop's list of sleepers.
struct SleepState {
  SleepState* prev = nullptr;
  SleepState* next = nullptr;
  std::coroutine_handle<> waiter;
  bool linked = false;
};

// A descriptor on no loop yet; closed when destroyed unless taken.
struct AcceptedState {
  int fd = -1;
  AcceptedState() = default;
  explicit AcceptedState(int f) : fd(f) {}
  AcceptedState(AcceptedState&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  AcceptedState& operator=(AcceptedState&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~AcceptedState();
};

// One registration with the loop's poller: the events it has seen since
// the waits that consumed them, and the waits pending on it.
struct Registration {
  void* owner = nullptr;  // what the registration belongs to (socket or acceptor)
  uint8_t kind = 0;
};

struct SocketState {
  Registration registration;
  int fd = -1;
  EpollLoop* loop = nullptr;
  void* reader = nullptr;  // the pending read-side wait, if any
  void* writer = nullptr;  // the pending write-side wait, if any
  bool readable = true;    // an edge has come since a read last found nothing
  bool writable = true;
  bool drained = false;       // the last read emptied the socket
  bool emptyJustNow = false;  // readNow found nothing, with no turn of the loop since
};

struct ListenerState {
  int fd = -1;
};

struct AcceptorState {
  Registration registration;
  int fd = -1;
  EpollLoop* loop = nullptr;
  void* waiter = nullptr;
  bool readable = true;
};

}  // namespace os
