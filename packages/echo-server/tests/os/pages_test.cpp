// Memory pages moved to a new size: the contents stay, what is added is zeroed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>

#include "os/os.hpp"

namespace {

constexpr size_t kKiB = 1 << 10;

// Differs from byte to byte and from page to page, so a misplaced page shows.
char patternAt(size_t i) { return static_cast<char>(i * 7 + (i >> 12) * 31); }

TEST(Pages, MovingKeepsTheContentsAndZeroesWhatItAdds) {
  struct Move {
    size_t from, to;
  };
  for (Move m : {Move{64 * kKiB, 1024 * kKiB}, Move{256 * kKiB, 320 * kKiB}, Move{1024 * kKiB, 64 * kKiB}}) {
    SCOPED_TRACE(std::to_string(m.from / kKiB) + " KiB to " + std::to_string(m.to / kKiB) + " KiB");
    auto* p = static_cast<char*>(os::mapPages(m.from));
    ASSERT_NE(p, nullptr);
    for (size_t i = 0; i < m.from; ++i) p[i] = patternAt(i);

    auto* q = static_cast<char*>(os::remapPages(p, m.from, m.to));
    ASSERT_NE(q, nullptr);
    size_t kept = std::min(m.from, m.to);
    size_t changed = 0;
    for (size_t i = 0; i < kept; ++i) changed += q[i] != patternAt(i);
    EXPECT_EQ(changed, 0u);
    EXPECT_EQ(std::count(q + kept, q + m.to, '\0'), static_cast<std::ptrdiff_t>(m.to - kept));
    q[m.to - 1] = 1;  // the whole new size is writable
    os::unmapPages(q, m.to);
  }
}

}  // namespace
