// SPDX-License-Identifier: MIT
// media.cpp -- the docx_extract_media export: the pictures the GFM rendering
// shows, written below a folder of the caller's.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "os.h"
#include "render/gfm.h"
#include "tavrimel_docx.h"

namespace {

// A folder at `path`: made when missing; a link or file there is refused.
bool ensure_folder(const std::string &path) {
    if (docx_make_folder(path.c_str()) == 0) return true;
    docx_set_error("cannot create folder: %s (%s)", path.c_str(),
                   errno == EEXIST ? "not a folder" : std::strerror(errno));
    return false;
}

// Writes the bytes to `path`, never through a link planted there.
bool write_file(const std::string &path, const char *data, size_t len) {
    int fd = docx_create_no_follow(path.c_str());
    if (fd < 0) {
        docx_set_error("cannot create output: %s (%s)", path.c_str(), std::strerror(errno));
        return false;
    }
    bool ok = true;
    for (size_t done = 0; ok && done < len;) {
        ssize_t n = write(fd, data + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    if (close(fd) != 0) ok = false;
    if (!ok) docx_set_error("cannot write output: %s", path.c_str());
    return ok;
}

int extract_media(docx_doc *doc, const char *dir) {
    std::vector<std::string> parts;
    docx_buf rendered;
    if (docx_render_gfm(doc, DOCX_FORMAT_GFM, &rendered, &parts) != 0) return -1;
    const std::string media = std::string(dir) + "/media";
    if (!ensure_folder(dir) || !ensure_folder(media)) return -1;
    docx_zip_reader zip(doc->file_data.get(), doc->file_len);
    int written = 0;
    for (const std::string &part : parts) {
        std::string stored = zip.ok() ? zip.entry_name(part.c_str()) : "";
        size_t len = 0;
        docx_heap bytes = stored.empty() ? nullptr : zip.extract(stored.c_str(), &len);
        if (!bytes) continue;  // a picture the package lacks is left out
        if (!write_file(media + "/" + docx_media_name(part), bytes.get(), len)) return -1;
        ++written;
    }
    docx_clear_error();
    return written;
}

}  // namespace

extern "C" int docx_extract_media(int handle, const char *dir) {
    docx_clear_error();
    docx_doc *doc = docx_doc_get(handle);
    if (!doc) {
        docx_set_error("invalid handle");
        return -1;
    }
    if (!dir || !*dir) {
        docx_set_error("no folder given to docx_extract_media");
        return -1;
    }
    try {
        return extract_media(doc, dir);
    } catch (const std::exception &) {  // bad_alloc, or length_error from a string beyond reach
        docx_set_error("out of memory");
        return -1;
    }
}
