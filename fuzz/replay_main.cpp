// Runs a fuzz target once on each file named on the command line: how a build without
// libFuzzer (another compiler, another processor) replays the seeds through the same checks.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::FILE* f = std::fopen(argv[i], "rb");
    if (!f) {
      std::fprintf(stderr, "replay: cannot open %s\n", argv[i]);
      return 1;
    }
    std::vector<uint8_t> data;
    uint8_t chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;)
      data.insert(data.end(), chunk, chunk + n);
    std::fclose(f);
    LLVMFuzzerTestOneInput(data.data(), data.size());
  }
  std::printf("replay: %d inputs, no property broken\n", argc - 1);
  return 0;
}
