// SPDX-License-Identifier: MIT
// buf.cpp -- the growable byte buffer every output is built in.
#include "buf.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "api.h"

namespace {

long g_fail_allocation_after = -1;

bool allocation_should_fail() {
    if (g_fail_allocation_after < 0) return false;
    return g_fail_allocation_after-- == 0;
}

int grow(docx_buf *b, size_t cap) {
    void *p = allocation_should_fail() ? nullptr : std::realloc(b->data, cap);
    if (!p) {
        b->failed = true;
        docx_set_error("out of memory");
        return -1;
    }
    b->data = static_cast<char *>(p);
    b->cap = cap;
    return 0;
}

// Room for `n` more bytes and the NUL, or -1 with the buffer marked failed.
int reserve_more(docx_buf *b, size_t n) {
    if (n > SIZE_MAX - b->len - 1) {
        b->failed = true;
        docx_set_error("out of memory");
        return -1;
    }
    return docx_buf_reserve(b, b->len + n + 1);
}

// Counts `n` bytes written at the end and puts the NUL behind them.
void commit_more(docx_buf *b, size_t n) {
    b->len += n;
    b->data[b->len] = 0;
}

}  // namespace

// Doubling keeps n small appends at O(n) copying; past 1 GiB the need is met
// exactly so that the capacity cannot overflow.
size_t docx_grown_capacity(size_t cap, size_t need) {
    constexpr size_t first = 256;
    constexpr size_t doubling_limit = size_t{1} << 30;
    if (cap == 0 && need <= first) return first;
    size_t c = cap == 0 ? first : cap;
    while (c <= doubling_limit) {
        c *= 2;
        if (c >= need) return c;
    }
    return need;
}

docx_heap docx_buf::release() noexcept {
    docx_heap block(data);
    data = nullptr;
    len = cap = 0;
    failed = false;
    return block;
}

void docx_buf::swap(docx_buf &other) noexcept {
    std::swap(data, other.data);
    std::swap(len, other.len);
    std::swap(cap, other.cap);
    std::swap(failed, other.failed);
}

void *docx_malloc(size_t n) {
    return allocation_should_fail() ? nullptr : std::malloc(n);
}

long docx_fail_allocation_after(long n) {
    return std::exchange(g_fail_allocation_after, n);
}

// A failed buffer stays failed: what it lost may already have been used.
void docx_buf_clear(docx_buf *b) {
    b->len = 0;
    if (b->data) b->data[0] = 0;
}

int docx_buf_reserve_grow(docx_buf *b, size_t need) {
    return b->cap >= need ? 0 : grow(b, docx_grown_capacity(b->cap, need));
}

int docx_buf_append_grow(docx_buf *b, const void *bytes, size_t n) {
    if (reserve_more(b, n) != 0) return -1;
    std::memcpy(b->data + b->len, bytes, n);
    commit_more(b, n);
    return 0;
}

int docx_buf_append_cstr(docx_buf *b, const char *s) {
    if (!s) return 0;
    return docx_buf_append(b, s, std::strlen(s));
}

int docx_buf_append_buf(docx_buf *b, const docx_buf *src) {
    if (src->failed) {
        b->failed = true;
        return -1;
    }
    return docx_buf_append(b, src->data, src->len);
}

int docx_buf_prepend(docx_buf *b, std::string_view bytes) {
    size_t n = bytes.size();
    if (n == 0) return 0;
    if (reserve_more(b, n) != 0) return -1;
    std::memmove(b->data + n, b->data, b->len);
    std::memcpy(b->data, bytes.data(), n);
    commit_more(b, n);
    return 0;
}

int docx_buf_printf(docx_buf *b, const char *fmt, ...) {
    char local[512];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(local, sizeof local, fmt, ap);
    va_end(ap);
    if (n < 0) return -1;
    size_t need = static_cast<size_t>(n);
    if (need < sizeof local) return docx_buf_append(b, local, need);
    // Long texts are formatted a second time, straight into the buffer.
    if (reserve_more(b, need) != 0) return -1;
    va_start(ap, fmt);
    std::vsnprintf(b->data + b->len, need + 1, fmt, ap);
    va_end(ap);
    commit_more(b, need);
    return 0;
}
