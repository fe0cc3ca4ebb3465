// SPDX-License-Identifier: MIT
// harness.h -- what one fuzz input does to the library, shared by the
// libFuzzer targets and by the test that replays the inputs kept as
// regressions.
//
// Each run_* function takes arbitrary bytes, drives one group of exports and
// returns "" when all went as promised, else what went wrong.
#ifndef TAVRIMEL_DOCX_FUZZ_HARNESS_H
#define TAVRIMEL_DOCX_FUZZ_HARNESS_H

#include <string>
#include <string_view>

namespace fuzzkit {

std::string run_open_content(std::string_view in);
std::string run_replace(std::string_view in);
std::string run_write(std::string_view in);
std::string run_merge(std::string_view in);

// "" when the one pass over plainly nested paragraphs renders the open
// document `handle` as the general walk does, else what differs.
std::string one_pass_problem(int handle);

}  // namespace fuzzkit

#endif  // TAVRIMEL_DOCX_FUZZ_HARNESS_H
