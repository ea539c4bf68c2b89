// Header map storage, lookups and replacement.
#include "protocol/header.hpp"

#include <algorithm>
#include <cstring>

#include "base/thread_cache.hpp"
#include "protocol/token.hpp"

namespace http {
namespace {
constexpr size_t kBlockSize = 512;

using Fields = std::vector<Header::Field>;

size_t fieldsBytes(const Fields& v) { return v.capacity() * sizeof(Header::Field); }

// Field vectors for the next maps on the thread: a request's and its
// reply's. Vectors of more than 64 fields are not kept.
constexpr size_t kKeptBytes = 64 * sizeof(Header::Field);
thread_local base::ThreadCache<
    Fields, base::CacheLimits{.slots = 2, .most = kKeptBytes, .idleSlots = 2, .idleMost = kKeptBytes},
    fieldsBytes>
    fieldVectors;

// Names are short, and those of equal length tend to share a prefix
// (Access-Control-..., Content-...): compared from the end they mostly
// differ at once, without a call to memcmp.
bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = a.size(); i > 0; --i)
    if (a[i - 1] != b[i - 1]) return false;
  return true;
}
}  // namespace

Header::Header() : fields_(fieldVectors.take()) {}

Header::~Header() {
  fields_.clear();
  fieldVectors.give(std::move(fields_));
}

std::string_view Header::store(std::string_view s) {
  if (s.empty()) return {};
  if (blocks_.empty() || blocks_.back().size - used_ < s.size()) {
    size_t size = std::max(kBlockSize, s.size());
    blocks_.push_back({std::unique_ptr<char[]>(new char[size]), size});
    used_ = 0;
  }
  char* p = blocks_.back().data.get() + used_;
  std::memcpy(p, s.data(), s.size());
  used_ += s.size();
  return {p, s.size()};
}

void Header::beforeChange() {
  if (state_ == State::Frozen) {
    snapshot_ = fields_;
    state_ = State::Copied;
  }
}

void Header::set(std::string_view name, std::string_view value) {
  std::string_view n = store(name);
  canonicalizeHeaderName(const_cast<char*>(n.data()), n.size());
  replace(n, store(value), false);
}

void Header::setLiteral(std::string_view canonicalName, std::string_view value) {
  replace(canonicalName, value, true);
}

void Header::replace(std::string_view name, std::string_view value, bool literal) {
  beforeChange();
  for (auto it = fields_.begin(); it != fields_.end(); ++it) {
    if (!sameName(it->name, name)) continue;
    // Replace the first value in place and drop any others.
    *it = {name, value, literal};
    auto rest = std::remove_if(it + 1, fields_.end(), [&](const Field& f) { return sameName(f.name, name); });
    fields_.erase(rest, fields_.end());
    return;
  }
  fields_.push_back({name, value, literal});
}

std::string_view Header::get(std::string_view name) const {
  for (const Field& f : fields_)
    if (sameName(f.name, name)) return f.value;
  return {};
}

}  // namespace http
