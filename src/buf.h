// SPDX-License-Identifier: MIT
// buf.h -- the growable byte buffer every output is built in, and heap blocks.
#ifndef TAVRIMEL_DOCX_BUF_H
#define TAVRIMEL_DOCX_BUF_H

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

struct docx_free_deleter {
    void operator()(void *p) const noexcept { std::free(p); }
};
// A malloc'ed block; texts keep a NUL after their counted bytes.
using docx_heap = std::unique_ptr<char, docx_free_deleter>;

// Bytes are always followed by a NUL once anything was appended. A failed
// growth sets "out of memory", leaves the contents as they were and marks the
// buffer `failed`: the text is then incomplete and must not be handed out as a
// result. Appending a failed buffer to another marks the target too; only
// release() drops the mark.
struct docx_buf {
    char *data = nullptr;
    size_t len = 0;
    size_t cap = 0;
    bool failed = false;

    docx_buf() = default;
    ~docx_buf() { std::free(data); }
    docx_buf(const docx_buf &) = delete;
    docx_buf &operator=(const docx_buf &) = delete;

    std::string_view view() const {
        return data ? std::string_view(data, len) : std::string_view();
    }
    // Hands the block over to the caller (who frees it); the buffer is empty after.
    docx_heap release() noexcept;
    void swap(docx_buf &other) noexcept;
};

// The capacity that holds `need` bytes: 256 at the start, then doubling.
size_t docx_grown_capacity(size_t cap, size_t need);

void docx_buf_clear(docx_buf *b);
int docx_buf_reserve_grow(docx_buf *b, size_t need);
// Capacity for `need` bytes; most calls find it there.
inline int docx_buf_reserve(docx_buf *b, size_t need) {
    return b->cap >= need ? 0 : docx_buf_reserve_grow(b, need);
}
int docx_buf_append_grow(docx_buf *b, const void *bytes, size_t n);
// Most appends are a few bytes into room that is there: that case is inline.
inline int docx_buf_append(docx_buf *b, const void *bytes, size_t n) {
    if (n == 0) return 0;
    if (b->cap <= b->len || n >= b->cap - b->len) return docx_buf_append_grow(b, bytes, n);
    std::memcpy(b->data + b->len, bytes, n);
    b->len += n;
    b->data[b->len] = 0;
    return 0;
}
int docx_buf_append_cstr(docx_buf *b, const char *s);
int docx_buf_append_buf(docx_buf *b, const docx_buf *src);
// Inserts the bytes before the contents, moving them in place.
int docx_buf_prepend(docx_buf *b, std::string_view bytes);
// mingw's "printf" is msvcrt's, which lacks %zu; the library formats with
// mingw's own C99 printf there (__USE_MINGW_ANSI_STDIO).
#if defined(__MINGW32__)
#define DOCX_PRINTF_FORMAT(fmt, args) __attribute__((format(gnu_printf, fmt, args)))
#else
#define DOCX_PRINTF_FORMAT(fmt, args) __attribute__((format(printf, fmt, args)))
#endif
int docx_buf_printf(docx_buf *b, const char *fmt, ...) DOCX_PRINTF_FORMAT(2, 3);
inline int docx_buf_append_sv(docx_buf *b, std::string_view s) {
    return docx_buf_append(b, s.data(), s.size());
}

// A block from malloc, or null; the library's blocks come from here or from
// buffer growth, so that the test hook below reaches every one.
void *docx_malloc(size_t n);

// Test hook: the n-th allocation (buffer growth or docx_malloc) from now on
// fails (0 = the next one); -1 never. Returns what was left of the previous
// count: -1 once a failure was made.
long docx_fail_allocation_after(long n);

#endif  // TAVRIMEL_DOCX_BUF_H
