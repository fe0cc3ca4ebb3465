// os.cpp -- the file-system calls that differ between POSIX systems and Windows.
#include "os.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <direct.h>
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

std::optional<std::string> docx_real_path(const char *path) {
#ifdef _WIN32
    struct _stat st;
    char *full = _stat(path, &st) == 0 ? _fullpath(nullptr, path, 0) : nullptr;
#else
    char *full = realpath(path, nullptr);
#endif
    if (!full) return std::nullopt;
    std::unique_ptr<char, decltype(&std::free)> owner(full, &std::free);
    std::string real(full);
#ifdef _WIN32
    // One separator, so that callers compare paths as they do on POSIX systems.
    for (char &c : real)
        if (c == '\\') c = '/';
#endif
    return real;
}

int docx_open_read_no_follow(const char *path) {
#ifdef _WIN32
    return _open(path, _O_RDONLY | _O_BINARY);
#else
    return open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
#endif
}

int docx_create_no_follow(const char *path) {
#ifdef _WIN32
    return _open(path, _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
    return open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
#endif
}

int docx_make_folder(const char *path) {
#ifdef _WIN32
    if (_mkdir(path) == 0) return 0;
    struct _stat st;
    if (errno == EEXIST && _stat(path, &st) == 0 && (st.st_mode & _S_IFDIR)) return 0;
#else
    if (mkdir(path, 0755) == 0) return 0;
    struct stat st;
    if (errno == EEXIST && lstat(path, &st) == 0 && S_ISDIR(st.st_mode)) return 0;
#endif
    return -1;
}

std::FILE *docx_create_new_file(const char *path) {
#ifdef _WIN32
    // msvcrt's fopen knows no "x".
    int fd = _open(path, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0) return nullptr;
    std::FILE *f = _fdopen(fd, "wb");
    if (!f) _close(fd);
    return f;
#else
    return std::fopen(path, "wbx");
#endif
}

bool docx_replace_file(const char *from, const char *to) {
#ifdef _WIN32
    // rename() on Windows refuses an existing target.
    return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
#else
    return std::rename(from, to) == 0;
#endif
}
