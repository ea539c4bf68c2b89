/*
 * Keeps name and value views in arrival order, with copied strings held in blocks that only grow
 * until clear drops them. Set and add copy both strings, so the caller's may go away afterwards.
 * Lookups and del compare names byte for byte and so need the canonical spelling.
 */
#include "http/header.hpp"

#include <algorithm>
#include <cstring>

#include "http/token.hpp"

namespace http {
namespace {
constexpr size_t kBlockSize = 512;
}

std::string_view Header::store(std::string_view s) {
  if (s.empty()) return {};
  // A string never spans blocks: with 12 bytes left, a 20-byte value opens a new 512-byte block,
  // and a 600-byte one gets a block of 600.
  if (blocks_.empty() || blocks_.back().size - used_ < s.size()) {
    size_t size = std::max(kBlockSize, s.size());
    blocks_.push_back({std::make_unique<char[]>(size), size});
    used_ = 0;
  }
  char* p = blocks_.back().data.get() + used_;
  std::memcpy(p, s.data(), s.size());
  used_ += s.size();
  return {p, s.size()};
}

std::string_view Header::storeName(std::string_view name) {
  std::string_view stored = store(name);
  canonicalizeHeaderName(const_cast<char*>(stored.data()), stored.size());
  return stored;
}

void Header::set(std::string_view name, std::string_view value) {
  // The name is stored before del runs because del matches only canonical names.
  std::string_view n = storeName(name);
  del(n);
  fields_.push_back({n, store(value)});
}

void Header::add(std::string_view name, std::string_view value) {
  std::string_view n = storeName(name);
  fields_.push_back({n, store(value)});
}

void Header::del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return f.name == name; });
}

bool Header::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return f.name == name; });
}

size_t Header::count(std::string_view name) const {
  return std::count_if(fields_.begin(), fields_.end(), [&](const Field& f) { return f.name == name; });
}

std::string_view Header::get(std::string_view name) const {
  for (const Field& f : fields_)
    if (f.name == name) return f.value;
  return {};
}

void Header::clear() {
  fields_.clear();
  blocks_.clear();
  used_ = 0;
}

}  // namespace http
