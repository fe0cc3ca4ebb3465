// SPDX-License-Identifier: MIT
// xml_check.h -- a well-formedness check of XML 1.0 for what the library
// writes, shared by the tests and the fuzz targets.
#ifndef TAVRIMEL_DOCX_XML_CHECK_H
#define TAVRIMEL_DOCX_XML_CHECK_H

#include <string_view>

namespace xml_check {

// XML 1.0 without a DTD: legal characters, one root element, matching end
// tags, quoted attributes separated by white space, only the predefined
// entities and character references, nothing but white space, comments and
// processing instructions outside the root. The characters that references
// stand for are not checked: the library copies references as written.
bool xml_well_formed(std::string_view x);

}  // namespace xml_check

#endif  // TAVRIMEL_DOCX_XML_CHECK_H
