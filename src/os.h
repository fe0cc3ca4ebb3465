// os.h -- the few file-system calls that differ between POSIX systems and
// Windows, in one place so that every other file is portable.
#ifndef TAVRIMEL_DOCX_OS_H
#define TAVRIMEL_DOCX_OS_H

#include <cstdio>
#include <optional>
#include <string>

// The absolute path with links resolved (on Windows: made absolute, with '/'
// between its names), or none when the path does not exist.
std::optional<std::string> docx_real_path(const char *path);

// A file opened for reading that is not reached through a symbolic link
// (where the system can tell); -1 with errno set otherwise.
int docx_open_read_no_follow(const char *path);
// `path` created or truncated for writing, never through a symbolic link
// planted there; -1 with errno set otherwise.
int docx_create_no_follow(const char *path);
// A folder at `path`: 0 when made or already a folder (not a link), else -1
// with errno set (EEXIST when something else is there).
int docx_make_folder(const char *path);

// Creates `path` for writing, failing with EEXIST where it exists, with the
// usual permissions (0666 less the umask), so no other file is ever
// overwritten on the way.
std::FILE *docx_create_new_file(const char *path);
// Moves `from` over `to`, replacing what `to` held in one step.
bool docx_replace_file(const char *from, const char *to);

#endif  // TAVRIMEL_DOCX_OS_H
