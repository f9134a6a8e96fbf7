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

namespace korvelin::sql {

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

// The end of the word that goes on at `from`: the first byte in [from, to)
// that is not a letter, digit, "_" or byte of 0x80 or more (nor, with
// `dollar`, a "$"), or `to`.
inline const unsigned char* WordEnd(const unsigned char* from, const unsigned char* to,
                                    bool dollar) {
  const __m128i case_bit = _mm_set1_epi8(0x20);
  while (to - from >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    // Signed compares: bytes of 0x80 or more are negative, and counted
    // through their top bit.
    const __m128i lower = _mm_or_si128(v, case_bit);
    const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(lower, _mm_set1_epi8('a' - 1)),
                                         _mm_cmplt_epi8(lower, _mm_set1_epi8('z' + 1)));
    const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)),
                                        _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1)));
    __m128i word = _mm_or_si128(_mm_or_si128(letter, digit), _mm_cmpeq_epi8(v, _mm_set1_epi8('_')));
    if (dollar) word = _mm_or_si128(word, _mm_cmpeq_epi8(v, _mm_set1_epi8('$')));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(word) | _mm_movemask_epi8(v));
    if (mask != 0xFFFF) return from + __builtin_ctz(~mask);
    from += 16;
  }
  for (; from < to; ++from) {
    const unsigned char c = *from;
    const unsigned char lower = c | 0x20;
    if (!((lower >= 'a' && lower <= 'z') || (c >= '0' && c <= '9') || c == '_' || c >= 0x80 ||
          (dollar && c == '$'))) {
      break;
    }
  }
  return from;
}

// How many `c` [from, to) holds.
inline size_t CountByte(const char* from, const char* to, char c) {
  size_t count = 0;
  for (const char* at = from; (at = FindByte(at, to, c)) != to; ++at) ++count;
  return count;
}

}  // namespace korvelin::sql
