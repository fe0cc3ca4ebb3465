// convert.h -- the docx-tools convert command, and what it shares with the other commands.
#ifndef TAVRIMEL_DOCX_TOOLS_CONVERT_H
#define TAVRIMEL_DOCX_TOOLS_CONVERT_H

#include <string>

namespace docx_tools {

// A command line that cannot be understood: the usage is printed, exit 2.
struct usage_error {
    std::string what;
};

// docx-tools convert INPUT... (the arguments after the command's name).
int convert(int argc, char **argv);

}  // namespace docx_tools

#endif
