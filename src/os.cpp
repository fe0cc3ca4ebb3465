// SPDX-License-Identifier: MIT
// os.cpp -- the file-system calls that differ between POSIX systems and Windows.
#include "os.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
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

#ifdef _WIN32
int docx_output_target_of(const char *path, docx_output_target *target) {
    target->path = path;
    struct _stat st;
    return _stat(path, &st) == 0 && (st.st_mode & _S_IFDIR) ? EISDIR : 0;
}

// Windows files carry no POSIX mode or owner.
std::FILE *docx_create_new_file(const char *path, const docx_output_target &) {
    // msvcrt's fopen knows no "x".
    int fd = _open(path, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0) return nullptr;
    std::FILE *f = _fdopen(fd, "wb");
    if (!f) _close(fd);
    return f;
}
#else
namespace {

// Linux follows at most 40 links in a path.
constexpr int MAX_LINKS = 40;

// Where the chain of symbolic links from `path` ends: a name where nothing
// is, which fopen would create (a relative link counts from its own folder).
// `path` itself when it is no link.
int link_chain_end(const char *path, std::string *end) {
    std::string at = path;
    for (int hop = 0; hop < MAX_LINKS; ++hop) {
        struct stat st;
        if (lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            *end = std::move(at);
            return 0;
        }
        // st_size may be 0 (links under /proc).
        std::string link(PATH_MAX, '\0');
        ssize_t n = readlink(at.c_str(), link.data(), link.size());
        if (n < 0) return errno;
        if (static_cast<size_t>(n) == link.size()) return ENAMETOOLONG;
        link.resize(static_cast<size_t>(n));
        at = link.starts_with('/') ? link : at.substr(0, at.rfind('/') + 1) + link;
    }
    return ELOOP;
}

// Replacing keeps the owner where the process may set it: a user who is not
// root keeps at most the group.
int take_owner(int fd, const docx_output_target &like) {
    if (fchown(fd, like.uid, like.gid) == 0) return 0;
    if (errno != EPERM) return -1;
    if (fchown(fd, static_cast<uid_t>(-1), like.gid) != 0 && errno != EPERM) return -1;
    return 0;
}

}  // namespace

int docx_output_target_of(const char *path, docx_output_target *target) {
    target->path = path;
    struct stat st;
    if (stat(path, &st) != 0) return errno == ENOENT ? link_chain_end(path, &target->path) : errno;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (!S_ISREG(st.st_mode)) {
        target->straight = true;
        return 0;
    }
    // fopen would open an existing file only where the caller may write it.
    if (faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) != 0) return errno;
    std::optional<std::string> real = docx_real_path(path);
    if (!real) return errno;
    target->path = std::move(*real);
    target->exists = true;
    target->mode = st.st_mode & 0777;
    target->uid = st.st_uid;
    target->gid = st.st_gid;
    return 0;
}

std::FILE *docx_create_new_file(const char *path, const docx_output_target &like) {
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, like.mode);
    if (fd < 0) return nullptr;
    // The umask took bits that the replaced file has.
    std::FILE *f = !like.exists || (take_owner(fd, like) == 0 && fchmod(fd, like.mode) == 0)
                       ? fdopen(fd, "wb")
                       : nullptr;
    if (f) return f;
    const int err = errno;
    close(fd);
    unlink(path);
    errno = err;
    return nullptr;
}
#endif

bool docx_replace_file(const char *from, const char *to) {
#ifdef _WIN32
    // rename() on Windows refuses an existing target.
    return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
#else
    return std::rename(from, to) == 0;
#endif
}
