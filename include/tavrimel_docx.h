/* SPDX-License-Identifier: MIT */
/* tavrimel_docx.h -- flat C interface of the tavrimel-docx-tools library.
 *
 * Threading: the library keeps one process-wide last-error message and one
 * process-wide result buffer. docx_open and docx_close may be called from any
 * thread at any time (the handle table is locked). Everything else reads the
 * handle table without a lock: never close a handle while another call on it
 * runs, serialise the text-returning calls (docx_content, docx_tables,
 * docx_info) and copy each returned text before the next such call. The
 * message read from docx_last_error belongs to the last call of any thread.
 * The library starts no threads: every call runs on its caller's thread.
 *
 * Text is UTF-8 throughout. Paths are byte strings passed to fopen unchanged.
 */
#ifndef TAVRIMEL_DOCX_H
#define TAVRIMEL_DOCX_H

#if defined(_WIN32)
#if defined(TAVRIMEL_DOCX_BUILD)
#define TAVRIMEL_DOCX_API __declspec(dllexport)
#else
#define TAVRIMEL_DOCX_API __declspec(dllimport)
#endif
#else
#define TAVRIMEL_DOCX_API __attribute__((visibility("default")))
#endif

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Opens the DOCX file at `path` (at most 200 MiB) and reads it whole into
 * memory. Returns a handle from 0 to 63, or -1 with a message (the file cannot
 * be read, is no DOCX package, is encrypted or a legacy .doc file, or 64
 * documents are already open). The handle owns the memory copy until
 * docx_close; the file itself is not kept open. */
TAVRIMEL_DOCX_API int docx_open(const char *path);

/* Opens a DOCX file held in memory: the `size` bytes at `data`, which the
 * caller keeps (the handle takes a copy). The rules and messages are those of
 * docx_open, with "<memory>" where a message names the path; NULL `data` fails
 * with "NULL argument to docx_open_memory". */
TAVRIMEL_DOCX_API int docx_open_memory(const void *data, size_t size);

/* Closes `handle` and frees its memory. An invalid or already closed handle is
 * ignored. Leaves the last-error message alone. */
TAVRIMEL_DOCX_API void docx_close(int handle);

/* The message of the last failed call, or "" when the last call succeeded.
 * Never NULL. The text is owned by the library and is overwritten by the next
 * call of any export except docx_close and docx_last_error. */
TAVRIMEL_DOCX_API const char *docx_last_error(void);

/* The formats of docx_content. MARKDOWN and PLAIN are the simple renderings
 * of the body's paragraphs and tables. GFM is GitHub-flavoured Markdown as
 * Markdown readers read it back: headings from outline levels and style
 * names, lists from numbering, emphasis, links, pictures as
 * ![alt](media/name), footnotes and endnotes as [^n] with their text after
 * the body, pipe tables or HTML tables where cells are merged. TEXT is the
 * same content as plain text: list labels as Word shows them, note marks as
 * [n] with the notes at the end, tables as tab-separated rows. */
#define DOCX_FORMAT_MARKDOWN 0
#define DOCX_FORMAT_PLAIN 1
#define DOCX_FORMAT_GFM 2
#define DOCX_FORMAT_TEXT 3

/* The document body in `format`, one of DOCX_FORMAT_*. Returns NULL on
 * failure. The text lives in the library's result buffer and stays valid
 * until the next docx_content, docx_tables or docx_info call. */
TAVRIMEL_DOCX_API const char *docx_content(int handle, int format);

/* Writes the pictures that docx_content's GFM rendering shows to files below
 * `dir`/media/ (created when missing), each under the name the rendering
 * uses: the part's base name, with every character other than letters,
 * digits, '.', '-' and '_' replaced by '_'. Nothing is written outside
 * `dir`/media/: a link in place of that folder or of a file is refused.
 * Returns the number of files written, or -1 with a message. */
TAVRIMEL_DOCX_API int docx_extract_media(int handle, const char *dir);

/* The body's tables as compact JSON: an array of tables, each an array of rows,
 * each an array of cell strings. Returns NULL on failure. Lifetime as for
 * docx_content. */
TAVRIMEL_DOCX_API const char *docx_tables(int handle);

/* A one-line JSON summary: {"paragraphs","tables","images","styles","title",
 * "author","created","encrypted"}. "images" counts each picture once: every
 * w:drawing, and every w:pict that holds an image (v:imagedata), wherever it
 * stands in the body; the mc:Fallback copy of a picture is not counted again.
 * Returns NULL on failure. Lifetime as for docx_content. */
TAVRIMEL_DOCX_API const char *docx_info(int handle);

/* Text formats of docx_content and docx_write. */
#define DOCX_FORMAT_MARKDOWN 0
#define DOCX_FORMAT_PLAIN 1
#define DOCX_FORMAT_GFM 2
#define DOCX_FORMAT_TEXT 3

/* Writes a new DOCX file at `out_path` from text in `format`:
 *   0 (DOCX_FORMAT_MARKDOWN) line-based Markdown: # headings, "---" page
 *     breaks, pipe tables, *italic*, **bold**;
 *   1 (DOCX_FORMAT_PLAIN) one paragraph per line;
 *   2 (DOCX_FORMAT_GFM) CommonMark with GitHub's tables, strike-through,
 *     autolinks and footnotes: headings, quotes, code blocks and inline code
 *     in styles of those names, bulleted and numbered lists (each list its
 *     own numbering, counting from its start), links, tables with their
 *     column alignment, footnotes; thematic breaks become page breaks and raw
 *     HTML is kept as text. Pictures become links showing their alternative
 *     text (see docx_write_opt to embed them).
 * Returns 1 on success, 0 on failure. A regular file is replaced only once
 * it is complete (a symbolic link's target likewise, the link kept); a
 * failure leaves it untouched. A device or pipe is written straight into. */
TAVRIMEL_DOCX_API int docx_write(const char *text, int format, const char *out_path);

/* As docx_write; for format 2, a picture whose target is a relative path is
 * embedded when that path, resolved through symbolic links, names a PNG,
 * JPEG or GIF file of at most 50 MiB inside the folder `resource_dir`, shown
 * at 96 dots per inch and at most 6 inches wide. Absolute paths, URLs and
 * paths leading out of the folder are never read: such pictures become links.
 * A NULL `resource_dir` embeds nothing. */
TAVRIMEL_DOCX_API int docx_write_opt(const char *text, int format, const char *out_path,
                                     const char *resource_dir);

/* Joins the bodies of the DOCX files named by `paths_json`, a JSON array of
 * path strings, into a new DOCX file at `out_path`. Returns 1 or 0. The
 * pictures, hyperlinks, notes, comments, lists and other parts a body refers
 * to come along, and every input's styles (where inputs define one style ID,
 * the first definition holds); the first input's final section (page setup,
 * headers, footers) ends the result, laid out by its settings. The output
 * may name one of the inputs: all are read before it is written. */
TAVRIMEL_DOCX_API int docx_merge(const char *paths_json, const char *out_path);

/* Replaces every occurrence of `find` by `replace` in the document's main
 * text, also where the occurrence is split over runs, and writes the result to
 * `out_path` (the open document is not changed). Case-sensitive, any
 * position. Returns the number of replacements, or -1 on failure. */
TAVRIMEL_DOCX_API int docx_text_replace(int handle, const char *find, const char *replace,
                                        const char *out_path);

/* As docx_text_replace; `match_case` 0 folds ASCII letters, `whole_word`
 * nonzero requires a character that parts words (ASCII other than letters and
 * digits; Unicode punctuation, symbols and separators) or the text's edge on
 * both sides of a match. */
TAVRIMEL_DOCX_API int docx_text_replace_opt(int handle, const char *find, const char *replace,
                                            const char *out_path, int match_case, int whole_word);

/* Flags of docx_text_replace_ex and docx_fill. */
#define DOCX_MATCH_CASE 1u /* without it, ASCII letters are folded (patterns: Unicode) */
#define DOCX_WHOLE_WORD 2u /* as whole_word of docx_text_replace_opt */
#define DOCX_ALL_PARTS 4u  /* also the headers, footers, notes and comments */
#define DOCX_REGEX 8u      /* `find` is an RE2 pattern (docx_text_replace_ex only) */

/* As docx_text_replace_opt, with flags. DOCX_ALL_PARTS edits, besides the
 * main part, every header, footer, footnotes, endnotes and comments part that
 * the main part's relationships name, and counts their replacements too.
 * DOCX_REGEX takes `find` as an RE2 pattern matched against the same text (a
 * match never crosses what ends a segment); `$1`..`$9` in `replace` stand for
 * its groups, `$$` for a `$`, and a `$` before anything else stays as it is.
 * A line feed (or CR LF) in `replace` becomes a line break, a tab a tab, both
 * in the run where the match starts. Unknown flag bits are an error. */
TAVRIMEL_DOCX_API int docx_text_replace_ex(int handle, const char *find, const char *replace,
                                           const char *out_path, unsigned flags);

/* Replaces every placeholder of `values_json`, a JSON object mapping each
 * placeholder's text to its value ({"{{name}}": "Ada"}), in one pass over each
 * part; where two placeholders start at the same place, the longer wins.
 * Flags as for docx_text_replace_ex, except DOCX_REGEX. Returns the number of
 * replacements, or -1 (invalid JSON, a value that is no string, an empty key:
 * nothing is written). */
TAVRIMEL_DOCX_API int docx_fill(int handle, const char *values_json, const char *out_path,
                                unsigned flags);

#ifdef __cplusplus
}
#endif

#endif /* TAVRIMEL_DOCX_H */
