// The texts of the network outcomes every loop backend reports alike.
#include "os/loop.hpp"

namespace os {

const std::error_category& netCategory() {
  struct Category : std::error_category {
    const char* name() const noexcept override { return "os.net"; }
    std::string message(int n) const override {
      switch (static_cast<Net>(n)) {
        case Net::EndOfStream:
          return "end of stream";
        case Net::WouldBlock:
          return "operation would block";
        case Net::Cancelled:
          return "operation cancelled";
        case Net::Unsupported:
          return "operation not supported";
      }
      return "network error";
    }
  };
  static const Category category;
  return category;
}

}  // namespace os
