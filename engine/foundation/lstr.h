// Localized strings: the one lookup through which every user-visible engine text passes.
//
// The host hands the engine a strings file at creation; each entry maps an English text to
// its translation:
//
//     /* progress */
//     "Found Files" = "Gefundene Dateien";
//
// The table is the engine's (foundation/engine_state.h), built once at its creation (lstr_load,
// or lstr_none to run with the English texts) and only read afterwards, from any thread,
// without a lock. A text with no entry comes back unchanged.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Builds the string table from the contents of a strings file (UTF-8, optional byte-order
// mark). Entries that are malformed are logged and skipped; the load fails (-1, logged as
// "Can't load strings") only when the data holds no good entry at all. On failure the previous
// state is kept. 0 on success.
int lstr_load(const char *data, size_t size);
// Marks loading as done with no table: every lookup returns its own text.
void lstr_none();
// The translation of text, or text itself (the empty text for null). The returned pointer is
// either text or a value of the table, which lives as long as the engine's state
// (foundation/engine_state.h).
const char *lstr(const char *text);
// Like lstr for a printf-style template whose only conversions are "%u" (and "%%"): a
// translation whose conversions differ from those of the English text is not used, so a bad
// translation can never change what the formatter reads.
const char *lstr_format(const char *format);
// Translates each "/"-separated component of a path and joins them with "/" again. Empty
// components (a leading, trailing or doubled "/") are kept as they are.
std::string lstr_path(const std::string &path);
// The translated non-empty components of a path.
std::vector<std::string> lstr_split(const std::string &path);

// Marks a literal that reaches lstr later (a name in a table, a title handed on to be looked
// up), so that the check of the strings files finds it beside the direct lookups. It is the
// text itself.
constexpr const char *lstr_text(const char *text) { return text; }
