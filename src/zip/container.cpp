// SPDX-License-Identifier: MIT
// container.cpp -- telling encrypted packages and legacy binary documents
// (Compound Files) apart from ZIP packages.
#include <cstring>
#include <string_view>

#include "zip/archive.h"
#include "zip/zip.h"

namespace {

constexpr unsigned char CFB_SIGNATURE[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
constexpr size_t CFB_HEADER_SIZE = 512;
constexpr size_t CFB_DIR_ENTRY_SIZE = 128;
constexpr size_t CFB_NAME_LEN_AT = 64;
constexpr size_t CFB_TYPE_AT = 66;
constexpr unsigned char CFB_STREAM = 2;

// Is `e` the directory entry of a stream named `name` (ASCII)? Names are
// UTF-16LE with a terminator that the length field counts.
bool cfb_entry_is_stream(const unsigned char *e, std::string_view name) {
    size_t units = name.size() + 1;
    if (e[CFB_NAME_LEN_AT] != units * 2 || e[CFB_NAME_LEN_AT + 1] != 0) return false;
    if (e[CFB_TYPE_AT] != CFB_STREAM) return false;
    for (size_t i = 0; i < units; ++i) {
        unsigned char c = i < name.size() ? static_cast<unsigned char>(name[i]) : 0;
        if (e[2 * i] != c || e[2 * i + 1] != 0) return false;
    }
    return true;
}

// Directory entries sit on 128-byte boundaries after the header in every
// sector size; matching name, length field and type there finds the streams
// of an encrypted package without trusting the chains of a damaged file.
bool cfb_is_encrypted_package(const unsigned char *p, size_t size) {
    for (size_t at = CFB_HEADER_SIZE; at + CFB_DIR_ENTRY_SIZE <= size; at += CFB_DIR_ENTRY_SIZE)
        if (cfb_entry_is_stream(p + at, "EncryptionInfo") ||
            cfb_entry_is_stream(p + at, "EncryptedPackage"))
            return true;
    return false;
}

bool zip_has_encryption(const void *data, size_t size) {
    docx_zip_owner za = docx_open_archive(data, size);
    if (!za) return false;
    zip_int64_t n = zip_get_num_entries(za.get(), 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        zip_stat_t st;
        if (zip_stat_index(za.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &st) != 0)
            continue;
        if ((st.valid & ZIP_STAT_NAME) && (std::strcmp(st.name, "EncryptionInfo") == 0 ||
                                           std::strstr(st.name, "EncryptedPackage")))
            return true;
        // Entries under a ZIP password are as unreadable as an encrypted package.
        if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
            return true;
    }
    return false;
}

}  // namespace

int docx_detect_encrypted(const void *data, size_t size) {
    const auto *p = static_cast<const unsigned char *>(data);
    if (size >= sizeof CFB_SIGNATURE && std::memcmp(p, CFB_SIGNATURE, sizeof CFB_SIGNATURE) == 0)
        return cfb_is_encrypted_package(p, size) ? DOCX_ENCRYPTED : DOCX_LEGACY_BINARY;
    return zip_has_encryption(data, size) ? DOCX_ENCRYPTED : DOCX_NOT_ENCRYPTED;
}
