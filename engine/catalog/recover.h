// Recovery: copying found files out of a scan into a folder of the user's choice.
//
// Recovery walks a found file system's tree through its operation table (catalog/found_fs.h):
// folders become folders, files are copied from the medium through every extent they have.
// Names come from the card or from file contents and are never trusted: every component is
// sanitised before it touches the file system, files are created with O_EXCL|O_NOFOLLOW and a
// collision takes a numbered name ("-01", "-02" ...), so a recovery never overwrites a file
// and never writes outside its destination.
//
// Results of a file copy: 0; -34 when some sectors could not be read (they are zero bytes,
// the file is kept and counted); -18 when the file runs past the end of the medium or its
// extents cover less than its size (what they cover is written and kept); -3 on a write error
// and -5 on a user abort (the partial file is removed). Counts report only files kept and the
// bytes actually written. A file is written under a partial name and renamed when complete
// (see recover_create_partial); a recovery removes the partial files that an interrupted one
// left in each folder it writes into. A kept file (and a folder the recovery made for a card
// folder) takes its capture date as modification time (recover_file_date); a file not
// recovered whole leaves an outcome (recover_outcomes), and the recovery goes on with the next.
//
// Everything here runs on the engine's command thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/found_fs.h"

inline constexpr int64_t kRecoverCopyBuffer = 131072;
// From an image file, the bytes go from its file to the recovered one inside the kernel, in
// steps of this many (the abort and the progress are looked at between them).
inline constexpr int64_t kRecoverDirectStep = 8 << 20;
inline constexpr int kRecoverMaxObstacleRenames = 99;
inline constexpr size_t kRecoverNameMax = 255;  // bytes, as the file system counts

// A name that is safe as one path component: "/", "\", "?" (a character the card lost), NUL
// and control characters become "_", invalid UTF-8 is repaired ("_" per bad byte), "", "."
// and ".." become "_", "_." and "_..", and the result is cut to 255 bytes on a character
// boundary.
std::string recover_sanitize_name(std::string_view name);

// The numbered variant of a name: stem + "-%02d" + "." + extension (no dot without an
// extension), the stem shortened on a character boundary so that the whole fits 255 bytes.
std::string recover_numbered_name(const std::string &name, int n);

// Files being recovered are written under a partial name in their folder,
// kRecoverPartialPrefix and eight letters or digits, held with an exclusive flock while
// written, and renamed to their own name only when complete.
inline constexpr const char *kRecoverPartialPrefix = ".lv-partial.";
// Creates a new partial file in folder (O_EXCL|O_NOFOLLOW). 0 or -1 (traced, failure noted).
int recover_create_partial(const std::string &folder, int *fd, std::string *path);
// Renames a complete partial file to folder/name, or to the first free numbered variant:
// nothing already there is ever replaced. The last number taken for a name in a folder is
// remembered (until recover_session_begin), so that many files of one name (a burst of photos
// of one second) take their numbers in constant time; the numbers run on past 99 for as long
// as the file system accepts names. 0, or -1 on a failure other than an existing name (traced
// "recover_file: Can't rename to \"%s\": %s" with the reason, error 368).
int recover_place_file(const std::string &partial, const std::string &folder, const std::string &name,
                       std::string *path);
// Removes the partial files in folder that no running recovery holds (what a recovery that
// was killed left); links and anything not a regular file stay. The number removed.
int recover_remove_partials(const std::string &folder);

// Starts a recovery: forgets the numbers remembered by recover_place_file, the failure text
// and the outcomes, and looks at the destination's file system (see recover_portable_name).
void recover_session_begin(const std::string &destination = std::string());

// What became of a file that was not recovered whole: kept cut short (-18, the card or its
// extents end before the file does), kept with unreadable sectors as zeros (-34), or not kept
// (any other status: nothing of it could be read, a write error, an abort ...). Files recovered
// whole have no outcome. The outcomes of the running (or last) recovery, in the order met; at
// most kRecoverMaxOutcomes are kept, the rest only counted.
struct RecoverOutcome {
  uint64_t key = 0;        // the node
  std::string path;        // where the file belongs in the destination (folder + card name)
  std::string file;        // the file made; empty when none was kept
  int status = 0;
  int64_t size = 0;        // the size the card's record gives
  int64_t written = 0;     // bytes in the file made
  int64_t unreadable = 0;  // of them zeros in place of sectors the card could not give
};
inline constexpr size_t kRecoverMaxOutcomes = 10000;
struct RecoverTally {
  int64_t cutShort = 0;          // kept, -18
  int64_t partlyUnreadable = 0;  // kept, -34
  int64_t failed = 0;            // not kept
};
std::vector<RecoverOutcome> recover_outcomes();
RecoverTally recover_tally();

// A name as a FAT or exFAT file system takes it (the destination of the running recovery is
// one, or a Windows file system): " * : < > ? | become "_", and trailing dots and blanks too.
// Other destinations take recover_sanitize_name's names unchanged.
std::string recover_portable_name(std::string_view name);
// Whether the running recovery writes onto such a file system.
bool recover_destination_is_fat();
// The first failure of the recovery in words, with the file and the reason ("can't create
// /x/y.jpg: Permission denied"); "" when none was noted.
std::string recover_failure_text();
void recover_note_failure(const std::string &text);

// Makes folder/name a folder (an existing folder is used; a link is never followed). When a
// file or link of the user's has that name, it stays as it is and the folder takes the first
// free "%s-%02d%s" (01..99) instead, an existing folder of that name included; *path is the
// folder used. *created tells whether a folder was made. 0 or -1 (errors 250, 626).
int recover_make_folder(const std::string &parent, const std::string &name, std::string *path,
                        bool *created);

// Creates a folder and its missing parents; a component that exists and is not a folder fails.
int recover_make_path(const std::string &path);

// Copies size bytes from the medium through the extents into fd. *written: bytes written;
// *unreadable (optional): those of them that could not be read and were written as zeros.
// name is for messages.
int recover_copy_extents(Medium *medium, const std::vector<FoundFsExtent> &extents, int64_t size,
                         int fd, const char *name, int64_t *written, int64_t *unreadable = nullptr);

// Recovers one file node into folder; path: the file made (empty when none is kept).
// The counts get the file and its bytes when it is kept.
int recover_file(FoundFsContext *ctx, int64_t id, const std::string &folder, std::string *path,
                 FoundFsCounts *counts);

// Recovers the selected nodes of a file system (ctx->medium open) into target, unselecting
// what was recovered whole. Counts in ctx->recovered. The first failure, -5 on abort.
int recover_marked_fs(FoundFsContext *ctx, const std::string &target);

// Recovers one node (a file, or a folder with everything in it, whatever its selection) into
// target; *path is the file or folder made. ctx->medium must be open.
int recover_node_fs(FoundFsContext *ctx, int64_t id, const std::string &target, std::string *path,
                    FoundFsCounts *counts);

// The scan-level operations: open the medium, recover, close it.
// Every ready file system of the scan with something selected, each into
// destination/<display name> ("Found Files (LABEL)/<card folders>", "Reconstructed Files/
// <kind>/..."). Counts summed over them; *selected (optional) the files that were marked.
int recover_marked(ScanContext *scx, const std::string &destination, FoundFsCounts *counts,
                   int64_t *selected = nullptr);
// The node of a key into destination. With inTree the node goes where recover_marked puts it:
// below destination/<display name>/<its folders on the card>/ (the folders made as needed);
// without, straight into destination (previews).
int recover_node(uint64_t key, const std::string &destination, std::string *path,
                 FoundFsCounts *counts, bool inTree = false);
// The same for a node of a known file system (the scan's medium is opened around it).
int recover_node_of(FoundFsContext *ctx, int64_t id, const std::string &destination,
                    std::string *path, FoundFsCounts *counts, bool inTree = false);

// The date a recovered file takes as its modification time, seconds since 1970; 0 when none
// is known: the capture date read from its contents (the Exif date of a photo, the creation
// time of a movie), else the date its file system gives it.
int64_t recover_file_date(const VK::NodeInfo &info);

// Reads up to length bytes of a file node from offset (through its extents, the scan's medium
// opened around the read); fewer at the file's end. Unreadable sectors read as zeros.
// 0, -34 when some could not be read, or a negative status.
inline constexpr int64_t kRecoverMaxNodeRead = 64 << 20;
int recover_read_node(FoundFsContext *ctx, int64_t id, int64_t offset, int64_t length,
                      std::vector<uint8_t> *out);
