// SPDX-License-Identifier: MIT
// write.h -- new documents from Markdown or plain text.
#ifndef TAVRIMEL_DOCX_WRITE_H
#define TAVRIMEL_DOCX_WRITE_H

int docx_write_from_md(const char *text, const char *path);
int docx_write_from_plain(const char *text, const char *path);

#endif  // TAVRIMEL_DOCX_WRITE_H
