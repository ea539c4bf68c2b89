// The connection's read buffer, drawn from and returned to the worker's pool.
#include "server/read_buffer.hpp"

#include <cstring>

#include "server/worker.hpp"

namespace http {

void ReadBuffer::acquire() {
  if (buf_) return;
  buf_ = worker_.takeBuffer();
  cap_ = Worker::kReadBufferBytes;
}

void ReadBuffer::release() {
  if (!buf_) return;
  if (cap_ == Worker::kReadBufferBytes) worker_.giveBuffer(std::move(buf_));
  buf_.reset();
  cap_ = 0;
}

void ReadBuffer::keepUnreadOnly() {
  headEnd_ = 0;
  if (pos_ == 0) return;
  std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
  end_ -= pos_;
  pos_ = 0;
}

void ReadBuffer::reserve(size_t capacity) {
  if (capacity <= cap_) return;
  auto bigger = std::unique_ptr<char[]>(new char[capacity]);
  if (end_) std::memcpy(bigger.get(), buf_.get(), end_);
  release();
  buf_ = std::move(bigger);
  cap_ = capacity;
}

void ReadBuffer::shrinkWhenSmall() {
  if (cap_ <= Worker::kReadBufferBytes || end_ > Worker::kReadBufferBytes) return;
  auto small = worker_.takeBuffer();
  std::memcpy(small.get(), buf_.get(), end_);
  buf_ = std::move(small);
  cap_ = Worker::kReadBufferBytes;
}

}  // namespace http
