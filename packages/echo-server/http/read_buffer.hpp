#pragma once
// The connection's read buffer: one pooled 4 KiB slice while heads are
// small, a larger one only while a large head or chunked body needs it, and
// none at all while the connection is idle.
#include <cstddef>
#include <memory>
#include <string_view>

namespace http {

class Worker;

class ReadBuffer {
 public:
  explicit ReadBuffer(Worker& worker) : worker_(worker) {}
  ~ReadBuffer() { release(); }
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;

  // [0, headEnd) holds the current request head, [pos, end) bytes read but
  // not used yet.
  size_t headEnd = 0;
  size_t pos = 0;
  size_t end = 0;

  char* data() { return buf_.get(); }
  size_t capacity() const { return cap_; }
  bool hasUnread() const { return pos < end; }

  void acquire();  // a pooled slice, unless one is held
  void release();  // hands a pooled slice back; holds nothing after
  void reserve(size_t capacity);
  // Moves bytes read ahead to the start, where the next head begins.
  void keepUnreadOnly();
  // Back to a pooled slice once a large head or body is done with.
  void shrinkWhenSmall();

 private:
  Worker& worker_;
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
};

}  // namespace http
