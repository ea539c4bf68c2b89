#pragma once
// The vector types the escaper runs on: base's, by the names the kernel uses.
#include "base/vector_neon.hpp"
#include "base/vector_sse2.hpp"
#include "base/vector_swar.hpp"

namespace json::detail {

using base::simd::Byte;
using base::simd::Mask;
using base::simd::Swar;
#ifdef BASE_VECTOR_X86
using base::simd::Sse2;
#endif
#ifdef BASE_VECTOR_NEON
using base::simd::Neon;
#endif

}  // namespace json::detail
