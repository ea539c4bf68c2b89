#pragma once
// The coroutine type the server runs on: a task that starts when awaited,
// hands control straight back to its awaiter when it ends (no trip through
// the event loop), and carries its result or exception there; and the roots
// of a thread's tasks, started detached and destroyed with their owner.
//
// Frames come from FrameCache (base/frame_cache.hpp): a request runs a dozen
// short coroutines, each frame reused from the thread's cache of its size.
#include <cassert>
#include <coroutine>
#include <exception>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/frame_cache.hpp"

namespace base {

template <typename T = void>
class Task;

namespace task_detail {

// What every task's promise has: the frame's memory, the awaiter to resume
// at the end, and an exception on its way there.
struct PromiseBase {
  static void* operator new(std::size_t size) { return FrameCache::allocate(size); }
  static void operator delete(void* p, std::size_t size) { FrameCache::deallocate(p, size); }

  std::suspend_always initial_suspend() noexcept { return {}; }

  struct FinalAwaiter {
    bool await_ready() const noexcept { return false; }
    template <typename P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
      return h.promise().continuation;
    }
    void await_resume() const noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { exception = std::current_exception(); }

  void rethrowIfFailed() {
    if (exception) std::rethrow_exception(std::exchange(exception, nullptr));
  }

  std::coroutine_handle<> continuation = std::noop_coroutine();
  std::exception_ptr exception;
};

template <typename T>
struct Promise : PromiseBase {
  Task<T> get_return_object() noexcept;
  template <typename U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
  T take() {
    rethrowIfFailed();
    return std::move(*value);
  }
  std::optional<T> value;
};

template <>
struct Promise<void> : PromiseBase {
  Task<void> get_return_object() noexcept;
  void return_void() noexcept {}
  void take() { rethrowIfFailed(); }
};

}  // namespace task_detail

// Owns its frame until it ends; awaiting it runs it to its end on the
// awaiter's behalf and gives its result (or throws its exception).
template <typename T>
class [[nodiscard]] Task {
 public:
  using promise_type = task_detail::Promise<T>;
  using Handle = std::coroutine_handle<promise_type>;

  Task() = default;
  explicit Task(Handle h) : h_(h) {}
  Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  Task& operator=(Task&& o) noexcept {
    if (this != &o) {
      if (h_) h_.destroy();
      h_ = std::exchange(o.h_, {});
    }
    return *this;
  }
  ~Task() {
    if (h_) h_.destroy();
  }

  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiter) noexcept {
    h_.promise().continuation = awaiter;
    return h_;
  }
  T await_resume() { return h_.promise().take(); }

  // Gives up ownership of the frame, not yet started (TaskRoots::start).
  Handle release() { return std::exchange(h_, {}); }

 private:
  Handle h_;
};

namespace task_detail {
template <typename T>
Task<T> Promise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Task<void> Promise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}
}  // namespace task_detail

// The detached tasks of one thread (a worker's connections and its accept
// loop). Each root runs until it ends, then frees itself; destroyAll()
// destroys the roots still suspended, with everything they own, on the
// thread that calls it (their own), once their event loop has stopped.
// An exception that leaves a root is passed to `failed`; the root ends.
class TaskRoots {
 public:
  using FailureSink = void (*)(void* context, std::exception_ptr);
  TaskRoots(FailureSink failed, void* context) : failed_(failed), context_(context) {}
  ~TaskRoots() { assert(!first_ && "roots left: destroyAll() runs on the owning thread first"); }
  TaskRoots(const TaskRoots&) = delete;
  TaskRoots& operator=(const TaskRoots&) = delete;

  // Makes `body` a root of this set and returns its handle, not yet
  // started: resuming it (at once, or posted to the loop) starts it.
  std::coroutine_handle<> adopt(Task<void> body);
  // Runs `body` as a root of this set, at once, until its first wait.
  void start(Task<void> body) { adopt(std::move(body)).resume(); }

  void destroyAll();
  bool empty() const { return first_ == nullptr; }

 private:
  struct Link {
    Link* prev = nullptr;
    Link* next = nullptr;
  };
  struct Root;
  // The root's frame unlinks itself as it is freed, at its end or by
  // destroyAll().
  struct RootPromise : task_detail::PromiseBase, Link {
    Root get_return_object() noexcept;
    void return_void() noexcept {}
    std::suspend_never final_suspend() noexcept { return {}; }
    ~RootPromise() { set->unlink(*this); }
    TaskRoots* set = nullptr;
  };
  struct Root {
    using promise_type = RootPromise;
    std::coroutine_handle<RootPromise> h;
  };
  static Root run(TaskRoots* set, Task<void> body);
  void link(Link& l);
  void unlink(Link& l);

  FailureSink failed_;
  void* context_;
  Link* first_ = nullptr;
};

inline TaskRoots::Root TaskRoots::RootPromise::get_return_object() noexcept {
  return Root{std::coroutine_handle<RootPromise>::from_promise(*this)};
}

inline TaskRoots::Root TaskRoots::run(TaskRoots* set, Task<void> body) {
  try {
    co_await body;
  } catch (...) {
    set->failed_(set->context_, std::current_exception());
  }
}

inline std::coroutine_handle<> TaskRoots::adopt(Task<void> body) {
  const Root r = run(this, std::move(body));
  r.h.promise().set = this;
  link(r.h.promise());
  return r.h;
}

inline void TaskRoots::destroyAll() {
  while (first_)
    std::coroutine_handle<RootPromise>::from_promise(*static_cast<RootPromise*>(first_)).destroy();
}

inline void TaskRoots::link(Link& l) {
  l.prev = nullptr;
  l.next = first_;
  if (first_) first_->prev = &l;
  first_ = &l;
}

inline void TaskRoots::unlink(Link& l) {
  if (l.prev)
    l.prev->next = l.next;
  else
    first_ = l.next;
  if (l.next) l.next->prev = l.prev;
  l.prev = l.next = nullptr;
}

}  // namespace base
