// SPDX-License-Identifier: MIT
// mkdtemp_win32.h -- POSIX mkdtemp for Windows, whose C runtime lacks it.
#ifndef TAVRIMEL_DOCX_MKDTEMP_WIN32_H
#define TAVRIMEL_DOCX_MKDTEMP_WIN32_H

#include <direct.h>
#include <errno.h>
#include <io.h>
#include <string.h>

// Replaces the trailing XXXXXX of `tmpl` and creates that folder; null on failure.
inline char *mkdtemp(char *tmpl) {
    const size_t size = strlen(tmpl) + 1;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[260];
        if (size > sizeof name) return nullptr;
        memcpy(name, tmpl, size);
        if (_mktemp_s(name, size) != 0) return nullptr;
        if (_mkdir(name) == 0) return static_cast<char *>(memcpy(tmpl, name, size));
        if (errno != EEXIST) return nullptr;
    }
    return nullptr;
}

#endif
