// SPDX-License-Identifier: MIT
// gfm_images.cpp -- pictures for GFM writing: what the resource folder may give, and their size.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "api.h"
#include "os.h"
#include "package.h"
#include "write/gfm.h"
#include "xml/find.h"
#include "xml/scan.h"
#include "xml/text.h"

namespace {

using std::string_view;

constexpr size_t MAX_IMAGE = size_t{50} << 20;
// Pictures are shown at 96 dots per inch, never wider than the text (6 inches).
constexpr long long EMU_PER_PIXEL = 9525;
constexpr long long TEXT_WIDTH = 6 * 914400;

struct fd_owner {
    int fd;
    ~fd_owner() {
        if (fd >= 0) close(fd);
    }
};

// A path relative to the folder: no scheme ("http:", "file:", "C:"), not
// absolute, and no NUL that would cut it short.
bool is_relative_path(string_view url) {
    if (url.empty() || url.front() == '/' || url.find('\0') != string_view::npos) return false;
    size_t colon = url.find(':');
    return colon == string_view::npos || colon > url.find('/');
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "%20" and the like as the bytes they stand for; a '%' without two hex
// digits stays.
std::string percent_decoded(string_view url) {
    std::string out;
    for (size_t i = 0; i < url.size(); ++i) {
        int hi = url[i] == '%' && i + 2 < url.size() ? hex_value(url[i + 1]) : -1;
        int lo = hi >= 0 ? hex_value(url[i + 2]) : -1;
        if (lo < 0) {
            out += url[i];
            continue;
        }
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

// The file's real path when it lies below the folder's real path.
std::optional<std::string> path_inside(const char *folder, string_view relative) {
    std::optional<std::string> root = docx_real_path(folder);
    if (!root) return std::nullopt;
    std::string prefix = *root;
    if (prefix.back() != '/') prefix += '/';
    std::optional<std::string> real = docx_real_path((prefix + std::string(relative)).c_str());
    if (!real || !real->starts_with(prefix)) return std::nullopt;
    return real;
}

// A regular file of at most MAX_IMAGE bytes, read whole.
std::optional<std::string> read_small_file(const std::string &path) {
    fd_owner f{docx_open_read_no_follow(path.c_str())};
    struct stat st;
    if (f.fd < 0 || fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<unsigned long long>(st.st_size) > MAX_IMAGE)
        return std::nullopt;
    std::string bytes(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < bytes.size()) {
        ssize_t n = read(f.fd, bytes.data() + got, bytes.size() - got);
        if (n <= 0) return std::nullopt;
        got += static_cast<size_t>(n);
    }
    return bytes;
}

unsigned byte_at(string_view b, size_t i) {
    return static_cast<unsigned char>(b[i]);
}
unsigned big16(string_view b, size_t i) {
    return byte_at(b, i) << 8 | byte_at(b, i + 1);
}
unsigned little16(string_view b, size_t i) {
    return byte_at(b, i) | byte_at(b, i + 1) << 8;
}

struct pixels {
    unsigned long w = 0, h = 0;
};

pixels jpeg_size(string_view b) {
    size_t at = 2;
    while (at + 9 <= b.size()) {
        if (byte_at(b, at) != 0xFF) return {};
        unsigned marker = byte_at(b, at + 1);
        if (marker == 0xFF) {  // fill byte
            ++at;
            continue;
        }
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD9)) {  // no length
            at += 2;
            continue;
        }
        // Start of frame: every 0xCn but the Huffman (C4), arithmetic (CC)
        // tables and the reserved C8.
        bool frame =
            marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) return {big16(b, at + 7), big16(b, at + 5)};
        at += 2 + big16(b, at + 2);
    }
    return {};
}

struct format {
    const char *extension;
    const char *content_type;
};

std::optional<format> sniff(string_view b, pixels *size) {
    if (b.size() >= 24 && b.substr(0, 8) == "\x89PNG\r\n\x1a\n" && b.substr(12, 4) == "IHDR") {
        *size = {static_cast<unsigned long>(big16(b, 16)) << 16 | big16(b, 18),
                 static_cast<unsigned long>(big16(b, 20)) << 16 | big16(b, 22)};
        return format{"png", "image/png"};
    }
    if (b.size() >= 10 && (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a")) {
        *size = {little16(b, 6), little16(b, 8)};
        return format{"gif", "image/gif"};
    }
    if (b.size() >= 4 && byte_at(b, 0) == 0xFF && byte_at(b, 1) == 0xD8) {
        *size = jpeg_size(b);
        return format{"jpeg", "image/jpeg"};
    }
    return std::nullopt;
}

}  // namespace

std::optional<docx_gfm_image> docx_gfm_load_image(const char *resource_dir, string_view url) {
    if (!resource_dir || !is_relative_path(url)) return std::nullopt;
    std::string relative = percent_decoded(url);
    if (relative.find('\0') != std::string::npos) return std::nullopt;
    std::optional<std::string> path = path_inside(resource_dir, relative);
    if (!path) return std::nullopt;
    std::optional<std::string> bytes = read_small_file(*path);
    if (!bytes) return std::nullopt;
    pixels px;
    std::optional<format> kind = sniff(*bytes, &px);
    // Pixel counts beyond 2^24 are no picture a document shows.
    if (!kind || px.w == 0 || px.h == 0 || px.w > (1ul << 24) || px.h > (1ul << 24))
        return std::nullopt;
    long long cx = static_cast<long long>(px.w) * EMU_PER_PIXEL;
    long long cy = static_cast<long long>(px.h) * EMU_PER_PIXEL;
    if (cx > TEXT_WIDTH) {
        cy = std::max(1LL, cy * TEXT_WIDTH / cx);
        cx = TEXT_WIDTH;
    }
    return docx_gfm_image{std::move(*bytes), kind->extension, kind->content_type, cx, cy};
}
