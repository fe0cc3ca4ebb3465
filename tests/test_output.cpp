// SPDX-License-Identifier: MIT
// test_output.cpp -- where the writers put their files, and what their failures say.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "tavrimel_docx.h"
#include "testkit.h"

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#endif

namespace {

using testkit::TempDir;
namespace fs = std::filesystem;

struct Writer {
    const char *name;
    std::function<bool(const char *out)> write;
};

// Every export that writes a file, each with a document opened from
// `source` (a paragraph "some text") where it needs one.
class Outputs : public ::testing::Test {
  protected:
    void SetUp() override {
        testkit::write_docx(source,
                            testkit::document_xml("<w:p><w:r><w:t>some text</w:t></w:r></w:p>"));
        handle = docx_open(source.c_str());
        ASSERT_GE(handle, 0) << docx_last_error();
    }
    void TearDown() override { docx_close(handle); }

    std::vector<Writer> writers() const {
        const std::string list = nlohmann::json(std::vector<std::string>{source}).dump();
        const int h = handle;
        return {
            {"docx_write",
             [](const char *out) { return docx_write("# Title\n\ntext", 0, out) == 1; }},
            {"docx_write_opt",
             [](const char *out) { return docx_write_opt("*text*", 2, out, nullptr) == 1; }},
            {"docx_merge", [list](const char *out) { return docx_merge(list.c_str(), out) == 1; }},
            {"docx_text_replace",
             [h](const char *out) { return docx_text_replace(h, "some", "any", out) >= 0; }},
            {"docx_text_replace_opt",
             [h](const char *out) {
                 return docx_text_replace_opt(h, "SOME", "any", out, 0, 1) >= 0;
             }},
            {"docx_text_replace_ex",
             [h](const char *out) {
                 return docx_text_replace_ex(h, "s(o)me", "$1", out, DOCX_REGEX) >= 0;
             }},
            {"docx_fill",
             [h](const char *out) { return docx_fill(h, "{\"text\":\"words\"}", out, 0) >= 0; }},
        };
    }

    // What each writer did with `out`, one line each: "name: " and the
    // message, or "name: ok".
    std::string write_all(const std::string &out) const {
        std::string lines;
        for (const Writer &w : writers())
            lines += std::string(w.name) + ": " +
                     (w.write(out.c_str()) ? "ok" : docx_last_error()) + "\n";
        return lines;
    }

    // The lines of write_all when every writer failed with `message`.
    std::string all_failed(const std::string &message) const {
        std::string lines;
        for (const Writer &w : writers()) lines += std::string(w.name) + ": " + message + "\n";
        return lines;
    }

    TempDir dir;
    std::string source = dir.file("source.docx");
    int handle = -1;
};

bool opens_as_docx(const std::string &path) {
    int h = docx_open(path.c_str());
    if (h >= 0) docx_close(h);
    return h >= 0;
}

// Every name below `folder` (links not followed), with what it is, so that
// nothing added, removed or turned into something else goes unseen.
void list_into(const fs::path &folder, const fs::path &top, std::set<std::string> *names) {
    for (const auto &e : fs::directory_iterator(folder)) {
        const fs::file_status st = e.symlink_status();
        names->insert(e.path().lexically_relative(top).string() + " " +
                      std::to_string(static_cast<int>(st.type())));
        if (fs::is_directory(st)) list_into(e.path(), top, names);
    }
}

std::set<std::string> listing(const fs::path &folder) {
    std::set<std::string> names;
    list_into(folder, folder, &names);
    return names;
}

// MARK: - Merge inputs

// `zip` with field `offset` of the central directory entry of the main part
// set to `value`.
std::string with_main_part_field(std::string zip, size_t offset, uint32_t value) {
    const std::string name = "word/document.xml", central("PK\x01\x02", 4);
    for (size_t at = zip.find(central); at != std::string::npos; at = zip.find(central, at + 4)) {
        if (zip.compare(at + 46, name.size(), name) != 0) continue;
        for (size_t i = 0; i < 4; ++i) zip[at + offset + i] = static_cast<char>(value >> (8 * i));
    }
    return zip;
}

TEST_F(Outputs, MergeNamesTheInputAtFault) {
    auto input = [&](const char *name, const std::string &bytes) {
        std::string path = dir.file(name);
        testkit::write_file(path, bytes);
        return path;
    };
    const std::string good = testkit::read_file(source);
    std::string compound_file("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
    compound_file.resize(1024, '\0');
    const std::string text = input("text.docx", "plain text");
    const std::string no_main = dir.file("no-main.docx");
    testkit::write_zip(no_main, {{"[Content_Types].xml", "<Types/>"}});
    const std::string damaged = input("damaged.docx", with_main_part_field(good, 16, 0));  // CRC
    const std::string huge = input("huge.docx", with_main_part_field(good, 24, 0xFFFFFFF0));
    const std::string bodiless = testkit::write_docx(dir.file("bodiless.docx"), "<w:document/>");
    const std::string encrypted = dir.file("encrypted.docx");
    testkit::write_zip(encrypted,
                       {{"EncryptionInfo", "x"}, {"word/document.xml", "<w:document/>"}});
    const std::string legacy = input("old.doc", compound_file);
    const std::string absent = dir.file("absent.docx");
    struct Case {
        std::string path, message;
    } cases[] = {
        {text, "not a valid ZIP/DOCX archive: " + text},
        {no_main, "missing part in DOCX: word/document.xml in " + no_main},
        {damaged, "missing part in DOCX: word/document.xml in " + damaged},
        {huge, "part exceeds 512MB uncompressed limit: word/document.xml in " + huge},
        {bodiless, "no w:body in document in " + bodiless},
        {encrypted, "encrypted document in merge list: " + encrypted + " (encrypted:true)"},
        {legacy, "legacy binary Word document (.doc) in merge list: " + legacy},
        {absent, "cannot open file: " + absent + " (No such file or directory)"},
    };
    const std::string out = dir.file("merged.docx");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        const std::string list = nlohmann::json(std::vector<std::string>{source, c.path}).dump();
        EXPECT_EQ(docx_merge(list.c_str(), out.c_str()), 0);
        EXPECT_EQ(docx_last_error(), c.message);
        EXPECT_FALSE(fs::exists(out));
    }
}

// MARK: - Portable paths

TEST_F(Outputs, NewAndExistingFilesAreWritten) {
    for (bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "existing" : "new");
        const std::string out = dir.file("out.docx");
        for (const Writer &w : writers()) {
            if (existing)
                testkit::write_file(out, "an older file");
            else
                fs::remove(out);
            EXPECT_TRUE(w.write(out.c_str())) << w.name << ": " << docx_last_error();
            EXPECT_TRUE(opens_as_docx(out)) << w.name;
        }
    }
}

// A failure to create the output names it and the system's reason, and
// leaves the folder as it was: no temporary file stays behind.
TEST_F(Outputs, UncreatableOutputsSayWhy) {
    fs::create_directory(dir.file("folder"));
    struct Case {
        std::string out;
        const char *reason;
    } cases[] = {
        {dir.file("folder"), "Is a directory"},
        {dir.file("missing/out.docx"), "No such file or directory"},
    };
    const std::set<std::string> before = listing(dir.path());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(write_all(c.out),
                  all_failed("cannot create output: " + c.out + " (" + c.reason + ")"));
        EXPECT_EQ(listing(dir.path()), before);
    }
}

#ifndef _WIN32
// MARK: - POSIX paths

constexpr uid_t NOBODY = 65534;

// What `run` returns, run in a child process: a failure there cannot reach
// the test's own files or state. The child ends with _exit, so that it
// removes no folder of the parent's.
std::string in_child(const std::function<std::string()> &run) {
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const std::string result = run();
        size_t done = 0;
        while (done < result.size()) {
            ssize_t n = write(fds[1], result.data() + done, result.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        _exit(0);
    }
    close(fds[1]);
    std::string result;
    char chunk[4096];
    for (ssize_t n; (n = read(fds[0], chunk, sizeof chunk)) > 0;)
        result.append(chunk, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return result;
}

// What `run` returns as a user who is not root: as root the tests become
// nobody in a child process, since root may write any file.
std::string unprivileged(const std::function<std::string()> &run) {
    if (geteuid() != 0) return run();
    return in_child([&] {
        return setgid(NOBODY) == 0 && setuid(NOBODY) == 0 ? run() : "cannot become nobody";
    });
}

// A Linux memory device: /dev/null (minor 3) or /dev/full (minor 7). As
// root a node of its own in `folder`, so that no fault can take the
// machine's device, and no other program's fault this test.
std::string memory_device(const char *name, unsigned minor, const fs::path &folder) {
    if (geteuid() != 0) return std::string("/dev/") + name;
    const std::string own = (folder / name).string();
    EXPECT_EQ(mknod(own.c_str(), S_IFCHR | 0666, makedev(1, minor)), 0) << own;
    return own;
}

mode_t mode_of(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

bool is_link_to(const std::string &link, const std::string &target) {
    std::error_code ec;
    return fs::is_symlink(link) && fs::read_symlink(link, ec) == target;
}

class PosixOutputs : public Outputs {
  protected:
    void SetUp() override {
        Outputs::SetUp();
        old_umask = umask(022);
    }
    void TearDown() override {
        umask(old_umask);
        Outputs::TearDown();
    }
    mode_t old_umask = 0;
};

// Each kind of path that can be written, with what must hold after.
TEST_F(PosixOutputs, EachKindOfPathIsWrittenAsFopenWould) {
    struct Kind {
        const char *name;
        // Makes what is at the path in `folder`; returns the path.
        std::function<std::string(const fs::path &folder)> prepare;
        std::function<void(const fs::path &folder, const std::string &out)> check;
    };
    const auto file = [](const fs::path &folder, const char *name, mode_t mode) {
        const std::string path = (folder / name).string();
        testkit::write_file(path, "an older file");
        chmod(path.c_str(), mode);
        return path;
    };
    const auto link = [](const fs::path &at, const std::string &target) {
        fs::create_symlink(target, at);
        return at.string();
    };
    const auto docx_with_mode = [](const std::string &path, mode_t mode) {
        EXPECT_TRUE(opens_as_docx(path)) << path;
        EXPECT_TRUE(S_ISREG(mode_of(path)));
        EXPECT_EQ(mode_of(path) & 07777, mode) << path;
    };
    const std::vector<Kind> kinds = {
        {"a new file gets 0666 less the umask",
         [](const fs::path &folder) { return (folder / "out.docx").string(); },
         [&](const fs::path &, const std::string &out) { docx_with_mode(out, 0644); }},
        {"a replaced file keeps its mode",
         [&](const fs::path &folder) { return file(folder, "out.docx", 0600); },
         [&](const fs::path &, const std::string &out) { docx_with_mode(out, 0600); }},
        {"a relative link: its target is replaced beside it",
         [&](const fs::path &folder) {
             fs::create_directory(folder / "real");
             file(folder / "real", "target.docx", 0640);
             return link(folder / "out.docx", "real/target.docx");
         },
         [&](const fs::path &folder, const std::string &out) {
             EXPECT_TRUE(is_link_to(out, "real/target.docx"));
             docx_with_mode((folder / "real/target.docx").string(), 0640);
         }},
        {"a chain of links, absolute then relative",
         [&](const fs::path &folder) {
             file(folder, "target.docx", 0604);
             link(folder / "middle", "target.docx");
             return link(folder / "out.docx", (folder / "middle").string());
         },
         [&](const fs::path &folder, const std::string &out) {
             EXPECT_TRUE(is_link_to(out, folder / "middle"));
             EXPECT_TRUE(is_link_to((folder / "middle").string(), "target.docx"));
             docx_with_mode((folder / "target.docx").string(), 0604);
         }},
        {"a dangling link: the file it names is created",
         [&](const fs::path &folder) { return link(folder / "out.docx", "made.docx"); },
         [&](const fs::path &folder, const std::string &out) {
             EXPECT_TRUE(is_link_to(out, "made.docx"));
             docx_with_mode((folder / "made.docx").string(), 0644);
         }},
        {"a character device stays one",
         [](const fs::path &folder) { return memory_device("null", 3, folder); },
         [](const fs::path &, const std::string &out) { EXPECT_TRUE(S_ISCHR(mode_of(out))); }},
    };
    int n = 0;
    for (const Kind &kind : kinds) {
        for (const Writer &w : writers()) {
            SCOPED_TRACE(std::string(kind.name) + ", " + w.name);
            const fs::path folder = dir.path() / std::to_string(++n);
            fs::create_directory(folder);
            const std::string out = kind.prepare(folder);
            ASSERT_TRUE(w.write(out.c_str())) << docx_last_error();
            kind.check(folder, out);
            for (const std::string &name : listing(folder))
                EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
        }
    }
}

// A pipe cannot be renamed over nor sought in: the reader gets the package whole.
TEST_F(PosixOutputs, APipeReceivesTheWholePackage) {
    const std::string fifo = dir.file("pipe");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const Writer &w : writers()) {
        SCOPED_TRACE(w.name);
        std::string received;
        std::thread reader([&] {
            int fd = open(fifo.c_str(), O_RDONLY);
            char chunk[4096];
            for (ssize_t n; fd >= 0 && (n = read(fd, chunk, sizeof chunk)) > 0;)
                received.append(chunk, static_cast<size_t>(n));
            if (fd >= 0) close(fd);
        });
        const bool written = w.write(fifo.c_str());
        // Should the writer never have opened the pipe, this lets the reader go.
        int unblock = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (unblock >= 0) close(unblock);
        reader.join();
        EXPECT_TRUE(written) << docx_last_error();
        int h = docx_open_memory(received.data(), received.size());
        EXPECT_GE(h, 0) << docx_last_error();
        docx_close(h);
        EXPECT_TRUE(S_ISFIFO(mode_of(fifo)));
    }
}

// What cannot be written fails with the system's reason, and the folder it
// is in stays as it was.
TEST_F(PosixOutputs, UnwritablePathsSayWhyAndChangeNothing) {
    const std::string folder = dir.file("folder");
    fs::create_directory(folder);
    const std::string socket_path = dir.file("socket");
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    socket_path.copy(address.sun_path, socket_path.size());
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    const auto link = [&](const char *name, const std::string &target) {
        fs::create_symlink(target, dir.path() / name);
        return dir.file(name);
    };
    const std::string to_folder = link("to-folder", "folder");
    const std::string into_nowhere = link("into-nowhere", "nowhere/out.docx");
    const std::string loop = link("loop-a", "loop-b");
    link("loop-b", "loop-a");
    const std::string full = memory_device("full", 7, dir.path());
    struct Case {
        std::string out;
        std::string message;
    } cases[] = {
        {to_folder, "cannot create output: " + to_folder + " (Is a directory)"},
        {into_nowhere, "cannot create output: " + into_nowhere + " (No such file or directory)"},
        {loop, "cannot create output: " + loop + " (Too many levels of symbolic links)"},
        {socket_path, "cannot create output: " + socket_path + " (No such device or address)"},
        {full, "cannot write output: " + full + " (No space left on device)"},
    };
    const std::set<std::string> before = listing(dir.path());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(write_all(c.out), all_failed(c.message));
        EXPECT_EQ(listing(dir.path()), before);
    }
    EXPECT_TRUE(S_ISCHR(mode_of(full)));
    close(sock);
}

// fopen refuses a file that the caller may not write, and a file in a
// folder the caller may not write: so does every writer, whose folder may
// be writable.
TEST_F(PosixOutputs, WhatTheCallerMayNotWriteIsRefused) {
    fs::permissions(dir.path(), fs::perms(0755));
    const std::string open_folder = dir.file("open"), closed_folder = dir.file("closed");
    fs::create_directory(open_folder);
    fs::permissions(open_folder, fs::perms(0777));
    fs::create_directory(closed_folder);
    fs::permissions(closed_folder, fs::perms(0555));
    const std::string read_only = open_folder + "/read-only.docx";
    testkit::write_file(read_only, "precious");
    fs::permissions(read_only, fs::perms(0444));
    struct Case {
        std::string out;
    } cases[] = {{read_only}, {closed_folder + "/out.docx"}};
    const std::set<std::string> before = listing(dir.path());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(unprivileged([&] { return write_all(c.out); }),
                  all_failed("cannot create output: " + c.out + " (Permission denied)"));
        EXPECT_EQ(listing(dir.path()), before);
    }
    EXPECT_EQ(testkit::read_file(read_only), "precious");
    EXPECT_EQ(mode_of(read_only) & 0777, 0444u);
}

// In a folder like /tmp another user's file may be written but not renamed
// over: the rename fails, and takes its temporary file along.
TEST_F(PosixOutputs, AFileThatCannotBeRenamedOverStays) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to give the file to a user other than the writer's";
    fs::permissions(dir.path(), fs::perms(0755));
    const std::string sticky = dir.file("sticky");
    fs::create_directory(sticky);
    fs::permissions(sticky, fs::perms(01777));
    const std::string out = sticky + "/out.docx";
    testkit::write_file(out, "precious");
    fs::permissions(out, fs::perms(0666));
    const std::set<std::string> before = listing(dir.path());
    EXPECT_EQ(unprivileged([&] { return write_all(out); }),
              all_failed("cannot replace output: " + out + " (Operation not permitted)"));
    EXPECT_EQ(testkit::read_file(out), "precious");
    EXPECT_EQ(listing(dir.path()), before);
}

// A write that fails midway (here: over the file size limit) leaves the
// old file as it was and no temporary file.
TEST_F(PosixOutputs, AFailedWriteLeavesTheOldFile) {
    const std::string out = dir.file("out.docx");
    testkit::write_file(out, "precious");
    const std::set<std::string> before = listing(dir.path());
    const std::string lines = in_child([&] {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit = {100, 100};
        return setrlimit(RLIMIT_FSIZE, &limit) == 0 ? write_all(out) : "setrlimit failed";
    });
    EXPECT_EQ(lines, all_failed("cannot write output: " + out + " (File too large)"));
    EXPECT_EQ(testkit::read_file(out), "precious");
    EXPECT_EQ(listing(dir.path()), before);
}

// Root replaces a file of another user's as that user's.
TEST_F(PosixOutputs, AReplacedFileKeepsItsOwner) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
    const std::string out = dir.file("out.docx");
    for (const Writer &w : writers()) {
        SCOPED_TRACE(w.name);
        testkit::write_file(out, "an older file");
        ASSERT_EQ(chown(out.c_str(), NOBODY, NOBODY), 0);
        ASSERT_EQ(chmod(out.c_str(), 0640), 0);
        ASSERT_TRUE(w.write(out.c_str())) << docx_last_error();
        struct stat st;
        ASSERT_EQ(stat(out.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, NOBODY);
        EXPECT_EQ(st.st_gid, NOBODY);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_TRUE(opens_as_docx(out));
    }
}
#endif

}  // namespace
