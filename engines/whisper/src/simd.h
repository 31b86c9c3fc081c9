#pragma once

// AVX2/F16C helpers shared by the kernels; WHISPER_SIMD is defined when they are available.
#if defined(__AVX2__) && defined(__FMA__) && defined(__F16C__)
#define WHISPER_SIMD 1
#include <immintrin.h>

#include <cstdint>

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

// The 32 values of a q5_0 block (f16 scale, 32 fifth bits, 16 bytes of nibble pairs) less 16,
// as signed bytes in value order.
inline __m256i q5_0_values(const uint8_t* block) {
  uint32_t qh = 0;
  __builtin_memcpy(&qh, block + 2, 4);
  const __m128i qs = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 6));
  const __m256i nibbles = _mm256_and_si256(_mm256_set_m128i(_mm_srli_epi16(qs, 4), qs), _mm256_set1_epi8(0x0f));
  // Byte j all ones where bit j of qh is set: byte j takes byte j / 8 of qh with every bit but
  // bit j % 8 set on top.
  __m256i high = _mm256_shuffle_epi8(_mm256_set1_epi32(static_cast<int32_t>(qh)),
                                     _mm256_set_epi64x(0x0303030303030303, 0x0202020202020202,
                                                       0x0101010101010101, 0));
  high = _mm256_cmpeq_epi8(_mm256_or_si256(high, _mm256_set1_epi64x(0x7fbfdfeff7fbfdfe)), _mm256_set1_epi64x(-1));
  // With the fifth bit clear the value is the nibble less 16: the nibble with 0xf0 set.
  return _mm256_or_si256(nibbles, _mm256_andnot_si256(high, _mm256_set1_epi8(static_cast<char>(0xf0))));
}

// Eight signed bytes as floats.
inline __m256 bytes_to_floats(__m128i bytes) { return _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(bytes)); }

}  // namespace whisper_engine::detail
#endif
