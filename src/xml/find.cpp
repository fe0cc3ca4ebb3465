// SPDX-License-Identifier: MIT
// find.cpp -- byte searches over XML text, SIMD where the build allows.
#include "xml/find.h"

namespace {

bool is_name_char(char c) {
    return static_cast<unsigned char>(c) > ' ' && c != '/' && c != '>' && c != '<';
}

#if DOCX_SIMD
// Bytes that may follow a tag name: white space and other controls, '/', '>'.
__m128i name_end16(const char *p) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    __m128i ctl = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x20)), v);
    return _mm_or_si128(ctl, _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('/')),
                                          _mm_cmpeq_epi8(v, _mm_set1_epi8('>'))));
}

// 16 bits: which of the 16 positions from p could open "<name" (and, with
// `ends`, "</name"), judged by the first and last byte of the name and the
// byte after it.
template <bool ends>
int tag_candidates16(const char *p, std::string_view name) {
    size_t n = name.size();
    // '<' with the name's last byte where a start or an end tag holds it is
    // rare enough that most blocks stop at this test.
    __m128i last = docx_eq16(p + n, name.back());
    if (ends) last = _mm_or_si128(last, docx_eq16(p + n + 1, name.back()));
    if (!_mm_movemask_epi8(_mm_and_si128(docx_eq16(p, '<'), last))) return 0;
    __m128i open =
        _mm_and_si128(_mm_and_si128(docx_eq16(p + 1, name.front()), docx_eq16(p + n, name.back())),
                      name_end16(p + n + 1));
    if (ends) {
        __m128i close =
            _mm_and_si128(_mm_and_si128(docx_eq16(p + 1, '/'), docx_eq16(p + 2, name.front())),
                          _mm_and_si128(docx_eq16(p + n + 1, name.back()), name_end16(p + n + 2)));
        open = _mm_or_si128(open, close);
    }
    return _mm_movemask_epi8(_mm_and_si128(docx_eq16(p, '<'), open));
}

// Moves p block by block up to `last` and returns the candidates of the first
// block that has any, else 0.
template <bool ends>
int scan_blocks(const char *&p, const char *last, std::string_view name) {
    for (; p <= last; p += 16)
        if (int mask = tag_candidates16<ends>(p, name)) return mask;
    return 0;
}
#endif

}  // namespace

// Needles such as "</w:body>" start with the most common byte of XML, so the
// first and the last but one bytes are tested 16 positions at a time, and the
// few blocks that hold both also the second and the last.
const char *docx_find_bytes(const char *from, const char *end, std::string_view needle) {
    const size_t n = needle.size();
    if (from >= end || n == 0 || static_cast<size_t>(end - from) < n) return nullptr;
    const char *p = from;
#if DOCX_SIMD
    if (n >= 2 && static_cast<size_t>(end - p) >= n + 16) {
        for (const char *last = end - n - 16; p <= last; p += 16) {
            __m128i edges =
                _mm_and_si128(docx_eq16(p, needle[0]), docx_eq16(p + n - 2, needle[n - 2]));
            if (!_mm_movemask_epi8(edges)) continue;
            int mask = _mm_movemask_epi8(_mm_and_si128(
                edges,
                _mm_and_si128(docx_eq16(p + 1, needle[1]), docx_eq16(p + n - 1, needle[n - 1]))));
            for (; mask; mask &= mask - 1) {
                const char *c = docx_first_lane(p, mask);
                if (docx_same_bytes(c, needle)) return c;
            }
        }
    }
#endif
    for (; static_cast<size_t>(end - p) >= n; ++p) {
        p = docx_find_byte(p, end - n + 1, needle[0]);
        if (!p) return nullptr;
        if (docx_same_bytes(p, needle)) return p;
    }
    return nullptr;
}

const char *docx_find_either(const char *p, const char *end, char a, char b) {
#if DOCX_SIMD
    const __m128i va = _mm_set1_epi8(a);
    const __m128i vb = _mm_set1_epi8(b);
    for (; end - p >= 16; p += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        int mask = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, va), _mm_cmpeq_epi8(v, vb)));
        if (mask) return docx_first_lane(p, mask);
    }
#endif
    for (; p < end; ++p)
        if (*p == a || *p == b) return p;
    return nullptr;
}

const char *docx_name_end(const char *p, const char *end) {
#if DOCX_SIMD
    for (; end - p >= 16; p += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        __m128i stop = _mm_or_si128(name_end16(p), _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
        if (int mask = _mm_movemask_epi8(stop)) return docx_first_lane(p, mask);
    }
#endif
    while (p < end && is_name_char(*p)) ++p;
    return p;
}

const char *docx_skip_ascii_except(const char *p, const char *end, char a, char b) {
#if DOCX_SIMD
    for (; end - p >= 16; p += 16) {
        __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        if (_mm_movemask_epi8(block) != 0) break;
        if (int mask = _mm_movemask_epi8(_mm_or_si128(docx_eq16(p, a), docx_eq16(p, b))))
            return docx_first_lane(p, mask);
    }
#else
    (void)end;
    (void)a;
    (void)b;
#endif
    return p;
}

const char *docx_find_tag_candidate(const char *p, const char *end, std::string_view name,
                                    bool ends) {
#if DOCX_SIMD
    const size_t reach = name.size() + 3 + 16;  // widest load: 16 bytes from p + n + 2
    if (!name.empty() && p < end && static_cast<size_t>(end - p) >= reach) {
        const char *last = end - reach;
        int mask = ends ? scan_blocks<true>(p, last, name) : scan_blocks<false>(p, last, name);
        if (mask) return docx_first_lane(p, mask);
    }
#else
    (void)name;
    (void)ends;
#endif
    return docx_find_byte(p, end, '<');
}
