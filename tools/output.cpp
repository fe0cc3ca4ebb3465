// SPDX-License-Identifier: MIT
// output.cpp -- a command's DOCX written to its file, or through a private temporary file to
// standard output.
#include "output.h"

#include "command_line.h"

#ifdef _WIN32
#include <io.h>

#include <random>
#else
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace docx_tools {
namespace {

namespace fs = std::filesystem;

bool stdout_is_terminal() {
#ifdef _WIN32
    return _isatty(_fileno(stdout));
#else
    return isatty(fileno(stdout));
#endif
}

// A new folder below the system's temporary folder that only this user may
// enter, so that nobody can plant a file or link where the DOCX is written.
fs::path make_private_folder() {
    fs::path base = fs::temp_directory_path();
#ifdef _WIN32
    // The temporary folder of Windows belongs to the user already.
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path folder = base / ("docx-tools-" + std::to_string(random()));
        std::error_code ec;
        if (fs::create_directory(folder, ec)) return folder;
        if (ec)
            throw std::runtime_error("cannot create folder: " + folder.string() + " (" +
                                     ec.message() + ")");
    }
    throw std::runtime_error("cannot create folder below " + base.string());
#else
    std::string name = (base / "docx-tools-XXXXXX").string();
    if (!mkdtemp(name.data()))
        throw std::runtime_error("cannot create folder: " + name + " (" + std::strerror(errno) +
                                 ")");
    return name;
#endif
}

}  // namespace

docx_output::docx_output(const std::string &out) : path_(out) {
    if (out != "-") return;
    if (stdout_is_terminal())
        throw std::runtime_error(
            "refusing to write a DOCX to a terminal; redirect standard output or use -o FILE");
#ifndef _WIN32
    // A reader that goes away is a failed write, so the folder is still removed.
    signal(SIGPIPE, SIG_IGN);
#endif
    folder_ = make_private_folder();
    path_ = (folder_ / "out.docx").string();
}

docx_output::~docx_output() {
    remove_folder();
}

void docx_output::remove_folder() const {
    std::error_code ignored;
    if (to_stdout()) fs::remove_all(folder_, ignored);
}

int docx_output::send() const {
    if (!to_stdout()) return 0;
    std::unique_ptr<std::FILE, int (*)(std::FILE *)> in(std::fopen(path(), "rb"), std::fclose);
    if (!in) return fail_reading("output", path());
#ifndef _WIN32
    // The open file needs no name: a signal that ends the process while a
    // slow reader takes the copy then leaves nothing behind.
    remove_folder();
#endif
    char chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, in.get())) > 0)
        if (std::fwrite(chunk, 1, n, stdout) != n) break;
    if (std::ferror(in.get())) return fail_reading("output", path());
    return flush_stdout();
}

int flush_stdout() {
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return 0;
    std::fprintf(stderr, "docx-tools: write error: %s\n", std::strerror(errno));
    return 1;
}

}  // namespace docx_tools
