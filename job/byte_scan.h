// Looking for the next byte that matters, sixteen bytes at a time (SSE2,
// which every x86-64 processor has): most of the work of reading a script
// is skipping the bytes between its quotes, comments and line ends. Pure.
//
// What a caller may rely on: each function looks at [from, to) only and
// answers exactly what its byte-by-byte loop would.
#pragma once

#include <emmintrin.h>

#include <cstddef>
#include <cstring>

namespace korvelin::job {

// The first `c` in [from, to), or `to`.
inline const char* FindByte(const char* from, const char* to, char c) {
  const void* at = std::memchr(from, c, static_cast<size_t>(to - from));
  return at != nullptr ? static_cast<const char*>(at) : to;
}

// The first byte in [from, to) that is one of `Cs`, or `to`.
template <char... Cs>
const char* FindAny(const char* from, const char* to) {
  while (to - from >= 16) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    __m128i hit = _mm_setzero_si128();
    ((hit = _mm_or_si128(hit, _mm_cmpeq_epi8(chunk, _mm_set1_epi8(Cs)))), ...);
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return from + __builtin_ctz(static_cast<unsigned>(mask));
    from += 16;
  }
  while (from < to && ((*from != Cs) && ...)) ++from;
  return from;
}

// The first `a` or `b` in [from, to), or `to`.
inline const char* FindEither(const char* from, const char* to, char a, char b) {
  const __m128i va = _mm_set1_epi8(a);
  const __m128i vb = _mm_set1_epi8(b);
  while (to - from >= 16) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    const int mask =
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(chunk, va), _mm_cmpeq_epi8(chunk, vb)));
    if (mask != 0) return from + __builtin_ctz(static_cast<unsigned>(mask));
    from += 16;
  }
  while (from < to && *from != a && *from != b) ++from;
  return from;
}

// How many `c` [from, to) holds.
inline size_t CountByte(const char* from, const char* to, char c) {
  size_t count = 0;
  for (const char* at = from; (at = FindByte(at, to, c)) != to; ++at) ++count;
  return count;
}

}  // namespace korvelin::job
