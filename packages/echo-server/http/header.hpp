#pragma once
// Header map shared by requests and replies: a small vector of fields kept in
// arrival order, so lookups are cheap scans and repeated names keep their
// order. Request fields are views into the connection's read buffer; values
// set by handlers are copied into a block arena that never moves them.
#include <memory>
#include <string_view>
#include <vector>

namespace http {

class Header {
 public:
  struct Field {
    std::string_view name;
    std::string_view value;
  };

  Header() = default;
  Header(const Header&) = delete;
  Header& operator=(const Header&) = delete;

  // Adds a field whose bytes the caller keeps alive (parser use).
  void addView(std::string_view name, std::string_view value) { fields_.push_back({name, value}); }

  // Handler-facing API: names are canonicalised and both strings copied.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void del(std::string_view name);

  // Lookups take canonical names.
  bool has(std::string_view name) const;
  size_t count(std::string_view name) const;
  std::string_view get(std::string_view name) const;  // first value or ""

  const std::vector<Field>& fields() const { return fields_; }
  std::vector<Field>& fields() { return fields_; }
  bool empty() const { return fields_.empty(); }
  void clear();

 private:
  std::string_view store(std::string_view s);
  std::string_view storeName(std::string_view name);

  std::vector<Field> fields_;
  struct Block {
    std::unique_ptr<char[]> data;
    size_t size;
  };
  std::vector<Block> blocks_;
  size_t used_ = 0;  // bytes used in blocks_.back()
};

}  // namespace http
