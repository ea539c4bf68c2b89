#pragma once
// Where whole request bodies are held while a handler needs them: in memory
// while all connections together stay within a budget, beyond it in an
// unnamed temporary file, so a burst of large uploads cannot exhaust memory.
#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/mapped_buffer.hpp"
#include "os/os.hpp"

namespace http {

// Shared by every connection of a server.
class BodyStore {
 public:
  BodyStore(size_t memoryBudget, std::string spillDirectory);

  // Takes `n` bytes of the budget; false (taking nothing) when they do not fit.
  bool reserve(size_t n);
  // Takes `n` bytes whether they fit or not: a body that no file can take.
  void take(size_t n);
  void release(size_t n);

  // A temporary file that is gone once closed, even after a crash, or
  // os::kNoFile when none can be made.
  os::File openSpillFile() const;

  // Large bodies' memory, recycled between bodies; outside the budget.
  base::MappingPool& mappings() { return mappings_; }

 private:
  base::MappingPool mappings_;
  std::atomic<size_t> held_{0};
  const size_t budget_;
  const std::string directory_;
};

// One request body, held whole: in memory or in a spill file.
class StoredBody {
 public:
  // Held within `store`'s budget; the store outlives the body.
  explicit StoredBody(BodyStore& store) : store_(store) { memory_.usePool(&store.mappings()); }
  ~StoredBody();
  StoredBody(const StoredBody&) = delete;
  StoredBody& operator=(const StoredBody&) = delete;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool inFile() const { return file_ != os::kNoFile; }
  // The bytes, when held in memory.
  std::string_view memory() const { return {memory_.data(), size_}; }
  // Copies up to `n` bytes from `offset` into `dst`; returns how many.
  size_t read(size_t offset, char* dst, size_t n) const;

  // For the body reader: space for up to `want` more bytes at the end (at
  // least one), in memory while the budget allows or no file can take
  // them, else a staging slice for the file; append() then adds the bytes
  // read into it. Returns the space's start and sets `n` to its size.
  char* room(size_t want, size_t& n);
  void append(size_t n);

 private:
  bool growMemory(size_t capacity);
  void holdAll();
  bool moveToFile(size_t expected);
  void moveToMemory();

  BodyStore& store_;
  base::MappedBuffer memory_;  // [0, size_) the body when in memory; a staging slice when in a file
  size_t reserved_ = 0;        // budget taken for memory_
  size_t size_ = 0;
  os::File file_ = os::kNoFile;
  bool spillFailed_ = false;  // a write to the file failed: memory from then on
};

}  // namespace http
