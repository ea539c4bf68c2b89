// Request bodies held whole: memory within the server's budget, spill files
// beyond it, and back to memory when the disk fails us.
#include "server/body_store.hpp"

#include <algorithm>
#include <new>
#include <utility>

#include "os/os.hpp"

namespace http {
namespace {

// The slice through which a spilled body is written.
constexpr size_t kStagingSize = 64 << 10;

std::string spillDirectoryFor(std::string configured) {
  return configured.empty() ? os::defaultSpillDirectory() : configured;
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

os::File BodyStore::openSpillFile() const { return os::openSpillFile(directory_); }

StoredBody::~StoredBody() {
  if (file_ != os::kNoFile) os::closeFile(file_);
  if (reserved_) store_.release(reserved_);
}

size_t StoredBody::read(size_t offset, char* dst, size_t n) const {
  if (offset >= size_) return 0;
  n = std::min(n, size_ - offset);
  if (file_ == os::kNoFile) {
    std::copy_n(memory_.data() + offset, n, dst);
    return n;
  }
  return os::readFileAt(file_, dst, n, offset);
}

char* StoredBody::room(size_t want, size_t& n) {
  want = std::max<size_t>(want, 1);
  if (file_ == os::kNoFile && memory_.size() - size_ < want) {
    const size_t needed = size_ + want;
    const size_t capacity = std::max(needed, memory_.size() * 2);
    if (!growMemory(capacity) && (spillFailed_ || !moveToFile(needed))) {
      // No file either: the body stays in memory, over the budget.
      if (!memory_.grow(capacity)) throw std::bad_alloc();
      holdAll();
    }
  }
  if (file_ != os::kNoFile) {
    n = std::min(want, memory_.size());
    return memory_.data();
  }
  n = std::min(want, memory_.size() - size_);
  return memory_.data() + size_;
}

void StoredBody::append(size_t n) {
  if (file_ != os::kNoFile && !os::writeFileAt(file_, memory_.data(), n, size_)) {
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
  if (!store_.reserve(capacity - reserved_)) return false;
  if (!memory_.grow(capacity)) {
    store_.release(capacity - reserved_);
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
  store_.take(memory_.size() - reserved_);
  reserved_ = memory_.size();
}

bool StoredBody::moveToFile(size_t expected) {
  os::File file = store_.openSpillFile();
  if (file == os::kNoFile) return false;
  // Claiming the space first makes a full disk fail here, not halfway.
  if (!os::reserveFileSpace(file, expected) || !os::writeFileAt(file, memory_.data(), size_, 0)) {
    os::closeFile(file);
    return false;
  }
  file_ = file;
  memory_.reset();
  if (!memory_.grow(kStagingSize)) throw std::bad_alloc();
  store_.release(reserved_);
  reserved_ = 0;
  return true;
}

void StoredBody::moveToMemory() {
  spillFailed_ = true;
  base::MappedBuffer held;
  held.usePool(&store_.mappings());
  if (!held.grow(std::max<size_t>(size_, 1))) throw std::bad_alloc();
  read(0, held.data(), size_);
  os::closeFile(file_);
  file_ = os::kNoFile;
  memory_.swap(held);
  holdAll();
}

}  // namespace http
