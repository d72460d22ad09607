// Catalog construction: how the parsed spans of a deep scan become the folders and files of
// its catalog (catalog/catdb.h).
//
// The engine keeps one folder tree for all scans: the root, the eight category folders below
// it ("Archives", "Images", "Audio", "Movies", "Text", "Documents", "Mail", "Misc"; written
// with their localized names but found by these internal names) and one folder per module
// file type below those, found or made from the type's catalog path ("Images/JPEG"). A
// folder exists in memory only until its first file is written; then its row is written,
// parent first, so folder and file ids interleave in creation order. The root has id 1 and
// every folder instance and file written takes the next id.
//
// A folder holds at most max_dir_entries entries (0 = no limit). When it is full the next
// file goes into a new instance of the folder, a sibling row named with the instance number
// ("JPEG", "JPEG1", "JPEG2" ...); an instance is itself an entry of its parent, so parents
// split the same way. The root never splits. Sequence numbers of a folder (the "00001" in
// default names) run on across its instances.
//
// Names read from file contents (tags, titles) go into the scan's names file "cbrnames":
// NUL-terminated strings after the three bytes "xx\0", so offset 0 never names a string.
// A module appends while it parses and keeps the offset in its parsed span; it reads the
// name back when the file is named. The file is untrusted when read: reads never go past
// its end.
//
// Everything here runs on the engine's command thread, during the post-processing of one
// scan at a time, with its state in the engine's state. catb_reset_tree starts the counters
// of a new catalog.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "catalog/catdb.h"
#include "modules/fm.h"

struct CarveContext;
struct CarveCatalogOps;

inline constexpr int64_t CATB_ROOT_ID = 1;
inline constexpr int64_t CATB_DEFAULT_MAX_DIR_ENTRIES = 10000;
inline constexpr int CATB_SEQUENCE_DIGITS = 5;
// The bytes a names file starts with.
inline constexpr char CATB_NAMES_HEAD[3] = {'x', 'x', '\0'};
// Reads of the names file stop after this many bytes without a terminator.
inline constexpr size_t CATB_NAME_MAX = 4096;

// One folder of the engine's tree. Lives as long as the catalog build's state (the engine's);
// only its counters change.
struct CatFolder {
  CatFolder *parent = nullptr;        // null for the root
  CatFolder *first_child = nullptr;   // newest first
  CatFolder *next_sibling = nullptr;
  std::string key;                    // internal name, matched by catalog paths; the row's
                                      // name (categories: localized, see catb_instance_name)
  int32_t overflow_index = 0;         // 0 for the first instance
  uint32_t next_sequence = 1;
  int64_t entries = 0;                // rows written into the current instance
  bool created = false;               // the current instance has its row
  int64_t id = 0;                     // the current instance's id (when created)
  int64_t pid = 0;
};

// The two writes of the catalog naming context. The create-nodes pass points them at the
// scan's catalog database; tests may point them elsewhere. Each returns 0 or a negative
// status (the node is then missing from the catalog; its id stays used).
struct CatNodeWriter {
  int (*write_folder)(void *arg, const char *name, int64_t id, int64_t pid) = nullptr;
  int (*write_file)(void *arg, const CatDbNode &node) = nullptr;
  void *arg = nullptr;
};

// ---- The folder tree.

// Starts the counters of a new catalog: every folder back to its first instance, empty and
// not created, sequence 1; the next id is 2. max_dir_entries: 0 or less = no limit.
void catb_reset_tree(int64_t max_dir_entries);
// The highest id given out so far (1 after a reset: the root).
int64_t catb_biggest_id();
CatFolder *catb_root();
// Finds or makes the folder of a catalog path ("Images/JPEG"), each component below the
// previous one by exact name; the first component below the root (a category, or a new
// top-level folder). Null for an empty path or an empty component.
CatFolder *catb_folder_for_path(const char *path);
// The catalog folder of a file type, found or made from its catalog path once per tree (the
// catalog build keeps it; the type itself stays a constant description).
CatFolder *catb_type_folder(const FileTypeEntry *type);
// The folder's next sequence number as text ("00001"; more digits past 99999). Does not
// advance it.
std::string catb_sequence_text(const CatFolder *folder);
// The name of the folder's current instance: its name, followed by the instance number when
// that is not 0 ("JPEG2").
std::string catb_instance_name(const CatFolder *folder);

// Where the folder and file rows go (null: nowhere, as when no catalog is being built).
void catb_set_writer(const CatNodeWriter *writer);
// The scan whose catalog is being built (its names file is read through catb_names_*).
void catb_set_cbr(CarveContext *ctx);
CarveContext *catb_cbr();

// ---- Files.

// The flags column of a file node from span flags: CATDB_FLAG_COMPLETE when the end marker
// was found, CATDB_FLAG_BAD when the parse failed without one, else 0 (NULL).
int32_t catb_file_flags(uint8_t span_flags);
// Adds a file to a folder: makes room (a new instance when the current one is full), writes
// the folder rows still missing, advances the sequence number and writes the file node
// (size end - start; the name is stored as valid UTF-8). 0; -1 when the folder row or the
// file row could not be written, or the span lies beyond what the catalog can hold.
int catb_add_file(CatFolder *folder, const char *name, const Span &span, int64_t date);
// catb_add_file dated now.
int catb_add_file_now(CatFolder *folder, const char *name, const Span &span);
// The default naming of a parsed span: into its type's folder (a span of a subtype the
// module does not have goes to "Misc"), named by fm_default_file_name with the folder's
// sequence number, dated now. 0 or -1.
int catb_default_name_file(FileModule *m, const Span &span);
// A descriptor module's file in its type's folder, named by the module; else the default naming.
int catb_name_file(FileModule *m, const Span &span);

// ---- The names file.

// Appends a string (with its terminator) to the scan's names file, which must be open for
// writing (during the parse, or in catalog mode CARVE_CATALOG_APPENDING). The string's
// offset, or -1 (null or empty string, no file, failed write).
int64_t catb_names_append(CarveContext *ctx, const char *text);
// Reads the string at offset into buf (capacity cap, at least 1), cut to the buffer on a
// character boundary and always terminated. The string's length in buf, or -1 with buf
// empty when there is no name there: offset 0 or below the head, at or past the end of the
// file, or a string that the file ends before terminating.
int catb_names_read(CarveContext *ctx, int64_t offset, char *buf, size_t cap);
std::string catb_names_read(CarveContext *ctx, int64_t offset);

// ---- The scan's catalog.

// The catalog database of a carving file system (made on first use, freed with the
// context). Null when the context has no folder.
CatDb *carve_catalog(CarveContext *ctx);
// Opens the catalog and the names file in a catalog mode (carve.h CARVE_CATALOG_*): building
// (database for writing, names for reading), appending (database for writing, names for
// appending), reading (database for reading), closed. The mode already open does nothing;
// another closes first. A names file that cannot be opened closes everything and fails
// with -1 (appending also records error 576); an unknown mode records 575 and fails with -1.
// Otherwise the database's status.
int carve_set_catalog_mode(CarveContext *ctx, int mode);

// Post-processing step 2: the file nodes of every parsed span that has the start flag,
// written into a new catalog (an old "cat.db" of the file system is replaced) in one
// transaction. 0; the catalog's open status; -1 with error 171 when "spans" cannot be read;
// -5 with error 173 on a user abort.
int carve_create_nodes(CarveContext *ctx);
// Post-processing steps 3 and 4: the index on the parent column, then the children counts
// of the folders. 0 or the database's status.
int carve_index_catalog(CarveContext *ctx);
int carve_fill_children_counts(CarveContext *ctx);

// The catalog's operations for the carving state of deep scans (scan/carve.h, handed to each
// context it makes): the post-processing steps above, the names file and the freeing of the
// catalog.
const CarveCatalogOps *catb_catalog_ops();

