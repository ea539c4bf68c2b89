// The escaping kernel compiled for AVX2, which escape.cpp chooses when the processor has it.
#include "json/vector_avx2.hpp"

#ifdef BASE_VECTOR_X86

#define JSON_KERNEL_TARGET BASE_AVX2
#include "json/escape_kernel.hpp"

namespace json::detail {

BASE_AVX2 [[gnu::flatten]] char* writeAvx2(char* out, std::string_view s) {
  return escapeBlocks<Avx2>(out, bytesOf(s), s.size());
}

BASE_AVX2 [[gnu::flatten]] std::size_t lengthAvx2(std::string_view s) {
  return measureBlocks<Avx2>(bytesOf(s), s.size());
}

}  // namespace json::detail

#endif
