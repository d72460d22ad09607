// The engine's status codes and the codes of its error accumulator: one table each, with the
// text of every code.
//
// A status is 0 for success or a negative VKStatus; every layer returns these, and the host
// receives them unchanged. Module parsers add one positive verdict of their own (fm.h).
//
// The error accumulator (belog.h) records the codes of the failures met during an operation
// and the engine log shows them in its end line. Each code names one place of failure.
//
// The numbers are stored: statuses reach saved scans, catalogs (-18, -34 on a file), the
// command-line tool's JSON and the host; error codes reach the logs users send in. A number
// never changes and never takes a second meaning. To add a code, add one line to its table
// with a number not used before; the compiler refuses a number given twice (the text
// functions below switch over the table).
#pragma once

// X(name, number, text): the statuses.
#define LV_STATUS_TABLE(X)                                                                        \
  X(kVKStatusOK, 0, "success")                                                                    \
  X(kVKStatusFailed, -1, "the operation failed") /* bad argument, missing object, failed step */ \
  X(kVKStatusNotFound, -2, "no record with that key") /* catalog lookups */                      \
  X(kVKStatusWriteFailed, -3, "a file could not be written")                                     \
  X(kVKStatusCantOpen, -4, "the medium or the workspace could not be opened")                    \
  X(kVKStatusAborted, -5, "stopped by the user")                                                  \
  X(kVKStatusNoMedia, -7, "the medium is not available")                                         \
  X(kVKStatusQuickScanDisabled, -9, "quick scans are disabled")                                  \
  X(kVKStatusNoMemory, -10, "out of memory") /* a buffer could not be allocated */               \
  X(kVKStatusNoSlotsForFile, -11, "no room for another file")                                    \
  X(kVKStatusNoScan, -12, "no such scan")                                                        \
  /* Also what a file object, an archive or a medium answers to an operation it does not hold \
     (no reader, no descriptor, a block not open). */                                            \
  X(kVKStatusNoFileSystem, -15, "no found file system for that item")                            \
  X(kVKStatusArchiveUnreadable, -16, "the scan's archive is unreadable")                         \
  X(kVKStatusPatternNotFound, -17, "the pattern was not found") /* a byte search ended */        \
  X(kVKStatusBeyondEnd, -18, "a file lies beyond the end of the medium")                         \
  X(kVKStatusAlreadyOpen, -19, "the file is still open") /* a file to be reopened */             \
  X(kVKStatusSuspended, -21, "suspended")                                                        \
  X(kVKStatusArchiveTooOld, -24, "the scan was saved by an older version and cannot be read")    \
  X(kVKStatusArchiveTooNew, -25, "the scan was saved by a newer version and cannot be read")     \
  X(kVKStatusAbortedMediaRemoved, -30, "stopped: the medium was removed")                        \
  X(kVKStatusSuspendedMediaRemoved, -31, "suspended: the medium was removed")                    \
  X(kVKStatusPartlyUnreadable, -34, "parts of the medium could not be read")                     \
  X(kVKStatusNoFreeName, -37, "no free file name")                                               \
  X(kVKStatusNoFileSystemFound, -38, "no file system found on the medium")                       \
  X(kVKStatusNoFreeSlot, -39, "no free scan slot in the workspace")                              \
  X(kVKStatusCatalogError, -40, "catalog database error")                                        \
  X(kVKStatusCantTakeOffline, -41, "the card is in use and could not be unmounted")              \
  X(kVKStatusSuspendBusy, -42, "another scan is being suspended or resumed")                \
  X(kVKStatusEmptyFile, -43, "the card file is empty")

// X(name, number, text): the error accumulator's codes. add_error_errno adds errno * 1000.
#define LV_ERROR_TABLE(X)                                                                         \
  X(kErrUnavailable, 1, "an operation refused: not available, or refused input")                 \
  X(kErrOpenFile, 3, "a file could not be opened")                                               \
  X(kErrTreeInfo, 12, "the tree information of a scan could not be made")                        \
  X(kErrWriteFile, 13, "a write to a file failed")                                               \
  X(kErrRecoverNoContext, 15, "recovery without a scan to recover from")                         \
  X(kErrWorkspaceStat, 24, "workspace: the folder could not be looked at")                       \
  X(kErrWorkspaceMkdir, 25, "workspace: the folder could not be created")                        \
  X(kErrWorkspaceNotDir, 26, "workspace: the path is not a folder")                              \
  X(kErrWorkspaceCreateFile, 27, "workspace: no file can be created in the folder")              \
  X(kErrWorkspaceWriteFile, 28, "workspace: a file in the folder could not be written")          \
  X(kErrWorkspaceDeleteFile, 29, "workspace: a file in the folder could not be deleted")         \
  X(kErrSortOpenSource, 75, "key sort: the source could not be opened or sized")                 \
  X(kErrSortOpenRunA, 76, "key sort: the first run file could not be made")                      \
  X(kErrSortOpenRunB, 77, "key sort: the second run file could not be made")                     \
  X(kErrSortRead, 78, "key sort: the source could not be read")                                  \
  X(kErrSortWrite, 79, "key sort: a run could not be written, or the result moved")              \
  X(kErrSortAbortRuns, 80, "key sort: the user aborted while runs were made")                    \
  X(kErrSortMergeInputA, 81, "key sort: the first merge input could not be read")                \
  X(kErrSortMergeInputB, 82, "key sort: the second merge input could not be read")               \
  X(kErrSortMergeOutputA, 83, "key sort: the first merge output could not be written")           \
  X(kErrSortMergeOutputB, 84, "key sort: the second merge output could not be written")          \
  X(kErrSortAbortMerge, 85, "key sort: the user aborted while merging")                          \
  X(kErrCatalogAborted, 171, "building the catalog stopped (abort or unreadable spans)")         \
  X(kErrCatalogAbortRequested, 173, "the user aborted while catalog nodes were made")            \
  X(kErrRecoverRead, 197, "recovery: the medium could not be read")                              \
  X(kErrRecoverWrite, 198, "recovery: a recovered file could not be written")                    \
  X(kErrMemBufAlloc, 224, "a memory buffer could not grow")                                      \
  X(kErrObjectAlloc, 225, "a record could not be allocated")                                     \
  X(kErrMemBufInit, 226, "a memory buffer could not get its first bytes")                        \
  X(kErrSelectionRead, 247, "a node's selection could not be read")                              \
  X(kErrRecoverFolderInfo, 248, "recovery: a folder's information could not be read")            \
  X(kErrRecoverMkdir, 250, "recovery: a folder could not be created")                            \
  X(kErrRecoverFileInfo, 252, "recovery: a file's information could not be read")               \
  X(kErrRecoverCopy, 253, "recovery: a file could not be copied")                                \
  X(kErrNoMedium, 283, "no medium with that id")                                                 \
  X(kErrScanWrite, 307, "the scan could not write its files")                                    \
  X(kErrRecoverOpen, 368, "recovery: a file could not be opened")                                \
  X(kErrSpanWriteStopped, 423, "parsing stopped at a failed span write")                         \
  X(kErrKeySort, 424, "the key sort failed")                                                     \
  X(kErrRecoverBadAddress, 465, "recovery: a file starts outside the medium")          \
  X(kErrRecoverBeyondMedia, 466, "recovery: a file runs past the medium's end")           \
  X(kErrModuleSourceIndex, 478, "a module source index outside 0..511")                          \
  X(kErrReadErrno, 480, "a read failed")                                                         \
  X(kErrFileIo, 481, "a block-cache read or write failed")                                       \
  X(kErrStreamRead, 482, "a stream read failed")                                                 \
  X(kErrApplyDepth, 512, "selection: downward walk too deep")                                    \
  X(kErrSelectDepth, 513, "selection: downward count too deep")                                  \
  X(kErrNodeWrite, 519, "a found file system's node could not be written to the catalog")     \
  X(kErrFolderTooDeep, 520, "folders below the depth limit were not walked")                   \
  X(kErrImageChecksum, 522, "a disk image's data fail its checksum")                             \
  X(kErrWriteRange, 534, "a range of the write cache could not be written")                      \
  X(kErrTooLarge, 538, "a size beyond what a buffer may hold")                                   \
  X(kErrGzRead, 541, "a compressed read failed")                                                 \
  X(kErrGzReadData, 542, "a compressed read met bad data")                                       \
  X(kErrGzWrite, 543, "a compressed write failed")                                               \
  X(kErrGzWriteData, 544, "a compressed write failed otherwise")                                 \
  X(kErrScanNotInWorkspace, 545, "a scan folder outside the workspace")                          \
  X(kErrStringsOpen, 547, "the strings file could not be read")                                  \
  X(kErrStringsToken, 548, "a malformed entry of the strings file")                              \
  X(kErrStringsParse, 549, "the strings file could not be parsed")                               \
  X(kErrMediaOpenNone, 554, "open without a medium")                                             \
  X(kErrMediaCloseNone, 555, "close without a medium")                                           \
  X(kErrMediaCloseUnopened, 556, "close of a medium that is not open")                           \
  X(kErrScanBadDirectory, 560, "a workspace path not absolute, or ending in a slash")                              \
  X(kErrWorkspaceObject, 563, "the workspace could not be set up")                               \
  X(kErrScanNoFsIndex, 571, "no free index for a found file system")                             \
  X(kErrCatalogMode, 575, "an unknown catalog mode")                                             \
  X(kErrCatalogOpen, 576, "the catalog could not be opened for appending")                       \
  X(kErrBlockSize, 578, "a device reported a block size of zero")                                \
  X(kErrScanBadFsIndex, 582, "a found file system's index out of range or taken")               \
  X(kErrNoScanList, 583, "a saved-scans file without its list of scans")                         \
  X(kErrSpanWrite, 593, "a span could not be written")                                           \
  X(kErrRecoverKeyName, 611, "recovery: a file's name is empty once cleaned")                        \
  X(kErrResumeArchive, 623, "the archive of a suspended scan could not be opened")               \
  X(kErrResumeInit, 624, "a suspended scan could not be set up from its archive")                \
  X(kErrRecoverMkdirAfterRename, 626, "recovery: a folder could not be created under a new name") \
  X(kErrRecoverTooDeep, 627, "recovery: folders too deep to walk")                               \
  X(kErrUpwardDepth, 647, "selection: upward walk too deep")                                     \
  X(kErrScanOpen, 700, "the medium of a scan could not be opened")

#define LV_TABLE_ENUM_(name, number, text) name = (number),
#define LV_TABLE_CASE_(name, number, text) \
  case (number):                           \
    return text;

enum VKStatus : int { LV_STATUS_TABLE(LV_TABLE_ENUM_) };

enum VKErrorCode : int { LV_ERROR_TABLE(LV_TABLE_ENUM_) };

// The text of a status; "unknown status" for a number not in the table.
constexpr const char *vk_status_text(int status) {
  switch (status) {
    LV_STATUS_TABLE(LV_TABLE_CASE_)
    default:
      return "unknown status";
  }
}

// The text of an accumulated error code, the errno part (add_error_errno) left aside;
// "unknown error" for a number not in the table.
constexpr const char *vk_error_text(int code) {
  switch (code >= 0 ? code % 1000 : code) {
    LV_ERROR_TABLE(LV_TABLE_CASE_)
    default:
      return "unknown error";
  }
}

#undef LV_TABLE_ENUM_
#undef LV_TABLE_CASE_

// Not a status: what a lookup of an index, position or identifier returns when it finds
// nothing.
inline constexpr int kVKNoIndex = -1;
