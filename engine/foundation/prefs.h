// The preferences store: the user's changed settings, kept in "settings.ini" in the per-user
// application-data folder and addressed by section and key.
//
// The file-module framework stores each property under section = its node's internal path and
// key = the property key; other engine parts use sections of their own. Values are text:
// 64-bit integers in decimal, floats with four decimals (always with ".", whatever the locale),
// binary values in Base64, strings as they are.
//
// File format (UTF-8): lines split at line feeds and trimmed (so CR LF works); empty lines and
// lines starting with ";" are skipped; "[name]" starts a section; any other line is
// "key = value" split at the first "=", both trimmed. A line without "=" makes the whole file
// invalid: "prefs_load: Invalid line at N" is reported and the store starts empty; the file
// is left alone until a setting changes, and is then kept as "settings.ini.invalid" beside the
// new one. Written back sorted case-insensitively.
//
// Saving writes "settings.ini.tmp" beside the file, syncs it and renames it over the file, so
// a failed save (full disk, crash) leaves the previous file whole; the store stays dirty and
// is saved at the next chance. A change made while no hold is open is saved at once; holds
// (module registration, scans) gather changes into one write when the last hold is released.
//
// Texts that the format cannot carry are refused (-1): a section, key or value with a CR or
// LF, a key with "=", starting with "[" or ";", empty, or with blanks at either end. Values
// lose their blanks at either end when stored, as they would on the way through the file.
//
// The store is the engine's (foundation/engine_state.h: a fresh engine state starts with none
// loaded), guarded by one mutex; every function may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// Creates the store with path = directory + "/settings.ini" (empty). 0, -1 for an empty
// directory.
int prefs_init(const char *directory);
// Parses the file into the store. 0; a missing file gives an empty store (0); an invalid
// file gives an empty store and -1 with the line reported.
int prefs_load();
// Writes the store when no hold is open. 0 (also when held or not dirty), -1 when the write
// failed ("Couldn't save prefs to %s" on the standard output; the store stays dirty).
int prefs_save();
// Saves even when nothing changed (after a reset the file must show it).
int prefs_save_now();
void prefs_hold();
// The release that brings the count to 0 saves when there are changes.
void prefs_release();
bool prefs_is_dirty();
int prefs_hold_count();

// -1 and an empty buffer when absent; else 0 and the value cut to the buffer (never inside a
// UTF-8 character).
int prefs_get_string(const char *section, const char *key, char *buffer, size_t size);
// True and the value when present.
bool prefs_copy_string(const char *section, const char *key, std::string *out);
int prefs_set_string(const char *section, const char *key, const char *value);
// Removes the key, and the section when it becomes empty. 0, -1 when absent.
int prefs_remove(const char *section, const char *key);
// 0, or -1 when absent or not a number (out untouched).
int prefs_get_int64(const char *section, const char *key, int64_t *out);
int prefs_set_int64(const char *section, const char *key, int64_t value);
int prefs_get_float(const char *section, const char *key, double *out);
int prefs_set_float(const char *section, const char *key, double value);
// -1 when absent, not Base64, empty, or longer than size; else the decoded length.
int prefs_get_blob(const char *section, const char *key, void *buffer, size_t size);
int prefs_set_blob(const char *section, const char *key, const void *data, size_t length);
// Removes every section.
void prefs_clear();
// The section names, in file order (sorted case-insensitively).
std::vector<std::string> prefs_sections();

// The file text the store would write now, and the parser on its own (for tests and tools).
std::string prefs_text();
struct PrefsEntry {
  std::string section;
  std::string key;
  std::string value;
};
// 0 and the entries, or the 1-based number of the first invalid line.
long prefs_parse(const std::string &text, std::vector<PrefsEntry> *out);

// Held by a host property change and by a scan while it applies the module properties at the
// start of a pass, so that the two never interleave.
std::mutex &prefs_properties_mutex();
