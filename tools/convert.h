// SPDX-License-Identifier: MIT
// convert.h -- the docx-tools convert command.
#ifndef TAVRIMEL_DOCX_TOOLS_CONVERT_H
#define TAVRIMEL_DOCX_TOOLS_CONVERT_H

#include "command_line.h"

namespace docx_tools {

// docx-tools convert INPUT..., its options parsed by the table of commands.
int convert(const args &a);

}  // namespace docx_tools

#endif
