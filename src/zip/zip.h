// SPDX-License-Identifier: MIT
// zip.h -- ZIP packages: reading parts with size caps and CRC checks, telling
// encrypted and legacy files apart, and writing archives that copy entries raw.
#ifndef TAVRIMEL_DOCX_ZIP_H
#define TAVRIMEL_DOCX_ZIP_H

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "buf.h"

// MARK: - Containers

enum docx_container {
    DOCX_NOT_ENCRYPTED = 0,
    DOCX_ENCRYPTED = 1,     // encrypted package (Compound File or encryption entries)
    DOCX_LEGACY_BINARY = 2  // a Compound File that is no encrypted package (.doc)
};
int docx_detect_encrypted(const void *data, size_t size);

// MARK: - Reading

constexpr const char *DOCX_NOT_A_ZIP = "not a valid ZIP/DOCX archive";

// One part by name (ASCII case ignored), CRC-checked, with a NUL behind it.
docx_heap docx_zip_extract(const void *data, size_t size, const char *name, size_t *out_len);
// The main document part: "word/document.xml", else the part that the package
// relationships name as officeDocument. `part_name` receives the entry name.
int docx_zip_extract_main(const void *data, size_t size, docx_heap *xml, size_t *xml_len,
                          docx_heap *part_name);

// An archive in memory, read part by part.
struct docx_zip_reader_state;
class docx_zip_reader {
  public:
    docx_zip_reader(const void *data, size_t size);
    ~docx_zip_reader();
    docx_zip_reader(const docx_zip_reader &) = delete;
    docx_zip_reader &operator=(const docx_zip_reader &) = delete;
    bool ok() const;
    // The stored name of the entry `name` (ASCII case ignored), "" if none.
    std::string entry_name(const char *name) const;
    // An entry by its stored name, CRC-checked, with a NUL behind it; null
    // with the message set on failure.
    docx_heap extract(const char *name, size_t *len);

  private:
    friend class docx_zip_output;
    std::unique_ptr<docx_zip_reader_state> state_;
};

// MARK: - Writing

// A part to be deflated into an archive.
struct docx_plain_part {
    const char *name;
    std::string_view bytes;
};

// An entry of one archive copied into another under a new name.
struct docx_part_copy {
    std::string from;  // the entry's name in the input
    std::string to;    // its name in the output
};

// An archive written by finish(): to a temporary file beside the file at its
// path (symbolic links followed), renamed into place when complete, so that
// whatever fails, nothing is left behind; a device or a pipe there is written
// straight. The bytes of archives that entries are copied from must stay
// until finish().
struct docx_zip_output_state;
class docx_zip_output {
  public:
    docx_zip_output();
    ~docx_zip_output();
    docx_zip_output(const docx_zip_output &) = delete;
    docx_zip_output &operator=(const docx_zip_output &) = delete;

    // Each -1 comes with the message set.
    int create(const char *out_path);
    // Deflates the parts now; their bytes need not outlive the call.
    int add(std::span<const docx_plain_part> parts);
    // Every entry of the archive in `data`, in its order and with its
    // compressed bytes, except that the parts in `replaced` take the place of
    // the entries of their names (each must be there).
    int copy_package(const void *data, size_t size, std::span<const docx_plain_part> replaced);
    // The entries `parts` of the archive in `data`, under their new names.
    int copy_parts(const void *data, size_t size, std::span<const docx_part_copy> parts);
    // A failure to write the output says what failed, where and why:
    // "cannot write output: PATH (No space left on device)".
    int finish();

  private:
    std::unique_ptr<docx_zip_output_state> state_;
};

#endif  // TAVRIMEL_DOCX_ZIP_H
