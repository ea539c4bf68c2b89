#pragma once
// Which worker serves a connection: one pure rule over each worker's
// connection count and load, for a new connection where one loop accepts
// for all, and for a connection a busy worker hands on between requests.
#include <cstddef>
#include <optional>
#include <span>

namespace http {

struct WorkerLoad {
  unsigned connections = 0;
  bool busy = false;  // the loop used nearly all of its CPU lately (worker.hpp)
};

// A new connection (`from` empty) goes to the first worker, in order, that
// is not busy, or with all of them busy to the one with the fewest
// connections: a light load stays on as few workers as keep up with it,
// and each wake-up of theirs serves many requests. A connection of busy
// worker `from`, which has three connections or more, goes to the first
// worker that is not busy and has at least two connections fewer, so a
// heavy load spreads over as many workers as it needs; none (empty) when
// no worker is such. Invariant: a connection only ever moves from a busy
// worker to one that is not, and each move brings the two counts closer.
std::optional<size_t> placeConnection(std::span<const WorkerLoad> workers, std::optional<size_t> from);

}  // namespace http
