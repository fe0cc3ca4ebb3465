// SPDX-License-Identifier: MIT
// find.h -- byte searches over XML text: every SIMD loop of the library, each
// beside the scalar loop that does the same where SIMD is missing.
//
// All searches stay inside [from, end). The build option TAVRIMEL_DOCX_SCALAR
// leaves the SIMD loops out, so that the scalar ones are built and tested too.
#ifndef TAVRIMEL_DOCX_XML_FIND_H
#define TAVRIMEL_DOCX_XML_FIND_H

#include <cstddef>
#include <cstring>
#include <string_view>

#if defined(__SSE2__) && !defined(TAVRIMEL_DOCX_SCALAR)
#define DOCX_SIMD 1
#include <emmintrin.h>
#endif

#if DOCX_SIMD
// Which of the 16 bytes from p are `c`, as 0xFF lanes.
inline __m128i docx_eq16(const char *p, char c) {
    return _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), _mm_set1_epi8(c));
}

inline const char *docx_first_lane(const char *p, int mask) {
    return p + __builtin_ctz(static_cast<unsigned>(mask));
}
#endif

// Names are a few bytes long: a plain loop beats a call to memcmp. `a` holds
// at least b.size() bytes.
inline bool docx_same_bytes(const char *a, std::string_view b) {
    for (size_t i = 0; i < b.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}

// White space as isspace sees it in the C locale, whatever the host set.
inline bool docx_is_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// A byte that ends a tag name in a start tag: XML white space, '/' or '>'.
inline bool docx_is_name_end(char c) {
    return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '/' || c == '>';
}

// The first byte `c`, or the first run of `needle`, in [from, end); null if none.
inline const char *docx_find_byte(const char *from, const char *end, char c) {
    if (from >= end) return nullptr;
    return static_cast<const char *>(std::memchr(from, c, static_cast<size_t>(end - from)));
}
const char *docx_find_bytes(const char *from, const char *end, std::string_view needle);

inline bool docx_starts_with(const char *p, const char *end, std::string_view s) {
    return static_cast<size_t>(end - p) >= s.size() && std::memcmp(p, s.data(), s.size()) == 0;
}

// docx_find_byte for a byte that is usually a few bytes away, as the '>' of a
// tag or the next '<' inside a run: there a call to memchr costs more than the
// search.
inline const char *docx_find_near(const char *from, const char *end, char c) {
#if DOCX_SIMD
    if (end - from >= 16) {
        if (int mask = _mm_movemask_epi8(docx_eq16(from, c))) return docx_first_lane(from, mask);
        return docx_find_byte(from + 16, end, c);
    }
#endif
    for (; from < end; ++from)
        if (*from == c) return from;
    return nullptr;
}

// The first byte a or b.
const char *docx_find_either(const char *from, const char *end, char a, char b);

// The first byte that cannot belong to a tag name: white space and other
// controls, '/', '>', '<'; `end` when there is none.
const char *docx_name_end(const char *from, const char *end);

// Passes over ASCII bytes other than a and b, 16 at a time: where a, b or a
// byte of a multi-byte character may stand, or the last 15 bytes begin. The
// scalar build passes over nothing: callers test every byte from the result.
const char *docx_skip_ascii_except(const char *from, const char *end, char a, char b);

// A byte that tells a tag name apart, and where it lies from the '<' (0 to 7).
struct docx_mark {
    int at;
    char c;
};

// The next '<' that one of `marks` may mark; near the end, and in the scalar
// build, every '<'. Callers make the exact test.
template <size_t N>
const char *docx_find_marked(const char *p, const char *end, const docx_mark (&marks)[N]) {
#if DOCX_SIMD
    for (; end - p >= 16 + 8; p += 16) {
        __m128i any = docx_eq16(p + marks[0].at, marks[0].c);
        for (size_t i = 1; i < N; ++i)
            any = _mm_or_si128(any, docx_eq16(p + marks[i].at, marks[i].c));
        if (int mask = _mm_movemask_epi8(_mm_and_si128(docx_eq16(p, '<'), any)))
            return docx_first_lane(p, mask);
    }
#else
    (void)marks;
#endif
    return docx_find_byte(p, end, '<');
}

// The next '<' that may open a tag of `name` (with `ends`, also close one),
// judged by the name's first and last bytes and the byte after it; near the
// end, and in the scalar build, every '<'. Callers make the exact test.
const char *docx_find_tag_candidate(const char *p, const char *end, std::string_view name,
                                    bool ends);

#endif  // TAVRIMEL_DOCX_XML_FIND_H
