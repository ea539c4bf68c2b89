// Request bodies held whole: memory within the server's budget, spill files
// beyond it, and back to memory when the disk fails us.
#include "http/body_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <utility>

namespace http {
namespace {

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
      if (!memory_.grow(capacity)) throw std::bad_alloc();
      holdAll();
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
    if (!memory_.grow(size_ + n)) throw std::bad_alloc();
    std::copy_n(staged.data(), n, memory_.data() + size_);
    holdAll();
  }
  size_ += n;
}

bool StoredBody::growMemory(size_t capacity) {
  if (!store_ || !store_->reserve(capacity - reserved_)) return false;
  if (!memory_.grow(capacity)) {
    store_->release(capacity - reserved_);
    return false;
  }
  reserved_ = capacity;
  holdAll();
  return true;
}

// The budget holds all the memory the body has, which a recycled mapping can
// make more than was asked for.
void StoredBody::holdAll() {
  if (memory_.size() <= reserved_) return;
  store_->take(memory_.size() - reserved_);
  reserved_ = memory_.size();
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
  if (!memory_.grow(kStagingSize)) throw std::bad_alloc();
  store_->release(reserved_);
  reserved_ = 0;
  return true;
}

void StoredBody::moveToMemory() {
  spillFailed_ = true;
  MappedBuffer held;
  held.usePool(&store_->mappings());
  if (!held.grow(std::max<size_t>(size_, 1))) throw std::bad_alloc();
  read(0, held.data(), size_);
  ::close(fd_);
  fd_ = -1;
  memory_.swap(held);
  holdAll();
}

}  // namespace http
