// SPDX-License-Identifier: MIT
// read.cpp -- reading ZIP packages held in memory: entries found by libzip,
// sizes capped before anything is allocated, whole parts inflated by libdeflate
// (several times faster than libzip's streaming path) and their CRCs checked.
#include <strings.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "api.h"
#include "xml/scan.h"
#include "zip/archive.h"
#include "zip/zip.h"

namespace {

// The smallest ZIP archive is its 22-byte end record; libzip would take an
// empty file for an empty archive.
constexpr size_t ZIP_END_RECORD_SIZE = 22;

// Deflate expands by at most 1032:1 (a 258-byte match per two bits), so a
// larger declared size is a lie.
constexpr uint64_t DEFLATE_MAX_RATIO = 1032;

using zip_file_owner = std::unique_ptr<zip_file_t, docx_c_deleter<zip_fclose>>;

// Reads up to `cap` bytes of the entry into `dst`; true when exactly `n` came.
bool read_exactly(zip_t *za, zip_uint64_t idx, zip_flags_t flags, void *dst, uint64_t n,
                  uint64_t cap) {
    zip_file_owner f(zip_fopen_index(za, idx, flags));
    if (!f) return false;
    zip_int64_t got = zip_fread(f.get(), dst, cap);
    return got >= 0 && static_cast<uint64_t>(got) == n;
}

docx_load_status inflate_raw(docx_part_reader *r, zip_uint64_t idx, const zip_stat_t &st,
                             char *out) {
    if (docx_buf_reserve(&r->raw, st.comp_size) != 0) return docx_load_status::no_memory;
    if (!read_exactly(r->za.get(), idx, ZIP_FL_COMPRESSED, r->raw.data, st.comp_size, st.comp_size))
        return docx_load_status::damaged;
    if (!r->inflater) r->inflater.reset(libdeflate_alloc_decompressor());
    if (!r->inflater) return docx_load_status::no_memory;
    size_t got = 0;
    libdeflate_result res = libdeflate_deflate_decompress(r->inflater.get(), r->raw.data,
                                                          st.comp_size, out, st.size, &got);
    return res == LIBDEFLATE_SUCCESS && got == st.size ? docx_load_status::ok
                                                       : docx_load_status::damaged;
}

}  // namespace

// MARK: - Checked entries (shared within the ZIP room)

docx_zip_owner docx_open_archive(const void *data, size_t size) {
    if (size < ZIP_END_RECORD_SIZE) return nullptr;
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t *src = zip_source_buffer_create(data, size, 0, &err);
    zip_t *za = src ? zip_open_from_source(src, ZIP_RDONLY, &err) : nullptr;
    if (src && !za) zip_source_free(src);
    zip_error_fini(&err);
    return docx_zip_owner(za);
}

bool docx_open_reader(docx_part_reader *r, const void *data, size_t size) {
    r->za = docx_open_archive(data, size);
    r->archive_size = size;
    return r->za != nullptr;
}

// The entry's sizes, refused before anything is allocated for them when they
// are over the cap or cannot be true.
docx_load_status docx_stat_entry(const docx_part_reader &r, zip_uint64_t idx, zip_stat_t *st) {
    constexpr zip_uint64_t needed = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC |
                                    ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
    if (zip_stat_index(r.za.get(), idx, 0, st) != 0) return docx_load_status::damaged;
    if ((st->valid & needed) != needed || st->encryption_method != ZIP_EM_NONE)
        return docx_load_status::damaged;
    if (st->size > DOCX_MAX_PART_SIZE) return docx_load_status::too_large;
    if (st->comp_size > r.archive_size) return docx_load_status::damaged;
    if (st->comp_method == ZIP_CM_STORE && st->size != st->comp_size)
        return docx_load_status::damaged;
    if (st->comp_method == ZIP_CM_DEFLATE && st->size / DEFLATE_MAX_RATIO > st->comp_size)
        return docx_load_status::damaged;
    return docx_load_status::ok;
}

// Decompresses a checked entry into `out`, which holds st.size + 1 bytes, and
// puts a NUL behind it.
docx_load_status docx_read_entry(docx_part_reader *r, zip_uint64_t idx, const zip_stat_t &st,
                                 char *out) {
    docx_load_status s = docx_load_status::ok;
    if (st.comp_method == ZIP_CM_DEFLATE)
        s = inflate_raw(r, idx, st, out);
    else if (st.comp_method == ZIP_CM_STORE)
        s = read_exactly(r->za.get(), idx, ZIP_FL_COMPRESSED, out, st.size, st.size)
                ? docx_load_status::ok
                : docx_load_status::damaged;
    else  // rarer methods: libzip decompresses; one byte more shows a longer stream
        s = read_exactly(r->za.get(), idx, 0, out, st.size, st.size + 1)
                ? docx_load_status::ok
                : docx_load_status::damaged;
    if (s != docx_load_status::ok) return s;
    out[st.size] = 0;
    return libdeflate_crc32(0, out, st.size) == st.crc ? docx_load_status::ok
                                                       : docx_load_status::damaged;
}

// `damaged` is the caller's message for a bad entry, completed by its name.
void docx_report_load_failure(docx_load_status s, const char *part, const char *damaged) {
    switch (s) {
        case docx_load_status::too_large:
            docx_set_error("part exceeds %zuMB uncompressed limit: %s", DOCX_MAX_PART_SIZE >> 20,
                           part);
            break;
        case docx_load_status::no_memory:
            docx_set_error("out of memory extracting %s", part);
            break;
        default:
            docx_set_error("%s %s", damaged, part);
            break;
    }
}

namespace {

docx_heap extract_index(docx_part_reader *r, zip_uint64_t idx, const char *part, size_t *out_len) {
    zip_stat_t st;
    docx_load_status s = docx_stat_entry(*r, idx, &st);
    docx_heap block;
    if (s == docx_load_status::ok) {
        block.reset(static_cast<char *>(docx_malloc(st.size + 1)));
        s = block ? docx_read_entry(r, idx, st, block.get()) : docx_load_status::no_memory;
    }
    if (s != docx_load_status::ok) {
        docx_report_load_failure(s, part, DOCX_MISSING_PART);
        return nullptr;
    }
    *out_len = st.size;
    return block;
}

zip_int64_t locate(const docx_part_reader &r, const char *name) {
    return zip_name_locate(r.za.get(), name, ZIP_FL_NOCASE);
}

bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

docx_heap extract_named(docx_part_reader *r, const char *name, size_t *len) {
    zip_int64_t idx = locate(*r, name);
    return idx < 0 ? nullptr : extract_index(r, static_cast<zip_uint64_t>(idx), name, len);
}

// Calls `visit(tag, gt)` on each start tag `name` in [p, end) until it says
// true; gt is the tag's '>'.
template <class Visit>
bool any_tag(const char *p, const char *end, const char *name, Visit visit) {
    while ((p = docx_find_tag(p, end, name))) {
        const char *gt = static_cast<const char *>(std::memchr(p, '>', size_t(end - p)));
        if (!gt) return false;
        if (visit(p, gt)) return true;
        p = gt + 1;
    }
    return false;
}

// An attribute's value, when present and not cut (a cut name would name
// another part).
template <size_t N>
bool whole_attr(const char *tag, const char *gt, const char *name, char (&out)[N]) {
    return docx_attr_val(tag, gt, name, out, N) == 0 && std::strlen(out) < N - 1;
}

// A package relationship can name the main part of any Office format (a
// theme, a workbook); only a WordprocessingML one is a document.
bool is_word_main_part(docx_part_reader *r, const char *name) {
    size_t len = 0;
    docx_heap types = extract_named(r, "[Content_Types].xml", &len);
    if (!types) return false;
    return any_tag(types.get(), types.get() + len, "Override", [&](const char *p, const char *gt) {
        char part[1024], type[256];
        if (!whole_attr(p, gt, "PartName", part) || part[0] != '/' ||
            strcasecmp(part + 1, name) != 0 || !whole_attr(p, gt, "ContentType", type))
            return false;
        return ends_with(type, ".main+xml") && std::strstr(type, "word") != nullptr;
    });
}

// The entry that the package relationships name as the main document, or -1.
zip_int64_t locate_main_by_relationships(docx_part_reader *r) {
    size_t len = 0;
    docx_heap rels = extract_named(r, "_rels/.rels", &len);
    zip_int64_t found = -1;
    if (!rels) return found;
    any_tag(rels.get(), rels.get() + len, "Relationship", [&](const char *p, const char *gt) {
        char type[256], target[1024], mode[16];
        if (whole_attr(p, gt, "TargetMode", mode) && std::strcmp(mode, "External") == 0)
            return false;
        if (!whole_attr(p, gt, "Type", type) || !ends_with(type, "/officeDocument") ||
            !whole_attr(p, gt, "Target", target))
            return false;
        const char *name = target + (target[0] == '/');
        found = locate(*r, name);
        return true;
    });
    if (found < 0) return found;
    const char *stored = zip_get_name(r->za.get(), static_cast<zip_uint64_t>(found), 0);
    return stored && is_word_main_part(r, stored) ? found : -1;
}

docx_heap extract(const void *data, size_t size, const char *name, size_t *out_len) {
    *out_len = 0;
    docx_part_reader r;
    if (!docx_open_reader(&r, data, size)) {
        docx_set_error("%s", DOCX_NOT_A_ZIP);
        return nullptr;
    }
    zip_int64_t idx = locate(r, name);
    if (idx < 0) {
        docx_set_error("%s %s", DOCX_MISSING_PART, name);
        return nullptr;
    }
    return extract_index(&r, static_cast<zip_uint64_t>(idx), name, out_len);
}

int extract_main(const void *data, size_t size, docx_heap *xml, size_t *xml_len,
                 docx_heap *part_name) {
    constexpr const char *main_name = "word/document.xml";
    *xml_len = 0;
    docx_part_reader r;
    if (!docx_open_reader(&r, data, size)) {
        docx_set_error("%s", DOCX_NOT_A_ZIP);
        return -1;
    }
    zip_int64_t idx = locate(r, main_name);
    if (idx < 0) idx = locate_main_by_relationships(&r);
    if (idx < 0) {
        docx_set_error("%s %s", DOCX_MISSING_PART, main_name);
        return -1;
    }
    const char *stored = zip_get_name(r.za.get(), static_cast<zip_uint64_t>(idx), 0);
    const size_t stored_len = stored ? std::strlen(stored) : 0;
    part_name->reset(stored ? static_cast<char *>(docx_malloc(stored_len + 1)) : nullptr);
    if (*part_name) std::memcpy(part_name->get(), stored, stored_len + 1);
    if (!*part_name) {
        docx_set_error("out of memory extracting %s", main_name);
        return -1;
    }
    *xml = extract_index(&r, static_cast<zip_uint64_t>(idx), part_name->get(), xml_len);
    return *xml ? 0 : -1;
}

}  // namespace

// MARK: - Reading parts

docx_heap docx_zip_extract(const void *data, size_t size, const char *name, size_t *out_len) {
    return extract(data, size, name, out_len);
}

int docx_zip_extract_main(const void *data, size_t size, docx_heap *xml, size_t *xml_len,
                          docx_heap *part_name) {
    return extract_main(data, size, xml, xml_len, part_name);
}

// MARK: - Reading part by part

docx_zip_reader::docx_zip_reader(const void *data, size_t size)
    : state_(std::make_unique<docx_zip_reader_state>()) {
    state_->ok = docx_open_reader(&state_->r, data, size);
}

docx_zip_reader::~docx_zip_reader() = default;

bool docx_zip_reader::ok() const {
    return state_->ok;
}

std::string docx_zip_reader::entry_name(const char *name) const {
    zip_int64_t idx = state_->ok ? locate(state_->r, name) : -1;
    const char *stored =
        idx < 0 ? nullptr : zip_get_name(state_->r.za.get(), static_cast<zip_uint64_t>(idx), 0);
    return stored ? stored : "";
}

docx_heap docx_zip_reader::extract(const char *name, size_t *len) {
    *len = 0;
    zip_int64_t idx = state_->ok ? zip_name_locate(state_->r.za.get(), name, 0) : -1;
    if (idx < 0) {
        docx_set_error("%s %s", DOCX_MISSING_PART, name);
        return nullptr;
    }
    return extract_index(&state_->r, static_cast<zip_uint64_t>(idx), name, len);
}
