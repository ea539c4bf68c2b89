// Microbenchmark of the JSON string escaper: bytes of input per second for
// writeEscaped and escapedLength on 8 MiB of quote-dense JSON text,
// plain ASCII and multi-byte UTF-8, and on 30-byte strings such as header
// values, for each implementation the processor runs. Build with
// -DECHO_BENCH=ON in Release; run with --benchmark_repetitions=N and read the
// medians, e.g. --benchmark_filter=/avx2/ for the one the server uses.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "json/escape.hpp"

namespace {

constexpr std::size_t kBodySize = 8 << 20;

// A JSON array of small records: a quote every seven bytes or so.
std::string jsonRecords() {
  std::string s = "[";
  char rec[160];
  for (int id = 1; s.size() < kBodySize; ++id) {
    const int n =
        std::snprintf(rec, sizeof rec,
                      "{\"id\":%d,\"name\":\"item-%06d\",\"active\":%s,\"tags\":[\"alpha\",\"beta\"],"
                      "\"note\":\"lorem ipsum\"},",
                      id, id, id % 3 ? "true" : "false");
    s.append(rec, static_cast<std::size_t>(n));
  }
  s.resize(kBodySize);
  return s;
}

// Prose in letters, digits, spaces and punctuation that needs no escape.
std::string plainAscii() {
  static constexpr std::string_view kText =
      "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor incididunt ut "
      "labore et dolore magna aliqua. Ut enim ad minim veniam, quis nostrud exercitation 1234567890. ";
  std::string s;
  while (s.size() < kBodySize) s += kText;
  s.resize(kBodySize);
  return s;
}

// Valid UTF-8 mixing two-, three- and four-byte sequences with ASCII spaces.
std::string multiByteUtf8() {
  static constexpr std::string_view kText =
      "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xD0\xBC\xD0\xB8\xD1\x80 "  // Russian
      "\xCE\xBA\xCF\x8C\xCF\x83\xCE\xBC\xCE\xB5 "                                   // Greek
      "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE6\x96\x87\xE7\xAB\xA0 "   // Japanese
      "\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xB8\x96\xE7\x95\x8C "                           // Chinese
      "caf\xC3\xA9 \xE2\x82\xAC 5 \xF0\x9F\x98\x80\xF0\x9F\x8E\x89 ";
  std::string s;
  while (s.size() + kText.size() <= kBodySize) s += kText;
  return s;  // whole sequences only, so the input stays valid
}

// Header-sized values of 30 bytes: plain, or with quotes, < > &, tabs and CR LF.
std::vector<std::string> shortStrings(bool withEscapes) {
  static constexpr std::string_view kPlain[] = {
      "Mozilla/5.0 (X11; Linux x86_64",
      "text/html,application/xhtml+xm",
      "gzip, deflate, br, zstd; q=0.9",
      "max-age=0, must-revalidate, no",
  };
  static constexpr std::string_view kEscaped[] = {
      "W/\"5e1d-17a6c8\" <etag> & more!",
      "a=\"1\"; b=\"22\"; path=/; secure;",
      "<script>alert(1)</script> & xy",
      "say \"hello\"\tand\tgoodbye\r\n!!!!!",
  };
  std::vector<std::string> v;
  for (int k = 0; k < 16; ++k) {
    v.emplace_back(withEscapes ? kEscaped[k % 4] : kPlain[k % 4]);
    if (v.back().size() != 30) std::abort();
  }
  return v;
}

const std::string& input(int which) {
  static const std::string inputs[] = {jsonRecords(), plainAscii(), multiByteUtf8()};
  return inputs[which];
}

constexpr const char* kInputNames[] = {"json_records", "plain_ascii", "multibyte_utf8"};

using Escaper = json::detail::Escaper;

void writeLarge(benchmark::State& state, const Escaper& e, int which) {
  const std::string& in = input(which);
  std::string out(json::escapedRoom(in.size()), '\0');  // reused, like the server's send buffer
  for (auto _ : state) {
    benchmark::DoNotOptimize(e.write(out.data(), in));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

void lengthLarge(benchmark::State& state, const Escaper& e, int which) {
  const std::string& in = input(which);
  for (auto _ : state) benchmark::DoNotOptimize(e.length(in));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

// 16 strings of 30 bytes written one after the other into a document.
void writeShort(benchmark::State& state, const Escaper& e, bool withEscapes) {
  const std::vector<std::string> strings = shortStrings(withEscapes);
  std::string out(strings.size() * json::escapedRoom(30), '\0');
  for (auto _ : state) {
    char* d = out.data();
    for (const std::string& s : strings) d = e.write(d, s);
    benchmark::DoNotOptimize(d);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * strings.size() * 30));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * strings.size()));
}

void lengthShort(benchmark::State& state, const Escaper& e, bool withEscapes) {
  const std::vector<std::string> strings = shortStrings(withEscapes);
  for (auto _ : state) {
    std::size_t total = 0;
    for (const std::string& s : strings) total += e.length(s);
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * strings.size() * 30));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * strings.size()));
}

}  // namespace

// Every case for each implementation this processor runs; the last listed is
// the one the server uses.
int main(int argc, char** argv) {
  for (const Escaper& e : json::detail::escapers()) {
    const std::string impl = e.name;
    for (int which = 0; which < 3; ++which) {
      benchmark::RegisterBenchmark(("write/" + impl + "/" + kInputNames[which]).c_str(), writeLarge, e, which)
          ->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark(("length/" + impl + "/" + kInputNames[which]).c_str(), lengthLarge, e,
                                   which)
          ->Unit(benchmark::kMicrosecond);
    }
    for (const bool escapes : {false, true}) {
      const std::string name = escapes ? "/30_bytes_escapes" : "/30_bytes_plain";
      benchmark::RegisterBenchmark(("write/" + impl + name).c_str(), writeShort, e, escapes);
      benchmark::RegisterBenchmark(("length/" + impl + name).c_str(), lengthShort, e, escapes);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
