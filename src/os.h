// SPDX-License-Identifier: MIT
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

// How an output path is written. A regular file, or a name where nothing is
// yet, is replaced in one step by a complete file made beside it; anything
// else there (a device, a pipe) is written straight, as fopen(path, "wb")
// would.
struct docx_output_target {
    std::string path;       // the file replaced, symbolic links followed; or the path itself
    bool straight = false;  // written straight
    bool exists = false;    // a file is replaced: the new one takes its mode and owner
    unsigned mode = 0666;   // the permission bits asked for (the umask applies to a new file)
    unsigned uid = 0, gid = 0;
};
// The target of output path `path`: 0, or the errno value that says why
// nothing can be written there (EISDIR for a folder, EACCES for a file that
// the caller may not write).
int docx_output_target_of(const char *path, docx_output_target *target);

// Creates `path` for writing, failing with EEXIST where it exists, so no
// other file is ever overwritten on the way; a new output gets the usual
// permissions (0666 less the umask), a replaced one the mode and (where the
// process may set it) the owner of the file it replaces.
std::FILE *docx_create_new_file(const char *path, const docx_output_target &like);
// Moves `from` over `to`, replacing what `to` held in one step.
bool docx_replace_file(const char *from, const char *to);

#endif  // TAVRIMEL_DOCX_OS_H
