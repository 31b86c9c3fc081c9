#pragma once

// AVX2/F16C helpers shared by the kernels; WHISPER_SIMD is defined when they are available.
#if defined(__AVX2__) && defined(__FMA__) && defined(__F16C__)
#define WHISPER_SIMD 1
#include <immintrin.h>

namespace whisper_engine::detail {

inline float hsum(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

// Eight f16 values at any address, as floats.
inline __m256 load_f16(const void* p) {
  return _mm256_cvtph_ps(_mm_loadu_si128(static_cast<const __m128i*>(p)));
}

}  // namespace whisper_engine::detail
#endif
