#pragma once
// Header map shared by requests and replies: a small vector of fields kept in
// arrival order, so lookups are cheap scans and repeated names keep their
// order. Request fields are views into the connection's read buffer; the
// names and values given to set() are copied into a block arena that never
// moves them.
#include <memory>
#include <string_view>
#include <vector>

namespace http {

class Header {
 public:
  struct Field {
    std::string_view name;
    std::string_view value;
    bool literal = false;  // from setLiteral: token name, clean value, no re-check needed
  };

  // The field vector comes from, and goes back to, a few kept per thread:
  // a request and its reply each need one on every request.
  Header();
  ~Header();
  Header(const Header&) = delete;
  Header& operator=(const Header&) = delete;

  // Adds a field whose bytes the caller keeps alive (parser use).
  void addView(std::string_view name, std::string_view value) { fields_.push_back({name, value, false}); }

  // Handler-facing: the name is canonicalised, both strings are copied, and
  // the field replaces any of the same name.
  void set(std::string_view name, std::string_view value);

  // Like set(), for a canonical token name and a value without line ends or
  // surrounding whitespace, both outliving the map (string literals):
  // nothing is copied or checked again.
  void setLiteral(std::string_view canonicalName, std::string_view value);

  // Takes a canonical name; the first value, or "".
  std::string_view get(std::string_view name) const;

  const std::vector<Field>& fields() const { return fields_; }
  std::vector<Field>& fields() { return fields_; }
  void reserve(size_t n) { fields_.reserve(n); }

  // Fixes the current fields as what a reply sends: later changes go to a
  // copy made on the first change, so a snapshot costs nothing when none
  // follows.
  void freeze() { state_ = State::Frozen; }
  std::vector<Field>& frozenFields() { return state_ == State::Copied ? snapshot_ : fields_; }

 private:
  void beforeChange();
  std::string_view store(std::string_view s);
  void replace(std::string_view name, std::string_view value, bool literal);

  std::vector<Field> fields_;
  std::vector<Field> snapshot_;
  enum class State { Live, Frozen, Copied } state_ = State::Live;
  struct Block {
    std::unique_ptr<char[]> data;
    size_t size;
  };
  std::vector<Block> blocks_;
  size_t used_ = 0;  // bytes used in blocks_.back()
};

// Stable insertion sort by name: header and query lists are short, and
// this allocates nothing.
template <typename It>
void sortByName(It first, It last) {
  for (It i = first; i != last; ++i) {
    auto item = *i;
    It j = i;
    for (; j != first && item.name < (j - 1)->name; --j) *j = *(j - 1);
    *j = item;
  }
}

}  // namespace http
