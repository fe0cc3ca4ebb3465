// SPDX-License-Identifier: MIT
// archive.h -- what the ZIP room's files share: libzip owners and the reader
// of checked entries.
#ifndef TAVRIMEL_DOCX_ZIP_ARCHIVE_H
#define TAVRIMEL_DOCX_ZIP_ARCHIVE_H

#include <libdeflate.h>
#include <zip.h>

#include <cstdio>
#include <memory>

#include "buf.h"

// One deleter for every C handle: calls `release` on it.
template <auto release>
struct docx_c_deleter {
    template <typename T>
    void operator()(T *p) const noexcept {
        release(p);
    }
};
using docx_zip_owner = std::unique_ptr<zip_t, docx_c_deleter<zip_discard>>;

enum class docx_load_status { ok, damaged, too_large, no_memory };

constexpr const char *DOCX_MISSING_PART = "missing part in DOCX:";

// An archive in memory, with the scratch that reading its entries reuses.
struct docx_part_reader {
    docx_zip_owner za;
    size_t archive_size = 0;
    docx_buf raw;  // an entry's compressed bytes
    std::unique_ptr<libdeflate_decompressor, docx_c_deleter<libdeflate_free_decompressor>> inflater;
};

struct docx_zip_reader_state {
    docx_part_reader r;
    bool ok = false;
};

// Null when the bytes are no archive.
docx_zip_owner docx_open_archive(const void *data, size_t size);
bool docx_open_reader(docx_part_reader *r, const void *data, size_t size);
// The entry's sizes, checked before anything is allocated for them.
docx_load_status docx_stat_entry(const docx_part_reader &r, zip_uint64_t idx, zip_stat_t *st);
// Decompresses a checked entry into `out`, which holds st.size + 1 bytes, puts
// a NUL behind it and checks its CRC.
docx_load_status docx_read_entry(docx_part_reader *r, zip_uint64_t idx, const zip_stat_t &st,
                                 char *out);
// `damaged` is the caller's message for a bad entry, completed by its name.
void docx_report_load_failure(docx_load_status s, const char *part, const char *damaged);

#endif  // TAVRIMEL_DOCX_ZIP_ARCHIVE_H
