#pragma once
// A set of reply fields formatted once, so every head that carries them
// copies their lines whole.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/header.hpp"

namespace http {

// Fields a handler sends the same on every reply, their lines formatted
// once so a head copies them whole. Names are canonical tokens and values
// clean, as for Header::setLiteral, and both outlive the block; none may be a
// field the server reads or adds itself (Connection, Content-Length, Date,
// Transfer-Encoding).
class FieldBlock {
 public:
  explicit FieldBlock(std::initializer_list<Header::Field> fields);
  // Copies share the id, as they share the fields. There is no move: it
  // would leave an emptied block under the old id.
  FieldBlock(const FieldBlock&) = default;
  FieldBlock& operator=(const FieldBlock&) = default;

  // Names these fields for the whole run: no two blocks with different
  // fields have the same id, even when one takes the other's address.
  uint64_t id() const { return id_; }

  // Sorted by name, repeated names dropped but the last.
  std::span<const Header::Field> fields() const { return fields_; }
  // The lines of fields()[from, to), "Name: value\r\n" each.
  std::string_view lines(size_t from, size_t to) const {
    return std::string_view(lines_).substr(starts_[from], starts_[to] - starts_[from]);
  }

 private:
  std::vector<Header::Field> fields_;
  std::vector<size_t> starts_;  // where each field's line starts in lines_, and the end
  std::string lines_;
  uint64_t id_;
};

}  // namespace http
