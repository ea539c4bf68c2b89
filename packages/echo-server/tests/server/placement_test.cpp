// Where a connection goes, as a table: each worker's connections and load
// in, the worker out, for a new connection and for one a busy worker hands on.
#include "server/placement.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

using http::WorkerLoad;
constexpr WorkerLoad idle(unsigned n) { return {n, false}; }
constexpr WorkerLoad busy(unsigned n) { return {n, true}; }

struct Case {
  const char* name;
  std::vector<WorkerLoad> workers;
  std::optional<size_t> from;  // empty: a new connection
  std::optional<size_t> to;
};

const Case kCases[] = {
    // New connections stay on the first worker that keeps up.
    {"new, all idle", {idle(5), idle(0), idle(0)}, std::nullopt, 0},
    {"new, first busy", {busy(5), idle(9), idle(0)}, std::nullopt, 1},
    {"new, all busy: fewest", {busy(5), busy(2), busy(3)}, std::nullopt, 1},
    {"new, all busy, a tie: the first", {busy(2), busy(2)}, std::nullopt, 0},
    {"new, one worker", {busy(40)}, std::nullopt, 0},
    // Hand-offs: only from a busy worker with three or more, to the first
    // that is not busy and has at least two fewer.
    {"from an idle worker: none", {idle(9), idle(0)}, 0, std::nullopt},
    {"from busy with two: none", {busy(2), idle(0)}, 0, std::nullopt},
    {"from busy with three", {busy(3), idle(1)}, 0, 1},
    {"one fewer is not enough", {busy(3), idle(2)}, 0, std::nullopt},
    {"a busy target is passed over", {idle(0), busy(5), busy(0), idle(3)}, 1, 0},
    {"not to itself", {busy(4)}, 0, std::nullopt},
    {"the first that qualifies", {idle(6), busy(7), idle(2), idle(0)}, 1, 2},
    {"all others busy", {busy(9), busy(0), busy(0)}, 0, std::nullopt},
};

TEST(Placement, FollowsTheLoadTable) {
  for (const Case& c : kCases) {
    EXPECT_EQ(http::placeConnection(c.workers, c.from), c.to) << c.name;
  }
}

// Every move the rule makes goes from a busy worker to one that is not, and
// brings the two counts closer: repeated, it ends with no move left.
TEST(Placement, MovesEvenTheLoadOutAndStop) {
  std::vector<WorkerLoad> w = {busy(12), idle(0), idle(0), busy(1)};
  for (int moves = 0;; ++moves) {
    ASSERT_LT(moves, 100) << "the rule never stops moving";
    const auto to = http::placeConnection(w, 0);
    if (!to) break;
    ASSERT_FALSE(w[*to].busy);
    ASSERT_LT(w[*to].connections + 1, w[0].connections);
    --w[0].connections;
    ++w[*to].connections;
  }
  // First fit: the first idle worker takes them until it is within one.
  EXPECT_EQ(w[0].connections, 3u);
  EXPECT_EQ(w[1].connections, 6u);
  EXPECT_EQ(w[2].connections, 3u);
  EXPECT_EQ(w[3].connections, 1u);
}

}  // namespace
