// The placement rule of placement.hpp.
#include "server/placement.hpp"

namespace http {

std::optional<size_t> placeConnection(std::span<const WorkerLoad> workers, std::optional<size_t> from) {
  if (!from) {
    if (workers.empty()) return std::nullopt;
    size_t fewest = 0;
    for (size_t i = 0; i < workers.size(); ++i) {
      if (!workers[i].busy) return i;
      if (workers[i].connections < workers[fewest].connections) fewest = i;
    }
    return fewest;
  }
  const WorkerLoad& source = workers[*from];
  // A worker that keeps up keeps its connections; with two or fewer, a
  // move would even nothing out.
  if (!source.busy || source.connections < 3) return std::nullopt;
  for (size_t i = 0; i < workers.size(); ++i)
    if (i != *from && !workers[i].busy && workers[i].connections + 1 < source.connections) return i;
  return std::nullopt;
}

}  // namespace http
