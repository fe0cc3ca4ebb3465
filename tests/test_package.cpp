// SPDX-License-Identifier: MIT
// test_package.cpp -- loading files, finding and extracting parts, writing
// and rewriting packages.
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <zip.h>
#include <zlib.h>

#include <bit>
#include <cstring>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "api.h"
#include "buf.h"
#include "package.h"
#include "tavrimel_docx.h"
#include "testkit.h"
#include "zip/zip.h"

namespace {

using testkit::Entries;
using testkit::TempDir;
namespace fs = std::filesystem;

// MARK: - Raw ZIP bytes, for headers that no ZIP writer would produce

void put16(std::string &s, uint32_t v) {
    // Appends v in little-endian order, low byte first, keeping only its low 16 bits; put16(s,
    // 0x1234) appends 0x34 then 0x12.
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
}
// Writes the low half before the high half, so put32(s, 0x04034b50) appends the bytes 50 4b 03 04,
// as ZIP headers store them.
void put32(std::string &s, uint32_t v) {
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}

// Produces a raw deflate stream (no zlib or gzip wrapper) at libdeflate level 6. The output buffer
// starts at the compressor's worst-case bound and is then cut to the length actually written. The
// tests compare entries written by the library against this exact stream.
std::string deflated(std::string_view plain) {
    libdeflate_compressor *c = libdeflate_alloc_compressor(6);
    std::string out(libdeflate_deflate_compress_bound(c, plain.size()), '\0');
    out.resize(libdeflate_deflate_compress(c, plain.data(), plain.size(), out.data(), out.size()));
    libdeflate_free_compressor(c);
    return out;
}

// CRC-32 seeded with 0, the value ZIP headers store for an entry's uncompressed bytes.
uint32_t crc_of(std::string_view s) {
    return libdeflate_crc32(0, s.data(), s.size());
}

// One entry for raw_zip: the CRC and the compressed data always come from plain, but the declared
// uncompressed size can be made to lie.
struct RawEntry {
    std::string name;
    std::string plain;
    // Any nonzero value is written as the uncompressed size in both headers; 0 writes
    // plain.size().
    uint32_t declared_size = 0;  // 0: the true size
    // True keeps plain as is under method 0; false deflates it under method 8.
    bool stored = false;
};

// A ZIP archive written by hand, so that its headers can lie.
std::string raw_zip(const std::vector<RawEntry> &entries) {
    // Local headers and their data go into zip; the central directory is built alongside in cdir
    // and appended only after every entry.
    std::string zip, cdir;
    for (const RawEntry &e : entries) {
        std::string data = e.stored ? e.plain : deflated(e.plain);
        // For example, declared_size 5 on a 29-byte part writes 5 as the size while the CRC and
        // data still describe all 29 bytes.
        uint32_t size = e.declared_size ? e.declared_size : static_cast<uint32_t>(e.plain.size());
        // Method, time, date, CRC, both sizes, name length and extra length are laid out
        // identically in the local and central headers, so they are built once.
        std::string fields;  // method .. name length, shared by both headers
        put16(fields, e.stored ? 0 : 8);
        put32(fields, 0x00210000);  // time, date: 1980-01-01
        put32(fields, crc_of(e.plain));
        // The compressed size is always the true length of the bytes written, so readers can still
        // find every entry's data.
        put32(fields, static_cast<uint32_t>(data.size()));
        put32(fields, size);
        put16(fields, static_cast<uint32_t>(e.name.size()));
        // No extra field in either header.
        put16(fields, 0);
        // Taken before the local header is written, so the central entry points at that header's
        // first byte.
        uint32_t offset = static_cast<uint32_t>(zip.size());
        put32(zip, 0x04034b50);
        put32(zip, 20);  // version needed, flags
        zip += fields + e.name + data;
        put32(cdir, 0x02014b50);
        // Version made by and version needed, both 20, in a single 32-bit write.
        put32(cdir, 20 | (20u << 16));
        // General-purpose flags, zero, followed by the shared fields.
        put16(cdir, 0);
        cdir += fields;
        put32(cdir, 0);  // comment length, disk
        // This write and the next 16-bit one leave the internal and external attributes as six
        // zero bytes.
        put32(cdir, 0);  // attributes
        put16(cdir, 0);
        // The local header offset recorded before this entry's local header was written.
        put32(cdir, offset);
        cdir += e.name;
    }
    // The central directory starts where the last entry's data ends; the end record stores that
    // offset.
    uint32_t cdir_at = static_cast<uint32_t>(zip.size());
    zip += cdir;
    // End-of-central-directory record: two zero disk numbers, the entry count for this disk and in
    // total (cut to 16 bits), the directory's size and offset, and an empty comment.
    put32(zip, 0x06054b50);
    put32(zip, 0);
    put16(zip, static_cast<uint32_t>(entries.size()));
    put16(zip, static_cast<uint32_t>(entries.size()));
    put32(zip, static_cast<uint32_t>(cdir.size()));
    put32(zip, cdir_at);
    put16(zip, 0);
    return zip;
}

// Writes entries with testkit::write_zip to the same z.zip on every call, so only the returned
// string keeps each archive; a later call overwrites the file.
std::string zip_bytes(const TempDir &dir, const Entries &entries) {
    std::string path = dir.file("z.zip");
    testkit::write_zip(path, entries);
    return testkit::read_file(path);
}

// Deterministic for a given seed, one low byte of each generator output per char. Such bytes
// barely compress, which the tests use to force deflate's worst case.
std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char &c : s) c = static_cast<char>(gen());
    return s;
}

// One entry's compressed bytes and method, as stored in the archive.
struct StoredEntry {
    std::string raw;
    uint16_t method = 0;
};
// Reads entries through libzip with ZIP_FL_COMPRESSED, so raw holds the bytes exactly as stored
// rather than inflated. It returns an empty map when the archive does not open. An entry whose
// data cannot be opened keeps comp_size zero bytes. A repeated name keeps the last entry read.
std::map<std::string, StoredEntry> stored_entries(const std::string &path) {
    std::map<std::string, StoredEntry> out;
    int err = 0;
    zip_t *za = zip_open(path.c_str(), ZIP_RDONLY, &err);
    if (!za) return out;
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
        // raw is sized from the central comp_size, and zip_fread then fills it in place.
        StoredEntry e{std::string(st.comp_size, '\0'), st.comp_method};
        zip_file_t *f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), ZIP_FL_COMPRESSED);
        if (f) {
            zip_fread(f, e.raw.data(), e.raw.size());
            zip_fclose(f);
        }
        out[st.name] = std::move(e);
    }
    zip_discard(za);
    return out;
}

// Keeps the archive's entry order, so tests can check the order entries were written in.
std::vector<std::string> names_of(const Entries &entries) {
    std::vector<std::string> names;
    for (const auto &e : entries) names.push_back(e.first);
    return names;
}

// A null heap yields "<null>" instead of being dereferenced, so a failed comparison prints
// something readable.
std::string heap_text(const docx_heap &h, size_t len) {
    return h ? std::string(h.get(), len) : std::string("<null>");
}

// The content type of the main Word part; the relationship tests give it to the part the
// relationship names.
constexpr const char *WORD_MAIN =
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml";

// A package whose relationships name `target` as the main part (none when
// empty), its content types giving `type` to the part stored as `stored`.
Entries relationship_package(std::string_view target, std::string_view stored,
                             std::string_view type, std::string_view rel_extra = "") {
    // The Default entry types every .xml part as application/xml. Only a non-empty type adds an
    // Override for the stored part, with its name prefixed by '/'.
    std::string types =
        "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
        "<Default Extension=\"xml\" ContentType=\"application/xml\"/>";
    if (!type.empty())
        types += "<Override PartName=\"/" + std::string(stored) + "\" ContentType=\"" +
                 std::string(type) + "\"/>";
    Entries e = {{"[Content_Types].xml", types + "</Types>"}};
    // rel_extra goes inside the Relationship element right after Target, so callers can add
    // attributes such as TargetMode.
    if (!target.empty())
        e.emplace_back("_rels/.rels",
                       "<?xml version=\"1.0\"?><Relationships "
                       "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                       "<Relationship Id=\"rId1\" "
                       "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                       "relationships/officeDocument\" Target=\"" +
                           std::string(target) + "\"" + std::string(rel_extra) +
                           "/></Relationships>");
    // The stored part always holds "<w:document/>", the text the main-part test expects back.
    e.emplace_back(stored, "<w:document/>");
    return e;
}

// MARK: - Reading files

TEST(ReadFile, SizeLimitIsInclusive) {
    // Checks the empty file, exactly DOCX_MAX_FILE_SIZE, and one byte over it; only the last may
    // fail.
    TempDir dir;
    struct Case {
        size_t size;
        bool loads;
    } cases[] = {{0, true}, {DOCX_MAX_FILE_SIZE, true}, {DOCX_MAX_FILE_SIZE + 1, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        std::string path = dir.file(std::to_string(c.size) + ".docx");
        testkit::write_file(path, "");
        // resize_file pads with zero bytes, which most file systems keep sparse, so the 200MB case
        // takes little real disk space.
        fs::resize_file(path, c.size);  // sparse
        docx_heap data;
        // Starts at 1 so that loading the empty file shows the size really being set to 0.
        size_t size = 1;
        int rc = docx_read_file(path.c_str(), &data, &size);
        if (c.loads) {
            ASSERT_EQ(rc, 0);
            EXPECT_EQ(size, c.size);
            // The buffer holds a NUL one past the data, even when the file is empty.
            EXPECT_EQ(data.get()[size], '\0');
        } else {
            // A file over the limit returns -1, leaves the heap null, sets the size to 0, and
            // names the path in the error.
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(data, nullptr);
            EXPECT_EQ(size, 0u);
            EXPECT_EQ(docx_last_error(), "file exceeds 200MB limit: " + path);
        }
    }
}

// Files are read whole: every byte lands in its place.
TEST(ReadFile, LargeFilesReadBackByteForByte) {
    TempDir dir;
    constexpr size_t MiB = size_t{1} << 20;
    // Sizes just under, at, and past multiples of 8 MiB, and ones with odd remainders, so no
    // particular length hides a short or misplaced read.
    for (size_t size : {8 * MiB - 1, 8 * MiB, 9 * MiB + 4093, 21 * MiB + 1}) {
        SCOPED_TRACE(size);
        std::string bytes = testkit::noise(size);
        std::string path = dir.file("large.docx");
        testkit::write_file(path, bytes);
        docx_heap data;
        size_t got = 0;
        ASSERT_EQ(docx_read_file(path.c_str(), &data, &got), 0);
        ASSERT_EQ(got, size);
        // EXPECT_TRUE around the comparison prints only the expression on failure, not megabytes
        // of noise.
        EXPECT_TRUE(std::string_view(data.get(), got) == bytes);
        EXPECT_EQ(data.get()[got], '\0');
    }
}

// Each message ends with the system's reason in parentheses after the path; opening a directory
// fails as "Is a directory".
TEST(ReadFile, UnreadablePathsNameTheCause) {
    TempDir dir;
    struct Case {
        std::string path, message;
    } cases[] = {
        {dir.file("absent.docx"),
         "cannot open file: " + dir.file("absent.docx") + " (No such file or directory)"},
        {dir.path().string(), "cannot open file: " + dir.path().string() + " (Is a directory)"},
    };
    for (const Case &c : cases) {
        docx_heap data;
        size_t size = 0;
        EXPECT_EQ(docx_read_file(c.path.c_str(), &data, &size), -1);
        EXPECT_EQ(docx_last_error(), c.message);
    }
}

// MARK: - Encryption and legacy files

// A Compound File: signature, header, then one 128-byte directory entry at
// `entry_at` naming `stream`.
std::string compound_file(std::string_view stream, size_t entry_at = 512) {
    // Lays down the signature, zero-fills enough room for four 128-byte directory entries at
    // entry_at, and writes the name there as UTF-16LE, one char per low byte.
    std::string cfb("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
    cfb.resize(entry_at + 128 * 4, '\0');
    for (size_t i = 0; i < stream.size(); ++i) cfb[entry_at + 2 * i] = stream[i];
    // The name length in bytes, counting its terminating NUL: "EncryptionInfo" has 14 chars, so 2
    // * 15 = 30.
    cfb[entry_at + 64] = static_cast<char>(2 * (stream.size() + 1));
    cfb[entry_at + 66] = 2;  // stream
    return cfb;
}

// Crosses compound files with ZIP archives. A compound file counts as encrypted only when an
// encryption stream name sits on the 128-byte entry grid; otherwise the full signature alone makes
// it legacy binary. In a ZIP, a top-level EncryptionInfo entry, "EncryptedPackage" anywhere in a
// name, or a PKWARE password all count as encrypted.
TEST(DetectEncrypted, CompoundFilesAndEncryptionEntries) {
    TempDir dir;
    std::string password_zip = dir.file("pw.zip");
    {
        // The buffer source points at a string literal with freep 0, so libzip never frees it, and
        // the literal outlives zip_close. 13 is the length of "<w:document/>".
        int err = 0;
        zip_t *za = zip_open(password_zip.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
        zip_int64_t i =
            zip_file_add(za, "word/document.xml", zip_source_buffer(za, "<w:document/>", 13, 0), 0);
        zip_file_set_encryption(za, static_cast<zip_uint64_t>(i), ZIP_EM_TRAD_PKWARE, "pw");
        // The password-protected entry is only written out when the archive is closed here.
        ASSERT_EQ(zip_close(za), 0);
    }
    struct Case {
        const char *what;
        std::string bytes;
        int expected;
    } cases[] = {
        {"encrypted package", compound_file("EncryptedPackage"), DOCX_ENCRYPTED},
        {"encryption info", compound_file("EncryptionInfo"), DOCX_ENCRYPTED},
        {"4096-byte sectors", compound_file("EncryptionInfo", 4096 + 256), DOCX_ENCRYPTED},
        {"a .doc", compound_file("WordDocument"), DOCX_LEGACY_BINARY},
        {"name off the entry grid", compound_file("EncryptedPackage", 520), DOCX_LEGACY_BINARY},
        {"signature alone", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8), DOCX_LEGACY_BINARY},
        {"7 bytes of signature", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A", 7),
         DOCX_NOT_ENCRYPTED},
        {"empty", "", DOCX_NOT_ENCRYPTED},
        {"entry EncryptionInfo", zip_bytes(dir, {{"EncryptionInfo", "x"}}), DOCX_ENCRYPTED},
        {"nested EncryptionInfo", zip_bytes(dir, {{"docs/EncryptionInfo", "x"}}),
         DOCX_NOT_ENCRYPTED},
        {"EncryptedPackage in a name", zip_bytes(dir, {{"data/EncryptedPackage.bin", "x"}}),
         DOCX_ENCRYPTED},
        {"plain package", zip_bytes(dir, {{"word/document.xml", "x"}}), DOCX_NOT_ENCRYPTED},
        {"ZIP password", testkit::read_file(password_zip), DOCX_ENCRYPTED},
    };
    for (const Case &c : cases)
        EXPECT_EQ(docx_detect_encrypted(c.bytes.data(), c.bytes.size()), c.expected) << c.what;
}

// MARK: - Extracting parts

struct ExtractCase {
    const char *what;
    std::string zip;
    const char *name;
    const char *expected;  // the part's bytes, or null
    std::string message;   // when it fails
};

TEST(ZipExtract, FindsChecksAndCapsParts) {
    TempDir dir;
    const std::string xml = "<w:document>text</w:document>";
    std::string crc_damaged = zip_bytes(dir, {{"word/document.xml", xml}});
    // The last central header is the only one here; 16 bytes past its signature is its CRC-32
    // field, so the central CRC no longer matches the data.
    crc_damaged[crc_damaged.rfind(std::string("PK\x01\x02", 4)) + 16] ^= 1;  // central CRC
    std::string data_damaged = raw_zip({{"word/document.xml", xml}});
    // The 30-byte local header and the 17-byte name "word/document.xml" come first, so offset 50
    // lands on the fourth byte of the deflate data.
    data_damaged[30 + 17 + 3] ^= 0x55;  // inside the deflated data
    // A CRC mismatch, corrupt data, a size stated too small, and a declared 100 MiB that the short
    // stream cannot fill are all reported as a missing part. Only a declared size above 512MB gets
    // its own message.
    ExtractCase cases[] = {
        {"case ignored", zip_bytes(dir, {{"Word/Document.XML", xml}}), "word/document.xml",
         xml.c_str(), ""},
        {"stored", raw_zip({{"word/document.xml", xml, 0, true}}), "word/document.xml", xml.c_str(),
         ""},
        {"zero bytes", zip_bytes(dir, {{"docProps/core.xml", ""}}), "docProps/core.xml", "", ""},
        {"absent", zip_bytes(dir, {{"word/document.xml", xml}}), "docProps/core.xml", nullptr,
         "missing part in DOCX: docProps/core.xml"},
        {"no ZIP", "PK but not a zip archive at all", "word/document.xml", nullptr,
         "not a valid ZIP/DOCX archive"},
        {"empty file", "", "word/document.xml", nullptr, "not a valid ZIP/DOCX archive"},
        {"CRC mismatch", crc_damaged, "word/document.xml", nullptr,
         "missing part in DOCX: word/document.xml"},
        {"bad data", data_damaged, "word/document.xml", nullptr,
         "missing part in DOCX: word/document.xml"},
        {"size understated", raw_zip({{"word/document.xml", xml, 5}}), "word/document.xml", nullptr,
         "missing part in DOCX: word/document.xml"},
        {"zip bomb header", raw_zip({{"word/document.xml", xml, 0xFFFFFFFE}}), "word/document.xml",
         nullptr, "part exceeds 512MB uncompressed limit: word/document.xml"},
        {"size beyond deflate's reach", raw_zip({{"word/document.xml", xml, 100u << 20}}),
         "word/document.xml", nullptr, "missing part in DOCX: word/document.xml"},
    };
    for (const ExtractCase &c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared so an error left by an earlier case cannot show up in this one.
        docx_clear_error();
        // Preset to 7 so failing cases prove the length is reset to 0.
        size_t len = 7;
        docx_heap part = docx_zip_extract(c.zip.data(), c.zip.size(), c.name, &len);
        if (c.expected) {
            ASSERT_NE(part, nullptr) << docx_last_error();
            EXPECT_EQ(std::string(part.get(), len), c.expected);
            // Extracted parts carry a NUL right after their last byte, like files read whole.
            EXPECT_EQ(part.get()[len], '\0');
        } else {
            EXPECT_EQ(part, nullptr);
            EXPECT_EQ(len, 0u);
            EXPECT_EQ(docx_last_error(), c.message);
        }
    }
}

// Large parts, stored or deflated, come out whole, and a damaged one not at all.
TEST(ZipExtract, LargePartsComeOutWhole) {
    constexpr size_t MiB = size_t{1} << 20;
    std::string xml;
    // Each line embeds the string's current length, so the text never simply repeats and deflate
    // has real work to do.
    while (xml.size() <= 21 * MiB)
        xml += "<w:p><w:r><w:t>line " + std::to_string(xml.size()) + "</w:t></w:r></w:p>";
    // Each size is tried both deflated and stored, giving six large extractions.
    for (size_t size : {8 * MiB - 2, 8 * MiB, 21 * MiB + 1}) {
        for (bool stored : {false, true}) {
            SCOPED_TRACE(std::to_string(size) + (stored ? " stored" : " deflated"));
            const std::string part = xml.substr(0, size);
            const std::string zip = raw_zip({{"word/document.xml", part, 0, stored}});
            size_t len = 0;
            docx_heap got = docx_zip_extract(zip.data(), zip.size(), "word/document.xml", &len);
            ASSERT_NE(got, nullptr) << docx_last_error();
            ASSERT_EQ(len, size);
            EXPECT_TRUE(std::string_view(got.get(), len) == part);
            EXPECT_EQ(got.get()[len], '\0');
        }
    }
    // A 9 MiB deflated part with one byte flipped halfway through its stream must yield no part at
    // all, not a truncated one.
    std::string damaged = raw_zip({{"word/document.xml", xml.substr(0, 9 * MiB)}});
    damaged[damaged.size() / 2] ^= 0x55;
    size_t len = 7;
    EXPECT_EQ(docx_zip_extract(damaged.data(), damaged.size(), "word/document.xml", &len), nullptr);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(std::string(docx_last_error()), "missing part in DOCX: word/document.xml");
}

// The stored name word/document.xml is found in any letter case without a relationship. Otherwise
// the officeDocument relationship is followed, but only to a part typed as a Word main or
// macro-enabled main part. Themes, untyped parts, external targets, absent targets and missing
// relationships all fail with the message naming word/document.xml.
TEST(ZipExtractMain, FollowsThePackageRelationshipToAWordPart) {
    TempDir dir;
    struct Case {
        const char *what;
        Entries entries;
        const char *part;  // stored name found, or null
    } cases[] = {
        {"fixed name", relationship_package("word/other.xml", "word/document.xml", ""),
         "word/document.xml"},
        {"fixed name, other case", relationship_package("", "WORD/Document.xml", ""),
         "WORD/Document.xml"},
        {"relationship",
         relationship_package("word/document2.xml", "word/document2.xml", WORD_MAIN),
         "word/document2.xml"},
        {"absolute target, other case",
         relationship_package("/Word/Main.xml", "word/main.xml", WORD_MAIN), "word/main.xml"},
        {"macro-enabled",
         relationship_package("word/main.xml", "word/main.xml",
                              "application/vnd.ms-word.document.macroEnabled.main+xml"),
         "word/main.xml"},
        {"theme package",
         relationship_package("theme/theme/themeManager.xml", "theme/theme/themeManager.xml",
                              "application/vnd.openxmlformats-officedocument.themeManager+xml"),
         nullptr},
        {"no Word content type", relationship_package("word/main.xml", "word/main.xml", ""),
         nullptr},
        {"external target",
         relationship_package("word/main.xml", "word/main.xml", WORD_MAIN,
                              " TargetMode=\"External\""),
         nullptr},
        {"target absent", relationship_package("word/gone.xml", "word/main.xml", WORD_MAIN),
         nullptr},
        {"no relationships", relationship_package("", "word/main.xml", WORD_MAIN), nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string zip = zip_bytes(dir, c.entries);
        // part receives the stored name of the part that was found, NUL-terminated; doc receives
        // its bytes and len their length.
        docx_heap doc, part;
        size_t len = 0;
        int rc = docx_zip_extract_main(zip.data(), zip.size(), &doc, &len, &part);
        if (c.part) {
            ASSERT_EQ(rc, 0) << docx_last_error();
            EXPECT_STREQ(part.get(), c.part);
            EXPECT_EQ(heap_text(doc, len), "<w:document/>");
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_STREQ(docx_last_error(), "missing part in DOCX: word/document.xml");
        }
    }
}

// MARK: - Writing the minimal package

TEST(ZipWriteSimple, WritesTheSevenEntriesInOrder) {
    TempDir dir;
    std::string out = dir.file("out.docx");
    // Random bytes do not shrink: libzip would store them unless told to deflate.
    std::string doc = random_bytes(4000, 1);
    // Null core bytes make the library write its own docProps/core.xml; the call at the end of
    // this test passes one instead.
    ASSERT_EQ(docx_zip_write_simple(out.c_str(), doc.data(), doc.size(), nullptr, 0), 0)
        << docx_last_error();
    Entries got = testkit::read_zip(out);
    // Exactly seven entries, in this order; names_of keeps the archive's order.
    ASSERT_EQ(names_of(got),
              (std::vector<std::string>{"[Content_Types].xml", "_rels/.rels", "word/document.xml",
                                        "word/_rels/document.xml.rels", "word/styles.xml",
                                        "docProps/core.xml", "docProps/app.xml"}));
    // Uncompressed sizes of the built-in parts, with index 2 being the caller's document; editing
    // any built-in template changes these numbers.
    const size_t sizes[] = {796, 590, doc.size(), 284, 2780, 652, 290};
    // Every built-in part starts with this declaration, then CRLF, then its root element; the
    // caller's document is left as given.
    const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<";
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].second.size(), sizes[i]) << got[i].first;
        if (i != 2) {
            EXPECT_TRUE(got[i].second.starts_with(decl)) << got[i].first;
        }
    }
    EXPECT_EQ(got[2].second, doc);
    EXPECT_NE(got[5].second.find("<dc:creator>tavrimel-docx-tools</dc:creator>"),
              std::string::npos);
    EXPECT_NE(got[5].second.find(">2026-09-12T00:00:00Z</dcterms:modified>"), std::string::npos);
    EXPECT_NE(got[1].second.find("Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                                 "relationships/officeDocument\" Target=\"word/document.xml\"/>"),
              std::string::npos);
    // Headings are headings to other readers only where their styles are defined.
    EXPECT_NE(got[3].second.find("relationships/styles\" Target=\"styles.xml\"/>"),
              std::string::npos);
    EXPECT_NE(got[0].second.find("<Override PartName=\"/word/styles.xml\" "), std::string::npos);
    // Heading style N must be named "heading N", and the first outlineLvl after its id must have
    // the value N-1; Heading3 must carry outline level 2.
    for (int level = 1; level <= 6; ++level) {
        std::string id = "w:styleId=\"Heading" + std::to_string(level) +
                         "\"><w:name w:val=\"heading " + std::to_string(level) + "\"/>";
        std::string outline = "<w:outlineLvl w:val=\"" + std::to_string(level - 1) + "\"/>";
        size_t at = got[4].second.find(id);
        ASSERT_NE(at, std::string::npos) << id;
        // Comparing with the first outlineLvl after the id means a later style's outline level
        // cannot satisfy this heading.
        EXPECT_EQ(got[4].second.find(outline, at), got[4].second.find("<w:outlineLvl", at)) << id;
    }
    // Merged notes keep their marks raised.
    for (const char *kind : {"Footnote", "Endnote"})
        EXPECT_NE(
            got[4].second.find(std::string("w:styleId=\"") + kind + "Reference\"><w:name w:val=\""),
            std::string::npos);
    EXPECT_NE(got[4].second.find("<w:vertAlign w:val=\"superscript\"/>"), std::string::npos);
    // Every entry, even the random document, must be stored deflated.
    for (const auto &[name, e] : stored_entries(out)) EXPECT_EQ(e.method, ZIP_CM_DEFLATE) << name;
    // Only out.docx may remain in the directory after the write.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
        << "a temporary file was left behind";

    std::string core = "<core/>";
    // A second write replaces the existing output, and caller-given core bytes are stored exactly
    // as passed.
    ASSERT_EQ(docx_zip_write_simple(out.c_str(), "<d/>", 4, core.data(), core.size()), 0);
    EXPECT_EQ(testkit::read_entry(out, "docProps/core.xml"), core);
}

// Large and incompressible parts deflated whole: both readers (libzip with
// zlib, and the library's own) get every byte back.
TEST(ZipWriteSimple, LargePartsReadBackExactly) {
    TempDir dir;
    std::string out = dir.file("out.docx");
    std::string prose;
    // About 3 MiB of varied, compressible XML; the cases below also take slices of it.
    while (prose.size() < (3u << 20))
        prose += "<w:p><w:r><w:t>line " + std::to_string(prose.size()) + "</w:t></w:r></w:p>";
    struct Case {
        const char *what;
        std::string doc;
    } cases[] = {
        {"3 MB of XML", prose},
        {"incompressible", random_bytes(1u << 20, 7)},
        {"incompressible head, XML tail", random_bytes(1u << 20, 8) + prose.substr(0, 2u << 20)},
        {"head ending in stored blocks", prose.substr(0, 1u << 20) + random_bytes(2u << 20, 9)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(docx_zip_write_simple(out.c_str(), c.doc.data(), c.doc.size(), nullptr, 0), 0)
            << docx_last_error();
        // read_entry is the libzip reader; docx_zip_extract below is the library's own.
        EXPECT_TRUE(testkit::read_entry(out, "word/document.xml") == c.doc);
        std::string file = testkit::read_file(out);
        size_t len = 0;
        docx_heap part = docx_zip_extract(file.data(), file.size(), "word/document.xml", &len);
        ASSERT_TRUE(part) << docx_last_error();
        EXPECT_TRUE(std::string_view(part.get(), len) == c.doc);
    }
}

// A new output gets the permissions any new file of the user gets.
TEST(ZipWriteSimple, OutputGetsTheUsualPermissions) {
#ifdef _WIN32
    // GTEST_SKIP returns from the test body, so nothing below runs on Windows.
    GTEST_SKIP() << "Windows files carry no POSIX mode";
#endif
    TempDir dir;
    std::string out = dir.file("out.docx");
    // With umask 022 the output must be 0644, with 077 it must be 0600. Removing it first makes
    // every write create the file anew.
    for (mode_t mask : {mode_t{022}, mode_t{077}}) {
        fs::remove(out);
        // The old mask is restored right after the call, before any assertion can end the test
        // with the mask still changed.
        mode_t old = umask(mask);
        int rc = docx_zip_write_simple(out.c_str(), "<d/>", 4, nullptr, 0);
        umask(old);
        ASSERT_EQ(rc, 0);
        struct stat st;
        ASSERT_EQ(stat(out.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
    }
    EXPECT_EQ(testkit::read_entry(out, "word/document.xml"), "<d/>");
}

// Covers a missing parent folder and an output path that is itself a directory; both must fail
// without leaving any file behind.
TEST(ZipWriteSimple, UncreatableOutputCreatesNothing) {
    TempDir dir;
    struct Case {
        std::string out;
        const char *reason;
    } cases[] = {{dir.file("missing/out.docx"), " (No such file or directory)"},
                 {dir.path().string(), " (Is a directory)"}};
    for (const Case &c : cases) {
        EXPECT_EQ(docx_zip_write_simple(c.out.c_str(), "<d/>", 4, nullptr, 0), -1);
        EXPECT_EQ(docx_last_error(), "cannot create output: " + c.out + c.reason);
    }
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// MARK: - Rewriting a package

class Rewrite : public ::testing::Test {
  protected:
    // Each test gets its own temporary directory. rewrite() reads the member out on every call, so
    // a test may point out elsewhere first.
    TempDir dir;
    std::string src_path = dir.file("src.docx");
    std::string out = dir.file("out.docx");
    const std::string new_xml = "<w:document>new</w:document>";

    // Replaces main_part inside src with new_xml and writes the resulting package to out.
    int rewrite(const std::string &src, const char *main_part) {
        return docx_zip_rewrite_document(src.data(), src.size(), main_part, new_xml.data(),
                                         new_xml.size(), out.c_str());
    }
};

TEST_F(Rewrite, ReplacesExactlyTheOpenedMainPart) {
    struct Case {
        const char *main;
    } cases[] = {{"word/document.xml"}, {"Word/Document.xml"}, {"word/document2.xml"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.main);
        Entries src = {{"[Content_Types].xml", "<Types/>"},
                       {"word/", ""},
                       {c.main, "<w:document>old</w:document>"},
                       {"docProps/core.xml", "<core/>"}};
        testkit::write_zip(src_path, src);
        ASSERT_EQ(rewrite(testkit::read_file(src_path), c.main), 0) << docx_last_error();
        // Directory entries such as "word/" are left out of the output; the other entries keep
        // their order.
        Entries expected = {src[0], {c.main, new_xml}, src[3]};  // directories dropped
        EXPECT_EQ(testkit::read_zip(out), expected);
        // The replacement part is always written deflated.
        EXPECT_EQ(stored_entries(out)[c.main].method, ZIP_CM_DEFLATE);
    }
}

// Several parts at once, each in its place; a part that is not there fails
// the rewrite before anything is written.
TEST_F(Rewrite, ReplacesAListOfPartsInPlace) {
    Entries src = {{"word/document.xml", "<old/>"},
                   {"word/header1.xml", "<h/>"},
                   {"word/styles.xml", "<s/>"},
                   {"word/footnotes.xml", "<f/>"}};
    testkit::write_zip(src_path, src);
    const std::string bytes = testkit::read_file(src_path);
    // Listed in a different order from the archive, yet the output keeps the archive's order, with
    // each new part at its old place.
    const docx_plain_part parts[] = {{"word/footnotes.xml", "<F/>"}, {"word/document.xml", "<D/>"}};
    ASSERT_EQ(docx_zip_rewrite_parts(bytes.data(), bytes.size(), parts, out.c_str()), 0)
        << docx_last_error();
    Entries expected = {
        {"word/document.xml", "<D/>"}, src[1], src[2], {"word/footnotes.xml", "<F/>"}};
    EXPECT_EQ(testkit::read_zip(out), expected);
    // Removed so the failing call below can be shown to create no output at all.
    std::filesystem::remove(out);
    const docx_plain_part missing[] = {{"word/document.xml", "<D/>"}, {"word/footer9.xml", "<x/>"}};
    EXPECT_EQ(docx_zip_rewrite_parts(bytes.data(), bytes.size(), missing, out.c_str()), -1);
    EXPECT_STREQ(docx_last_error(), "missing part in DOCX: word/footer9.xml");
    EXPECT_FALSE(std::filesystem::exists(out));
}

// A stored random picture and a deflated run of text must reach the output with the same method
// and the same compressed bytes as in the source.
TEST_F(Rewrite, CopiesOtherEntriesWithoutRecompressing) {
    std::string picture = random_bytes(300000, 2);
    std::string text(20000, 'a');
    std::string src = raw_zip({{"word/document.xml", "<old/>"},
                               {"word/media/image1.png", picture, 0, true},
                               {"word/styles.xml", text}});
    testkit::write_file(src_path, src);
    ASSERT_EQ(rewrite(src, "word/document.xml"), 0) << docx_last_error();
    auto before = stored_entries(src_path), after = stored_entries(out);
    for (const char *name : {"word/media/image1.png", "word/styles.xml"}) {
        EXPECT_EQ(after[name].method, before[name].method) << name;
        EXPECT_TRUE(after[name].raw == before[name].raw) << name << " was recompressed";
    }
}

TEST_F(Rewrite, FailureLeavesAnExistingOutputUntouched) {
    std::string damaged = raw_zip(
        {{"word/document.xml", "<old/>"}, {"word/media/image1.png", random_bytes(1000, 3)}});
    // Flipping the CRC bit of the last central entry damages only the picture, so the failure
    // comes partway through copying.
    damaged[damaged.rfind(std::string("PK\x01\x02", 4)) + 16] ^= 1;  // last entry's CRC
    struct Case {
        const char *what;
        std::string src;
        std::string message;
    } cases[] = {
        {"damaged entry", damaged, "failed extracting word/media/image1.png"},
        {"entry over the cap",
         raw_zip({{"word/document.xml", "<old/>"}, {"big.bin", "x", 0xFFFFFFF0}}),
         "part exceeds 512MB uncompressed limit: big.bin"},
        {"not a ZIP", "garbage", "cannot re-open zip for rewrite"},
        {"main part absent", raw_zip({{"word/document.xml", "<old/>"}}),
         "missing part in DOCX: word/document2.xml"},
    };
    // An existing output that every failing case must leave byte for byte as it was.
    testkit::write_file(out, "precious");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The main-part-absent case asks for word/document2.xml; the others ask for the part their
        // archives do hold.
        const char *main =
            c.message.ends_with("document2.xml") ? "word/document2.xml" : "word/document.xml";
        EXPECT_EQ(rewrite(c.src, main), -1);
        EXPECT_EQ(docx_last_error(), c.message);
        EXPECT_EQ(testkit::read_file(out), "precious");
    }
    // Only out.docx may be left; a failed rewrite must delete any partial output.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
        << "a temporary file was left behind";
}

TEST_F(Rewrite, OutputInAMissingFolderCreatesNothing) {
    testkit::write_docx(src_path, "<old/>");
    // Reassigned before rewrite(), which reads out at call time.
    out = dir.file("missing/out.docx");
    EXPECT_EQ(rewrite(testkit::read_file(src_path), "word/document.xml"), -1);
    EXPECT_EQ(docx_last_error(), "cannot create output: " + out + " (No such file or directory)");
    // The missing folder must not be created as a side effect.
    EXPECT_FALSE(fs::exists(dir.file("missing")));
}

// Rewrites the file the handle was opened from, writing over src_path itself. The handle's
// in-memory document must stay what was read at open time, and the handle must still close
// normally.
TEST_F(Rewrite, OverTheOpenedFileKeepsTheHandleUsable) {
    testkit::write_docx(src_path, testkit::document_xml("<w:p/>"));
    int h = docx_open(src_path.c_str());
    ASSERT_GE(h, 0) << docx_last_error();
    const docx_doc *d = docx_doc_get(h);
    // A copy taken before the rewrite, to compare the handle's document against afterwards.
    std::string opened(d->doc_xml.get(), d->doc_len);
    out = src_path;
    EXPECT_EQ(docx_zip_rewrite_document(d->file_data.get(), d->file_len, d->doc_part.get(),
                                        new_xml.data(), new_xml.size(), out.c_str()),
              0)
        << docx_last_error();
    EXPECT_EQ(testkit::read_entry(src_path, "word/document.xml"), new_xml);
    EXPECT_EQ(std::string(d->doc_xml.get(), d->doc_len), opened);
    docx_close(h);
}

// MARK: - Deflated entries as written

uint32_t get16(const std::string &s, size_t at) {
    // Each char is cast to unsigned char before shifting, so bytes of 0x80 and above do not
    // sign-extend into the result.
    return static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8;
}
uint32_t get32(const std::string &s, size_t at) {
    return get16(s, at) | get16(s, at + 2) << 16;
}

// An entry's local header and data, as a reader streaming the file sees them.
struct LocalEntry {
    uint32_t method = 0, crc = 0, comp_size = 0, size = 0;
    std::string raw;
};
// Walks local headers from the start of the file while the local signature keeps matching, so it
// stops at the central directory. It takes method at +8, CRC at +14, compressed size at +18, size
// at +22, and name and extra lengths at +26 and +28. Each entry's data follows its name and extra
// field, and the next header follows the data.
std::map<std::string, LocalEntry> local_entries(const std::string &zip) {
    std::map<std::string, LocalEntry> out;
    // at + 30 <= size makes sure a whole fixed-length header is there before any field is read.
    for (size_t at = 0; at + 30 <= zip.size() && get32(zip, at) == 0x04034b50;) {
        size_t name_len = get16(zip, at + 26), data_at = at + 30 + name_len + get16(zip, at + 28);
        uint32_t comp_size = get32(zip, at + 18);
        out[zip.substr(at + 30, name_len)] = {get16(zip, at + 8), get32(zip, at + 14), comp_size,
                                              get32(zip, at + 22), zip.substr(data_at, comp_size)};
        at = data_at + comp_size;
    }
    return out;
}

// Each part the library writes holds the libdeflate level-6 stream of its
// bytes, so libzip copied it instead of compressing it again; the local
// headers agree with the bytes, and unzip accepts the package.
TEST(WrittenEntries, AreTheLibraryDeflateStreams) {
    TempDir dir;
    std::string src = testkit::read_file(testkit::write_docx(dir.file("src.docx"), "<old/>"));
    const std::string doc =
        testkit::document_xml("<w:p><w:r><w:t>text text text</w:t></w:r></w:p>");
    struct Case {
        const char *what;
        std::string doc;
        bool rewrite;
    } cases[] = {{"write", doc, false},
                 {"write, empty main part", "", false},
                 {"rewrite", doc, true},
                 {"rewrite, empty main part", "", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string out = dir.file("out.docx");
        // A null main part name makes the rewrite replace word/document.xml, as the check below
        // confirms.
        int rc = c.rewrite
                     ? docx_zip_rewrite_document(src.data(), src.size(), nullptr, c.doc.data(),
                                                 c.doc.size(), out.c_str())
                     : docx_zip_write_simple(out.c_str(), c.doc.data(), c.doc.size(), nullptr, 0);
        ASSERT_EQ(rc, 0) << docx_last_error();
        EXPECT_EQ(testkit::read_entry(out, "word/document.xml"), c.doc);
        auto central = stored_entries(out);
        auto local = local_entries(testkit::read_file(out));
        // Every central entry must have a local header, and the local walk must find no more than
        // those.
        ASSERT_EQ(local.size(), central.size());
        for (const auto &[name, plain] : testkit::read_zip(out)) {
            SCOPED_TRACE(name);
            const LocalEntry &l = local[name];
            EXPECT_EQ(central[name].method, ZIP_CM_DEFLATE);
            EXPECT_EQ(l.method, ZIP_CM_DEFLATE);
            EXPECT_EQ(l.crc, crc_of(plain));
            EXPECT_EQ(l.size, plain.size());
            // The local header's data must be the same bytes libzip reports from the central
            // directory.
            EXPECT_TRUE(l.raw == central[name].raw);
            // In a rewrite, only the replaced main part is freshly compressed; the other entries
            // are copied from src as they were stored.
            if (!c.rewrite || name == "word/document.xml") {
                EXPECT_TRUE(central[name].raw == deflated(plain)) << "recompressed";
            }
        }
#ifndef _WIN32  // unzip is a Linux program
        // unzip -tq tests every entry's integrity quietly and exits with 0 only when the whole
        // archive passes.
        testkit::Command unzip = testkit::run_command("unzip -tq " + out);
        EXPECT_EQ(unzip.status, 0) << unzip.output;
#endif
    }
}

// A part that cannot be compressed for lack of memory fails the call before
// anything reaches the disk.
TEST(WrittenEntries, OutOfMemoryWritesNothing) {
    TempDir dir;
    std::string src = testkit::read_file(testkit::write_docx(dir.file("src.docx"), "<old/>"));
    std::string out = dir.file("out.docx");
    testkit::write_file(out, "precious");
    struct Case {
        bool rewrite;
        // docx_fail_allocation_after(n) lets n growths succeed and fails the next; -1 turns the
        // failure off.
        long fail_at;  // growths that succeed first
        const char *part;
    } cases[] = {{false, 0, "[Content_Types].xml"},
                 {false, 2, "word/document.xml"},
                 {true, 0, "word/document.xml"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.part);
        docx_fail_allocation_after(c.fail_at);
        int rc = c.rewrite ? docx_zip_rewrite_document(src.data(), src.size(), nullptr, "<new/>", 6,
                                                       out.c_str())
                           : docx_zip_write_simple(out.c_str(), "<new/>", 6, nullptr, 0);
        // Turned off right after the call, so the file reads and other calls below allocate
        // normally.
        docx_fail_allocation_after(-1);
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(docx_last_error(), std::string("out of memory compressing ") + c.part);
        EXPECT_EQ(testkit::read_file(out), "precious");
    }
    // Two files: src.docx and the untouched out.docx; any third is a leftover temporary file.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2)
        << "a temporary file was left behind";
}

}  // namespace
