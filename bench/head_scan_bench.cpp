// Microbenchmark of the request head's scans: bytes of head per second that
// RequestParser::parse() takes through the request line, the names and the
// values, and with finish() (names canonicalised, fields listed) after it,
// for heads as the bench's client, a browser and a long-target API client
// send them. It uses the parser's interface only, so the same file measures
// an older commit. Build with -DECHO_BENCH=ON in Release; run with
// --benchmark_repetitions=N and read the medians.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "protocol/request_head.hpp"
#include "protocol/request_parser.hpp"

namespace {

constexpr std::string_view kHeads[] = {
    // bench/echo_bench/client.py's GET
    "GET /echo?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: bench\r\nAccept: */*\r\n\r\n",
    // A browser's navigation
    "GET /echo/some/page?q=search+terms&lang=en HTTP/1.1\r\n"
    "Host: example.com:9922\r\n"
    "Connection: keep-alive\r\n"
    "sec-ch-ua: \"Chromium\";v=\"120\", \"Not?A_Brand\";v=\"8\"\r\n"
    "sec-ch-ua-mobile: ?0\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8\r\n"
    "Sec-Fetch-Site: none\r\n"
    "Sec-Fetch-Mode: navigate\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Accept-Language: en-US,en;q=0.9,de;q=0.8\r\n"
    "Cookie: session=7f3a9c2e4b1d8f6a0c5e3b7d9a1f4c8e; theme=dark; consent=yes\r\n\r\n",
    // An API client with a long target and a token
    "POST /api/v2/organizations/4f1c/projects/9a7e/environments/production/deployments"
    "?include=artifacts,logs&since=2026-12-01T00:00:00Z&limit=100&cursor=eyJpZCI6MTIzNDU2fQ HTTP/1.1\r\n"
    "Host: api.example.com\r\n"
    "Authorization: Bearer "
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N\r\n"
    "Content-Type: application/json\r\n"
    "Content-Length: 2\r\n"
    "X-Request-Id: 0a1b2c3d-4e5f-6789-abcd-ef0123456789\r\n\r\n",
};
constexpr const char* kHeadNames[] = {"bench_get", "browser", "api_long_target"};

void parse(benchmark::State& state, std::string_view head) {
  for (auto _ : state) {
    http::RequestParser p;
    if (p.parse(head.data(), head.size()) != http::RequestParser::Status::Done) std::abort();
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * head.size()));
}

// finish() rewrites the head in place, so each round starts from a fresh copy
// in a buffer that is reused, like the server's read buffer.
void parseAndFinish(benchmark::State& state, std::string_view head) {
  std::string buf(head);
  http::RequestHead req;
  for (auto _ : state) {
    std::memcpy(buf.data(), head.data(), head.size());
    http::RequestParser p;
    if (p.parse(buf.data(), buf.size()) != http::RequestParser::Status::Done) std::abort();
    auto parsed = p.finish(buf.data(), req);
    benchmark::DoNotOptimize(parsed);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * head.size()));
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 0; i < 3; ++i) {
    benchmark::RegisterBenchmark((std::string("parse/") + kHeadNames[i]).c_str(), parse, kHeads[i]);
    benchmark::RegisterBenchmark((std::string("finish/") + kHeadNames[i]).c_str(), parseAndFinish, kHeads[i]);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
