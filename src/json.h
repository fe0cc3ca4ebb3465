// SPDX-License-Identifier: MIT
// json.h -- the JSON inputs of the exports (a list of paths, an object of
// values), read without building a document tree.
#ifndef TAVRIMEL_DOCX_JSON_H
#define TAVRIMEL_DOCX_JSON_H

#include <optional>
#include <string>
#include <vector>

// The members of a JSON text's top-level array or object: each its key (for an
// object) and its value when that is a string, none for a value of another
// kind. nlohmann-json's tree is not used: its destructor allocates, so it
// could not report running out of memory.
struct docx_json_members {
    enum class kind { invalid, array, object, other } top = kind::invalid;
    std::vector<std::pair<std::string, std::optional<std::string>>> members;
};

// `top` stays `invalid` when the text is no JSON.
docx_json_members docx_json_read_members(const char *json);

#endif  // TAVRIMEL_DOCX_JSON_H
