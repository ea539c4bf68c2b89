// The head's vector scans on every vector type this build has, held to the byte loops at every offset and
// end.
#include "protocol/head_scan.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/vector.hpp"
#include "protocol/token.hpp"
#include "support/case_rule.hpp"

namespace {

namespace simd = base::simd;
using http::scan::NameStops;
using http::scan::PathStops;
using http::scan::TargetStops;
using http::scan::ValueStops;

// The bytes each scan must stop at, byte by byte, from the character classes
// the parser's byte loops use.
bool stopsName(unsigned char c) { return !(http::isAlpha(c) || http::isDigit(c) || c == '-'); }
bool stopsValue(unsigned char c) { return !http::isFieldValueChar(c) || c == '\t'; }
bool stopsTarget(unsigned char c) { return !http::isTargetChar(c); }
bool stopsPath(unsigned char c) { return !http::isPlainPathChar(c); }

template <class V>
struct Kernel {
  using Vec = V;
};

using Kernels = ::testing::Types<Kernel<simd::Swar>
#ifdef BASE_VECTOR_X86
                                 ,
                                 Kernel<simd::Sse2>
#endif
#if defined(BASE_VECTOR_X86) && defined(__AVX2__)
                                 ,
                                 Kernel<simd::Avx2>
#endif
#ifdef BASE_VECTOR_NEON
                                 ,
                                 Kernel<simd::Neon>
#endif
                                 >;

template <class K>
class HeadScan : public ::testing::Test {};
TYPED_TEST_SUITE(HeadScan, Kernels);

// A scan from i to end stops at a byte it must stop at, or where less than a
// block is left; never past a byte it must stop at, nor past end. Then the
// byte loop from there ends where the byte loop alone does.
template <class V, class Stops>
void expectScan(std::string_view s, size_t i, size_t end, bool (*stops)(unsigned char)) {
  const size_t got = http::scan::skip<V, Stops>(s.data(), i, end);
  size_t want = i;
  while (want < end && !stops(static_cast<unsigned char>(s[want]))) ++want;
  ASSERT_GE(got, i);
  ASSERT_LE(got, want) << "ran past a stop in \"" << s << "\" from " << i << " to " << end;
  if (got < want) {
    ASSERT_GT(got + V::kBlock, end) << "stopped early in \"" << s << "\" from " << i << " to " << end;
  }
}

// Every byte value at every position of a run of usual bytes, from every
// offset before it, to ends at and around it and around a block from the
// start.
template <class V, class Stops>
void everyByteEverywhere(char fill, bool (*stops)(unsigned char)) {
  constexpr size_t kSize = 72;
  for (int b = 0; b < 256; ++b) {
    for (size_t k = 0; k < 40; ++k) {
      std::string s(kSize, fill);
      s[k] = static_cast<char>(b);
      for (size_t i = 0; i <= k; ++i)
        for (size_t end : {k, k + 1, i + V::kBlock - 1, i + V::kBlock, i + V::kBlock + 1, kSize})
          expectScan<V, Stops>(s, i, end < kSize ? end : kSize, stops);
    }
  }
}

TYPED_TEST(HeadScan, EachScanStopsAtTheFirstByteItsByteLoopStopsAt) {
  using V = typename TypeParam::Vec;
  everyByteEverywhere<V, NameStops>('a', stopsName);
  everyByteEverywhere<V, NameStops>('Z', stopsName);
  everyByteEverywhere<V, ValueStops>('x', stopsValue);
  everyByteEverywhere<V, ValueStops>('\x80', stopsValue);
  everyByteEverywhere<V, TargetStops>('/', stopsTarget);
  everyByteEverywhere<V, PathStops>('\xff', stopsPath);
}

// Real lines, with several stops each, at every offset and end.
TYPED_TEST(HeadScan, LinesAtEveryOffsetAndEnd) {
  using V = typename TypeParam::Vec;
  const std::string_view lines[] = {
      "GET /echo/a%20b/c?x=1&y=%41 HTTP/1.1\r\n",
      "X-Forwarded-For-A-Long-Name-0123456789: value\twith tab and \x7f del \x01 ctl\r\n",
      "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 \xc3\xa9t\xc3\xa9\r\n",
      "/p\xe2\x82\xac/\x80\xff??%%;a=b,c#frag \x00 end",
  };
  for (std::string_view s : lines)
    for (size_t i = 0; i <= s.size(); ++i)
      for (size_t end = i; end <= s.size(); ++end) {
        expectScan<V, NameStops>(s, i, end, stopsName);
        expectScan<V, ValueStops>(s, i, end, stopsValue);
        expectScan<V, TargetStops>(s, i, end, stopsTarget);
        expectScan<V, PathStops>(s, i, end, stopsPath);
      }
}

using testrule::canonicalByRule;

// The blocks, then the byte rule from where they stopped, give the rule's
// name, and the bytes after the name come back unchanged: every length up to
// past two of the widest blocks, a dash or an odd byte at every position,
// with every amount of room after it.
TYPED_TEST(HeadScan, CanonicalBlocksFollowTheRule) {
  using V = typename TypeParam::Vec;
  const std::string base = "cOnTENT-tYPE-x--a-b9-Zz-_q.w~mm-aa-bb-cc-dd-ee-ff-gg-hh-ii-jj-kk-ll";
  const std::string after = "-aZ:-b\r\n-cd-EF-gh-ij-KL-mn-OP-qr-ST-uv-WX-yz";
  const std::string_view odd("-aA zZ@[`{0_:\x00\x7f\x80\xc1\xe1\xff", 19);
  for (size_t n = 0; n <= 66; ++n)
    for (size_t pos = 0; pos < (n ? n : 1); ++pos)
      for (char b : odd)
        for (size_t extra = 0; extra <= after.size(); extra += n % 2 ? 1 : 7) {
          std::string name = base.substr(0, n);
          if (n) name[pos] = b;
          std::string buf = name + after.substr(0, extra);
          const size_t i = http::scan::canonicalizeBlocks<V>(buf.data(), n, buf.size());
          ASSERT_LE(i, n + V::kBlock);
          bool up = i == 0 || buf[i - 1] == '-';
          for (size_t j = i; j < n; ++j) {
            const char c = buf[j];
            if (up && c >= 'a' && c <= 'z') buf[j] = static_cast<char>(c - 32);
            if (!up && c >= 'A' && c <= 'Z') buf[j] = static_cast<char>(c + 32);
            up = c == '-';
          }
          ASSERT_EQ(buf.substr(0, n), canonicalByRule(name)) << '"' << name << "\" room +" << extra;
          ASSERT_EQ(buf.substr(n), after.substr(0, extra)) << '"' << name << "\" room +" << extra;
        }
}

}  // namespace
