#pragma once
// The connection's read buffer: one pooled 4 KiB slice while heads are
// small, a larger one only while a large head (and room for the body after
// it) needs it, and none at all while the connection waits with nothing
// read ahead.
#include <cassert>
#include <cstddef>
#include <memory>
#include <string_view>

#include "os/loop.hpp"

namespace http {

class Worker;

// Its bytes, in order: [0, headEnd) the current request head, [headEnd,
// pos) bytes used since, [pos, end) bytes read but not used yet, and
// [end, capacity) room for more. Each change keeps that order, checked in
// builds with assertions.
class ReadBuffer final : public os::ReadSink {
 public:
  explicit ReadBuffer(Worker& worker) : worker_(worker) {}
  ~ReadBuffer() { release(); }
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;

  char* data() { return buf_.get(); }
  size_t capacity() const { return cap_; }
  // Bytes held from the start, head included.
  size_t size() const { return end_; }

  std::string_view unread() const { return std::string_view(buf_.get() + pos_, end_ - pos_); }
  bool hasUnread() const { return pos_ < end_; }
  void consume(size_t n) {
    pos_ += n;
    checkOrder();
  }

  // Where the next read goes, and how much of it was read.
  char* room() { return buf_.get() + end_; }
  size_t roomSize() const { return cap_ - end_; }
  void filled(size_t n) {
    end_ += n;
    checkOrder();
  }

  // The head ends after its first `size` bytes; what follows is unread.
  void headParsed(size_t size) {
    headEnd_ = pos_ = size;
    checkOrder();
  }
  // Once all is used: the room after the head is free again.
  void reuseAfterHead() {
    assert(!hasUnread());
    pos_ = end_ = headEnd_;
  }
  // Moves bytes read ahead to the start, where the next head begins.
  void keepUnreadOnly();

  // As a read's sink: a slice is taken for the read and given back when it
  // brought nothing and nothing else is held.
  std::span<char> space() override {
    acquire();
    return {room(), roomSize()};
  }
  void settle(size_t n) override {
    filled(n);
    if (end_ == 0) release();
  }

  void acquire();  // a pooled slice, unless one is held
  void release();  // hands a pooled slice back; holds nothing after
  void reserve(size_t capacity);
  // Back to a pooled slice once a large head or body is done with.
  void shrinkWhenSmall();

 private:
  void checkOrder() const { assert(headEnd_ <= pos_ && pos_ <= end_ && end_ <= cap_); }

  Worker& worker_;
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  size_t headEnd_ = 0;
  size_t pos_ = 0;
  size_t end_ = 0;
};

}  // namespace http
