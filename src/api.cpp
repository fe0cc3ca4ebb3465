// SPDX-License-Identifier: MIT
// api.cpp -- the exported functions, the handle table, the last error and the
// result buffers.
//
// Each export clears the last error, checks its arguments and runs one worker
// inside guarded(), so that no C++ exception leaves it: workers report failure
// as -1, and an exception thrown below (out of memory in a std::string, say)
// becomes the export's failure result with a message.
#include "api.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>

#include "info.h"
#include "merge/merge.h"
#include "package.h"
#include "render/gfm.h"
#include "render/render.h"
#include "replace/replace.h"
#include "tavrimel_docx.h"
#include "write/gfm.h"
#include "write/write.h"
#include "zip/zip.h"

// MARK: - Process-wide state (Private)

namespace {

docx_doc g_docs[DOCX_MAX_HANDLES];
char g_err[DOCX_ERR_SIZE];

// The text the last text-returning call handed out, and the buffer the next
// one is built in. The two trade blocks when a call succeeds: the text is never
// copied, a failing call leaves the last text whole, and a caller reading
// documents in a loop reuses the same two blocks.
docx_buf g_last;
docx_buf g_next;

// A function-local static is initialised exactly once, race-free, on first
// use, and never destroyed: the lock outlives every caller.
std::mutex &table_mutex() {
    static std::mutex *m = new std::mutex;
    return *m;
}

docx_buf *next_text() {
    docx_buf_clear(&g_next);
    g_next.failed = false;
    return &g_next;
}

// Hands the text built by next_text to the caller, or null when the worker
// failed or the text is incomplete for lack of memory.
const char *text_result(int rc) {
    if (rc != 0) return nullptr;
    if (g_next.failed) {
        docx_set_error("out of memory");
        return nullptr;
    }
    g_last.swap(g_next);
    return g_last.data ? g_last.data : "";
}

docx_doc *checked_doc(int handle) {
    docx_doc *d = docx_doc_get(handle);
    if (!d) docx_set_error("invalid handle");
    return d;
}

int take_free_slot(docx_doc &&loaded) {
    std::lock_guard<std::mutex> guard(table_mutex());
    for (int i = 0; i < DOCX_MAX_HANDLES; ++i) {
        if (g_docs[i].in_use) continue;
        g_docs[i] = std::move(loaded);
        g_docs[i].in_use = 1;
        return i;
    }
    return -1;
}

// The main part and core properties of the file in `d`.
int load_parts(docx_doc *d, const char *path) {
    switch (docx_detect_encrypted(d->file_data.get(), d->file_len)) {
        case DOCX_ENCRYPTED:
            docx_set_error(
                "encrypted document (encrypted:true); password-protected DOCX is not supported");
            return -1;
        case DOCX_LEGACY_BINARY:
            docx_set_error(
                "not a DOCX file: %s is a legacy binary Office document (such as a "
                "Word 97-2003 .doc); save it as .docx first",
                path);
            return -1;
        default:
            break;
    }
    if (docx_zip_extract_main(d->file_data.get(), d->file_len, &d->doc_xml, &d->doc_len,
                              &d->doc_part) != 0)
        return -1;
    // A package without core properties is still a document.
    d->core_xml =
        docx_zip_extract(d->file_data.get(), d->file_len, "docProps/core.xml", &d->core_len);
    docx_clear_error();
    return 0;
}

// Gives the loaded document the lowest free handle.
int publish(docx_doc &&d) {
    int h = take_free_slot(std::move(d));
    if (h < 0) docx_set_error("too many open handles (max %d)", DOCX_MAX_HANDLES);
    return h;
}

int open_impl(const char *path) {
    docx_doc d;
    if (docx_read_file(path, &d.file_data, &d.file_len) != 0 || load_parts(&d, path) != 0)
        return -1;
    return publish(std::move(d));
}

// Messages name the bytes of docx_open_memory as this path.
constexpr const char *MEMORY_PATH = "<memory>";

int open_memory_impl(const void *data, size_t size) {
    if (size > DOCX_MAX_FILE_SIZE) {
        docx_set_error("file exceeds 200MB limit: %s", MEMORY_PATH);
        return -1;
    }
    docx_doc d;
    // The handle keeps its own copy, with a NUL behind it as a file's has.
    d.file_data.reset(static_cast<char *>(docx_malloc(size + 1)));
    if (!d.file_data) {
        docx_set_error("out of memory reading %s", MEMORY_PATH);
        return -1;
    }
    if (size) std::memcpy(d.file_data.get(), data, size);
    d.file_data.get()[size] = 0;
    d.file_len = size;
    if (load_parts(&d, MEMORY_PATH) != 0) return -1;
    return publish(std::move(d));
}

int replace_export(int handle, const char *find, const char *replace, const char *out_path,
                   unsigned flags) {
    docx_clear_error();
    if (!replace || !out_path || !find) {
        docx_set_error("NULL argument to docx_text_replace_opt");
        return -1;
    }
    if (!*find) {
        docx_set_error("empty find string");
        return -1;
    }
    docx_doc *d = checked_doc(handle);
    if (!d) return -1;
    int count = 0;
    if (docx_replace_impl(d, find, replace, out_path, flags, &count) != 0) return -1;
    return count;
}

// Runs an export's work; an exception that escapes it gives `failure` and a
// message instead of unwinding into the host.
template <typename Result, typename Work>
Result guarded(Result failure, Work work) noexcept {
    try {
        return work();
    } catch (const std::bad_alloc &) {
        docx_set_error("out of memory");
    } catch (const std::exception &e) {
        docx_set_error("internal error: %s", e.what());
    } catch (...) {
        docx_set_error("internal error");
    }
    return failure;
}

}  // namespace

// MARK: - Library-wide functions

void docx_set_error(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(g_err, sizeof g_err, fmt, ap);
    va_end(ap);
}

void docx_clear_error() {
    g_err[0] = 0;
}

size_t docx_result_capacity() {
    return g_last.cap;
}

docx_doc *docx_doc_get(int handle) {
    unsigned h = static_cast<unsigned>(handle);
    if (h >= static_cast<unsigned>(DOCX_MAX_HANDLES) || !g_docs[h].in_use) return nullptr;
    return &g_docs[h];
}

// MARK: - Exports

extern "C" {

int docx_open(const char *path) {
    docx_clear_error();
    if (!path) {
        docx_set_error("NULL path");
        return -1;
    }
    return guarded(-1, [&] { return open_impl(path); });
}

int docx_open_memory(const void *data, size_t size) {
    docx_clear_error();
    if (!data) {
        docx_set_error("NULL argument to docx_open_memory");
        return -1;
    }
    return guarded(-1, [&] { return open_memory_impl(data, size); });
}

void docx_close(int handle) {
    docx_doc released;
    {
        std::lock_guard<std::mutex> guard(table_mutex());
        docx_doc *d = docx_doc_get(handle);
        if (!d) return;
        released = std::move(*d);
        *d = docx_doc{};
    }
    // The blocks are freed outside the lock as `released` goes out of scope.
}

const char *docx_last_error(void) {
    return g_err;
}

const char *docx_content(int handle, int format) {
    docx_clear_error();
    docx_doc *d = checked_doc(handle);
    if (!d) return nullptr;
    if (static_cast<unsigned>(format) > DOCX_FORMAT_TEXT) {
        docx_set_error("format must be 0 (markdown), 1 (plain), 2 (gfm) or 3 (text)");
        return nullptr;
    }
    return guarded<const char *>(nullptr, [&] {
        if (format >= DOCX_FORMAT_GFM) return text_result(docx_render_gfm(d, format, next_text()));
        return text_result(docx_extract_content(d->doc_xml.get(), d->doc_len, format, next_text()));
    });
}

const char *docx_tables(int handle) {
    docx_clear_error();
    docx_doc *d = checked_doc(handle);
    if (!d) return nullptr;
    return guarded<const char *>(nullptr, [&] {
        return text_result(docx_extract_tables_json(d->doc_xml.get(), d->doc_len, next_text()));
    });
}

const char *docx_info(int handle) {
    docx_clear_error();
    docx_doc *d = checked_doc(handle);
    if (!d) return nullptr;
    return guarded<const char *>(nullptr,
                                 [&] { return text_result(docx_build_info_json(d, next_text())); });
}

int docx_write(const char *text, int format, const char *out_path) {
    return docx_write_opt(text, format, out_path, nullptr);
}

int docx_write_opt(const char *text, int format, const char *out_path, const char *resource_dir) {
    docx_clear_error();
    if (!text || !out_path) {
        docx_set_error("NULL argument to docx_write");
        return 0;
    }
    if (static_cast<unsigned>(format) > DOCX_FORMAT_GFM) {
        docx_set_error("format must be 0 (markdown), 1 (plain) or 2 (gfm)");
        return 0;
    }
    return guarded(0, [&] {
        int rc = format == DOCX_FORMAT_MARKDOWN ? docx_write_from_md(text, out_path)
                 : format == DOCX_FORMAT_PLAIN  ? docx_write_from_plain(text, out_path)
                                                : docx_write_from_gfm(text, out_path, resource_dir);
        return rc == 0 ? 1 : 0;
    });
}

int docx_merge(const char *paths_json, const char *out_path) {
    docx_clear_error();
    if (!paths_json || !out_path) {
        docx_set_error("NULL argument to docx_merge");
        return 0;
    }
    return guarded(0, [&] { return docx_merge_impl(paths_json, out_path) == 0 ? 1 : 0; });
}

int docx_text_replace(int handle, const char *find, const char *replace, const char *out_path) {
    return guarded(
        -1, [&] { return replace_export(handle, find, replace, out_path, DOCX_MATCH_CASE); });
}

int docx_text_replace_opt(int handle, const char *find, const char *replace, const char *out_path,
                          int match_case, int whole_word) {
    const unsigned flags =
        (match_case ? DOCX_MATCH_CASE : 0u) | (whole_word ? DOCX_WHOLE_WORD : 0u);
    return guarded(-1, [&] { return replace_export(handle, find, replace, out_path, flags); });
}

int docx_text_replace_ex(int handle, const char *find, const char *replace, const char *out_path,
                         unsigned flags) {
    return guarded(-1, [&] { return replace_export(handle, find, replace, out_path, flags); });
}

int docx_fill(int handle, const char *values_json, const char *out_path, unsigned flags) {
    docx_clear_error();
    if (!values_json || !out_path) {
        docx_set_error("NULL argument to docx_fill");
        return -1;
    }
    docx_doc *d = checked_doc(handle);
    if (!d) return -1;
    return guarded(-1, [&] {
        int count = 0;
        return docx_fill_impl(d, values_json, out_path, flags, &count) == 0 ? count : -1;
    });
}

}  // extern "C"
