// SPDX-License-Identifier: MIT
// test_convert.cpp -- docx-tools convert over folders of good and bad files:
// records, outputs, exit status, resume, and faults that cost one file each.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "tavrimel_docx.h"
#include "testkit.h"

namespace {

using testkit::TempDir;
using testkit::fs::exists;

// Runs the built tool's convert command through a shell; env goes before the command, so variable
// assignments there apply to that one run only.
testkit::Command convert(const std::string &args, const std::string &env = "") {
    return testkit::run_command(env + " '" + DOCX_TOOLS + "' convert " + args);
}

// Single quotes keep temporary paths with spaces or shell characters as one argument.
std::string q(const std::string &path) {
    return "'" + path + "'";
}

// One record per path, from a --jsonl file.
std::map<std::string, nlohmann::json> records(const std::string &jsonl) {
    // A later line with the same path replaces an earlier one, and a line that is not JSON makes
    // parse throw, which fails the calling test.
    std::map<std::string, nlohmann::json> by_path;
    std::istringstream lines(testkit::read_file(jsonl));
    for (std::string line; std::getline(lines, line);) {
        nlohmann::json r = nlohmann::json::parse(line);
        by_path[r["path"].get<std::string>()] = r;
    }
    return by_path;
}

// Wraps text in one paragraph with one run, so plain output for body("deep") is "deep\n".
std::string body(const char *text) {
    return testkit::document_xml(std::string("<w:p><w:r><w:t>") + text + "</w:t></w:r></w:p>");
}

// A folder with good files (one in a subfolder, one with an upper-case
// extension), bad ones, and two that the test hooks hang and crash on.
class Convert : public ::testing::Test {
  protected:
    TempDir dir;
    // in and out lie inside the temporary folder; out is never created here, so the tool must make
    // it and its subfolders.
    std::string in = dir.file("in"), out = dir.file("out");
    std::string good = in + "/good.docx", upper = in + "/UPPER.DOCX", deep = in + "/sub/deep.docx";
    std::string encrypted = in + "/locked.docx", truncated = in + "/truncated.docx",
                not_docx = in + "/notes.docx", hang = in + "/hang.docx", crash = in + "/crash.docx";
    // With these variables set, the tool hangs on hang.docx and its worker dies on crash.docx; the
    // expectations below rely on both.
    const std::string hooks = "DOCX_TOOLS_TEST_HANG=hang DOCX_TOOLS_TEST_CRASH=crash";

    // Eight .docx files result: five that open, plus locked, truncated and notes. The first 100
    // bytes of good cannot hold a whole ZIP, and readme.txt must never be counted.
    void SetUp() override {
        testkit::fs::create_directories(in + "/sub");
        testkit::write_docx(good, body("good"));
        testkit::write_docx(upper, body("upper"));
        testkit::write_docx(deep, body("deep"));
        testkit::write_docx(hang, body("hang"));
        testkit::write_docx(crash, body("crash"));
        testkit::write_zip(encrypted, {{"EncryptionInfo", "x"}, {"EncryptedPackage", "x"}});
        testkit::write_file(truncated, testkit::read_file(good).substr(0, 100));
        testkit::write_file(not_docx, "just some text\n");
        testkit::write_file(in + "/readme.txt", "not a .docx: never listed\n");
    }
};

TEST_F(Convert, FaultsCostOneFileEachAndWriteNothing) {
    // --timeout 1 bounds the hanging file to about a second.
    testkit::Command r =
        convert(q(in) + " -r --to plain --timeout 1 --jobs 2 --out-dir " + q(out), hooks);
    // Status 1 means some files failed; usage errors give 2 and a clean run 0.
    EXPECT_EQ(r.status, 1) << r.output;
    const std::pair<std::string, std::string> failures[] = {
        {encrypted, "encrypted document (encrypted:true)"},
        {truncated, "not a valid ZIP/DOCX archive"},
        {not_docx, "not a valid ZIP/DOCX archive"},
        {hang, "timeout after 1 s"},
        {crash, "worker crashed (signal 6)"},
    };
    for (const auto &[path, reason] : failures)
        EXPECT_NE(r.output.find("docx-tools: " + path + ": " + reason), std::string::npos)
            << path << "\n"
            << r.output;
    // 8 counts every .docx under in with -r, readme.txt left out: 3 converted plus 5 failed.
    EXPECT_NE(r.output.find("converted 3 of 8 files in "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(" s (5 failed)\n"), std::string::npos) << r.output;
    // The good files mirror the tree; no output, finished or not, for the others.
    std::vector<std::string> written;
    // Walks out recursively and keeps only regular files, so directories made for the tree are not
    // listed.
    for (const auto &e : testkit::fs::recursive_directory_iterator(out))
        if (e.is_regular_file()) written.push_back(e.path().lexically_relative(out).string());
    // Sorted bytewise, "UPPER.txt" comes before "good.txt" because upper-case letters sort first.
    std::sort(written.begin(), written.end());
    // Plain output replaces the extension, upper-case or not, with .txt and keeps the subfolder.
    EXPECT_EQ(written, (std::vector<std::string>{"UPPER.txt", "good.txt", "sub/deep.txt"}));
    EXPECT_EQ(testkit::read_file(out + "/sub/deep.txt"), "deep\n");
}

// Each format's record holds what the library gives for the file; tables and
// info are JSON in the record, the texts strings.
TEST_F(Convert, RecordsHoldEachFormatsOutput) {
    // The expected record outputs come from the library itself; each result is copied into a
    // std::string before the next call, since results share one buffer.
    int h = docx_open(good.c_str());
    ASSERT_GE(h, 0);
    const std::string markdown = docx_content(h, 0), plain = docx_content(h, 1),
                      tables = docx_tables(h), info = docx_info(h);
    docx_close(h);
    struct Case {
        const char *to;
        nlohmann::json output;
    } cases[] = {
        {"markdown", markdown},
        {"plain", plain},
        {"tables", nlohmann::json::parse(tables)},
        {"info", nlohmann::json::parse(info)},
    };
    // The same file is reused for every format; the size check of 2 shows each run replaces it
    // rather than appending.
    std::string jsonl = dir.file("records.jsonl");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.to);
        testkit::Command r = convert(q(good) + " " + q(encrypted) + " --jsonl " + q(jsonl) +
                                     " --to " + c.to + " --jobs 1");
        EXPECT_EQ(r.status, 1) << r.output;
        auto by_path = records(jsonl);
        ASSERT_EQ(by_path.size(), 2u);
        const nlohmann::json &ok = by_path[good], &failed = by_path[encrypted];
        EXPECT_EQ(ok["ok"], true);
        EXPECT_TRUE(ok["error"].is_null());
        // bytes is the input file's size on disk.
        EXPECT_EQ(ok["bytes"], testkit::read_file(good).size());
        EXPECT_GE(ok["ms"].get<double>(), 0.0);
        EXPECT_EQ(ok["output"], c.output);
        EXPECT_EQ(failed["ok"], false);
        // The record holds the full reason, including the text after the semicolon.
        EXPECT_EQ(failed["error"],
                  "encrypted document (encrypted:true); password-protected DOCX is not supported");
        EXPECT_TRUE(failed["output"].is_null());
    }
}

// Without -r only a folder's own .docx files; a file named on the command
// line is converted whatever its name, into the output folder by its name.
TEST_F(Convert, ChoosesInputsAndMirrorsThem) {
    // other.bin has no .docx extension yet is still converted, because it is named on the command
    // line.
    std::string other = dir.file("other.bin");
    testkit::write_docx(other, body("other"));
    std::string jsonl = dir.file("records.jsonl");
    struct Case {
        std::string args;
        std::vector<std::string> paths;  // in the order a single worker takes them
    } cases[] = {
        {q(in), {in + "/UPPER.DOCX", crash, good, hang, encrypted, not_docx, truncated}},
        {q(deep) + " " + q(other), {deep, other}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        // Exit status is not checked here; only the order of records matters.
        convert(c.args + " --jobs 1 --jsonl " + q(jsonl));
        std::vector<std::string> paths;
        std::istringstream lines(testkit::read_file(jsonl));
        for (std::string line; std::getline(lines, line);)
            paths.push_back(nlohmann::json::parse(line)["path"].get<std::string>());
        EXPECT_EQ(paths, c.paths);
    }
    // Markdown output takes the input's stem with .md, so other.bin becomes other.md.
    testkit::Command r = convert(q(other) + " --to markdown --out-dir " + q(out));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(testkit::read_file(out + "/other.md"), "other\n");
}

// --resume converts what has no output, or an output older than its input.
TEST_F(Convert, ResumeSkipsOutputsNewerThanTheirInputs) {
    const std::string args =
        q(good) + " " + q(upper) + " " + q(truncated) + " --to markdown --out-dir " + q(out);
    // Status 1 because truncated fails; good.md and UPPER.md are written.
    ASSERT_EQ(convert(args).status, 1);
    // One hour before good's time makes UPPER.md older than its input, so --resume must convert
    // UPPER again while good stays up to date.
    auto past = testkit::fs::last_write_time(good) - std::chrono::hours(1);
    testkit::fs::last_write_time(out + "/UPPER.md", past);
    testkit::Command r = convert(args + " --resume");
    EXPECT_EQ(r.status, 1) << r.output;
    // Of 3 inputs, good is up to date and leaves the count; UPPER converts and truncated, which
    // has no output, is tried again and fails: 1 of 2.
    EXPECT_NE(r.output.find("converted 1 of 2 files in "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(" s (1 failed, 1 up to date)\n"), std::string::npos) << r.output;
    EXPECT_GT(testkit::fs::last_write_time(out + "/UPPER.md"), past);

    // With its only input up to date, nothing is converted and the run exits 0.
    r = convert(q(good) + " --to markdown --out-dir " + q(out) + " --resume");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("converted 0 of 0 files in "), std::string::npos) << r.output;
}

// A worker held below what a large file needs fails that file only.
TEST_F(Convert, MemoryLimitFailsTheFileThatNeedsMore) {
    std::string large = in + "/large.docx";
    // size_t{8} << 20 is 8,388,608 bytes of noise, far beyond what a worker limited by
    // --max-memory 1 can hold.
    testkit::write_zip(large, {{"word/document.xml", body("large")},
                               {"word/media/image1.png", testkit::noise(size_t{8} << 20)}});
    std::string jsonl = dir.file("records.jsonl");
    testkit::Command r =
        convert(q(large) + " " + q(good) + " --max-memory 1 --jobs 1 --jsonl " + q(jsonl));
    EXPECT_EQ(r.status, 1) << r.output;
    auto by_path = records(jsonl);
    EXPECT_EQ(by_path[large]["ok"], false);
    std::string error = by_path[large]["error"];
    // Either the library's allocation failure or the worker's death is accepted as the reason.
    EXPECT_TRUE(error.find("out of memory") != std::string::npos ||
                error.find("worker") != std::string::npos)
        << error;
}

TEST(ConvertUsage, CommandLinesThatCannotBeUnderstood) {
    // Each line must exit with status 2 and print the message after the "docx-tools: " prefix; "-"
    // is taken as the value of --jsonl.
    const std::pair<const char *, const char *> cases[] = {
        {"--out-dir o", "convert needs at least one INPUT"},
        {"a.docx", "convert needs one of --out-dir DIR and --jsonl FILE"},
        {"a.docx --out-dir o --jsonl -", "convert needs one of --out-dir DIR and --jsonl FILE"},
        {"a.docx --jsonl - --resume", "--resume needs --out-dir"},
        {"a.docx --jsonl - --to html", "unknown format html"},
        {"a.docx --jsonl - --jobs 0", "--jobs needs a number, not '0'"},
        {"a.docx --jsonl - --timeout soon", "--timeout needs a number, not 'soon'"},
        {"a.docx --jsonl - --fast", "unknown option --fast"},
        {"a.docx --jsonl", "--jsonl needs a value"},
    };
    for (const auto &[args, message] : cases) {
        testkit::Command r = convert(args);
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_NE(r.output.find(std::string("docx-tools: ") + message), std::string::npos)
            << args << "\n"
            << r.output;
    }
}

}  // namespace
