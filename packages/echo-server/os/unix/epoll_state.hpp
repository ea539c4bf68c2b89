#pragma once
// The epoll backend's own part of each object of os/loop.hpp, which only
// unix/epoll_loop.cpp reads.
#include <atomic>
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
  EpollLoop* loop = nullptr;  // set while linked
  std::chrono::steady_clock::time_point when{};
  std::coroutine_handle<> waiter;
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

// What an epoll event's data.ptr points at.
struct Registration {
  enum Kind : uint8_t { Wake, Socket, Acceptor };
  Kind kind = Socket;
  void* owner = nullptr;  // the SocketState or AcceptorState
};

struct SocketState {
  Registration registration;
  int fd = -1;
  EpollLoop* loop = nullptr;
  void* reader = nullptr;  // the pending Socket::Read or Socket::Readable
  bool readerIsRead = false;
  std::coroutine_handle<> readWaiter;
  void* writer = nullptr;  // the pending Socket::Send
  std::coroutine_handle<> writeWaiter;
  // False only while no read-side edge has come since a read found the
  // socket empty (EAGAIN, or the kernel reported nothing left unread).
  bool readable = true;
  bool writable = true;
  bool registered = false;  // on the loop's poller (from its first wait on)
};

struct ListenerState {
  // Read by acceptors on their loops' threads, to know it is still open.
  std::atomic<int> fd{-1};
};

struct AcceptorState {
  Registration registration;
  ListenerState* listener = nullptr;
  int fd = -1;
  EpollLoop* loop = nullptr;
  void* waiter = nullptr;  // the pending Acceptor::Accept
  std::coroutine_handle<> waiterHandle;
  bool registered = false;  // on the loop's epoll now
  bool readable = true;     // no accept found the queue empty since the last event
};

}  // namespace os
