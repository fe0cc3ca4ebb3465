// SPDX-License-Identifier: MIT
// output.h -- where a command's DOCX goes: the file named by -o, or standard output for "-o -".
#ifndef TAVRIMEL_DOCX_TOOLS_OUTPUT_H
#define TAVRIMEL_DOCX_TOOLS_OUTPUT_H

#include <filesystem>
#include <string>

namespace docx_tools {

// The library writes to a path. For "-" that path is a file in a private
// temporary folder, which send() copies to standard output; the folder goes
// with this object, whatever happens in between.
class docx_output {
  public:
    // Throws std::runtime_error when standard output is a terminal, or when no
    // temporary folder can be made.
    explicit docx_output(const std::string &out);
    ~docx_output();
    docx_output(const docx_output &) = delete;
    docx_output &operator=(const docx_output &) = delete;

    const char *path() const { return path_.c_str(); }
    bool to_stdout() const { return !folder_.empty(); }
    // Copies what the library wrote to standard output, for "-": 0, or 1
    // after a message.
    int send() const;

  private:
    void remove_folder() const;

    std::filesystem::path folder_;  // the temporary folder; empty for a file
    std::string path_;
};

// Flushes standard output: 0, or 1 after "docx-tools: write error: REASON".
int flush_stdout();

}  // namespace docx_tools

#endif
