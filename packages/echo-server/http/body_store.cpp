// Request bodies held whole: memory within the server's budget, spill files
// beyond it, and back to memory when the disk fails us.
#include "http/body_store.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace http {
namespace {

// Buffers from this size on get a mapping of their own.
constexpr size_t kMapThreshold = 256 << 10;
// The slice through which a spilled body is written.
constexpr size_t kStagingSize = 64 << 10;

bool writeAll(int fd, const char* p, size_t n, off_t at) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, p, n, at);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
    at += w;
  }
  return true;
}

// Where temporary files belong: $TMPDIR as Unix tools honour it, else
// /var/tmp (large files; /tmp is often memory-backed).
std::string spillDirectoryFor(std::string configured) {
  if (!configured.empty()) return configured;
  const char* env = std::getenv("TMPDIR");
  return env && *env ? env : "/var/tmp";
}

}  // namespace

BodyStore::BodyStore(size_t memoryBudget, std::string spillDirectory)
    : budget_(memoryBudget), directory_(spillDirectoryFor(std::move(spillDirectory))) {}

bool BodyStore::reserve(size_t n) {
  size_t held = held_.load(std::memory_order_relaxed);
  do {
    if (n > budget_ || held > budget_ - n) return false;
  } while (!held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
  return true;
}

void BodyStore::take(size_t n) { held_.fetch_add(n, std::memory_order_relaxed); }

void BodyStore::release(size_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }

int BodyStore::openSpillFile() const {
  return ::open(directory_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
}

bool MappedBuffer::resize(size_t n) {
  if (n == size_) return true;
  if (n == 0) {
    reset();
    return true;
  }
  void* p;
  if (n < kMapThreshold && !mapped_) {
    p = std::realloc(data_, n);
    if (!p) return false;
  } else if (mapped_) {
    p = ::mremap(data_, size_, n, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) return false;
  } else {
    p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (p == MAP_FAILED) return false;
    if (data_) std::memcpy(p, data_, size_);
    std::free(data_);
    mapped_ = true;
  }
  data_ = static_cast<char*>(p);
  size_ = n;
  return true;
}

void MappedBuffer::reset() {
  if (mapped_)
    ::munmap(data_, size_);
  else
    std::free(data_);
  data_ = nullptr;
  size_ = 0;
  mapped_ = false;
}

void MappedBuffer::swap(MappedBuffer& other) noexcept {
  std::swap(data_, other.data_);
  std::swap(size_, other.size_);
  std::swap(mapped_, other.mapped_);
}

StoredBody::~StoredBody() {
  if (fd_ >= 0) ::close(fd_);
  if (store_ && reserved_) store_->release(reserved_);
}

size_t StoredBody::read(size_t offset, char* dst, size_t n) const {
  if (offset >= size_) return 0;
  n = std::min(n, size_ - offset);
  if (fd_ < 0) {
    std::copy_n(memory_.data() + offset, n, dst);
    return n;
  }
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd_, dst + done, n - done, static_cast<off_t>(offset + done));
    if (r <= 0) break;
    done += static_cast<size_t>(r);
  }
  return done;
}

char* StoredBody::room(size_t want, size_t& n) {
  want = std::max<size_t>(want, 1);
  if (fd_ < 0 && memory_.size() - size_ < want) {
    const size_t needed = size_ + want;
    const size_t capacity = std::max(needed, memory_.size() * 2);
    if (!growMemory(capacity) && (spillFailed_ || !moveToFile(needed))) {
      // No file either: the body stays in memory, over the budget.
      store_->take(capacity - reserved_);
      reserved_ = capacity;
      if (!memory_.resize(capacity)) throw std::bad_alloc();
    }
  }
  if (fd_ >= 0) {
    n = std::min(want, memory_.size());
    return memory_.data();
  }
  n = std::min(want, memory_.size() - size_);
  return memory_.data() + size_;
}

void StoredBody::append(size_t n) {
  if (fd_ >= 0 && !writeAll(fd_, memory_.data(), n, static_cast<off_t>(size_))) {
    // The disk is full or failing: the body comes back to memory and stays there.
    std::string staged(memory_.data(), n);
    moveToMemory();
    if (!memory_.resize(size_ + n)) throw std::bad_alloc();
    std::copy_n(staged.data(), n, memory_.data() + size_);
    store_->take(n);
    reserved_ += n;
  }
  size_ += n;
}

bool StoredBody::growMemory(size_t capacity) {
  if (!store_ || !store_->reserve(capacity - reserved_)) return false;
  if (!memory_.resize(capacity)) {
    store_->release(capacity - reserved_);
    return false;
  }
  reserved_ = capacity;
  return true;
}

bool StoredBody::moveToFile(size_t expected) {
  if (!store_) return false;
  int fd = store_->openSpillFile();
  if (fd < 0) return false;
  // Claiming the space first makes a full disk fail here, not halfway.
  if (::posix_fallocate(fd, 0, static_cast<off_t>(expected)) != 0 ||
      !writeAll(fd, memory_.data(), size_, 0)) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  memory_.reset();
  if (!memory_.resize(kStagingSize)) throw std::bad_alloc();
  store_->release(reserved_);
  reserved_ = 0;
  return true;
}

void StoredBody::moveToMemory() {
  spillFailed_ = true;
  MappedBuffer held;
  if (!held.resize(std::max<size_t>(size_, 1))) throw std::bad_alloc();
  read(0, held.data(), size_);
  ::close(fd_);
  fd_ = -1;
  store_->take(held.size());
  reserved_ = held.size();
  memory_.swap(held);
}

}  // namespace http
