// Builds a field block: refuses the fields the server sets itself, keeps
// the last of each name, sorts them and formats their lines.
#include "protocol/field_block.hpp"

#include <atomic>
#include <stdexcept>

namespace http {

FieldBlock::FieldBlock(std::initializer_list<Header::Field> fields) {
  static std::atomic<uint64_t> lastId{0};
  id_ = ++lastId;
  for (const Header::Field& f : fields) {
    if (f.name == "Connection" || f.name == "Content-Length" || f.name == "Date" ||
        f.name == "Transfer-Encoding") {
      throw std::invalid_argument("a field block cannot hold " + std::string(f.name));
    }
    std::erase_if(fields_, [&](const Header::Field& g) { return g.name == f.name; });
    fields_.push_back({f.name, f.value, true});
  }
  sortByName(fields_.begin(), fields_.end());
  for (const Header::Field& f : fields_) {
    starts_.push_back(lines_.size());
    lines_.append(f.name).append(": ").append(f.value).append("\r\n");
  }
  starts_.push_back(lines_.size());
}

}  // namespace http
