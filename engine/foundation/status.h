// The engine's status codes and the codes of its error accumulator.
//
// A status is 0 for success or a negative VKStatus; every layer returns these, and the host
// receives them unchanged. Module parsers add one positive verdict of their own (fm.h).
//
// The error accumulator (belog.h) records the codes of the failures met during an operation
// and the engine log shows them in its end line. Each code names one place of failure; the
// numbers are those that stored logs and the host's diagnostics already carry.
#pragma once

enum VKStatus : int {
  kVKStatusOK = 0,
  kVKStatusFailed = -1,          // bad argument, missing object, failed step
  kVKStatusNotFound = -2,        // no record with that key (catalog lookups)
  kVKStatusWriteFailed = -3,
  kVKStatusCantOpen = -4,        // medium not opened, or workspace folder not created
  kVKStatusAborted = -5,
  kVKStatusNoMedia = -7,
  kVKStatusQuickScanDisabled = -9,
  kVKStatusNoMemory = -10,       // a buffer could not be allocated
  kVKStatusNoSlotsForFile = -11,
  kVKStatusNoScan = -12,
  // Two meanings: no found file system with that key, and another scan's suspend record busy.
  kVKStatusNoFileSystem = -15,
  kVKStatusArchiveUnreadable = -16,
  kVKStatusPatternNotFound = -17,  // a byte search reached its end without a match
  kVKStatusBeyondEnd = -18,
  kVKStatusAlreadyOpen = -19,    // a file to be reopened is still open
  kVKStatusSuspended = -21,
  kVKStatusArchiveTooOld = -24,
  kVKStatusArchiveTooNew = -25,
  kVKStatusAbortedMediaRemoved = -30,
  kVKStatusSuspendedMediaRemoved = -31,
  kVKStatusPartlyUnreadable = -34,
  kVKStatusNoFreeName = -37,
  kVKStatusNoFileSystemFound = -38,
  kVKStatusNoFreeSlot = -39,
  kVKStatusCatalogError = -40,
  kVKStatusCantTakeOffline = -41,
  kVKStatusEmptyFile = -42,      // a card file that holds no bytes
};

// Not a status: what a lookup of an index, position or identifier returns when it finds
// nothing.
inline constexpr int kVKNoIndex = -1;

// Codes of the error accumulator (add_error). add_error_errno adds errno * 1000.
enum VKErrorCode : int {
  kErrUnavailable = 1,               // an operation refused: not available, or refused input
  kErrOpenFile = 3,                  // a file could not be opened
  kErrTreeInfo = 12,                 // the tree information of a scan could not be made
  kErrRecoverNoContext = 15,         // recovery without a scan to recover from
  kErrWriteFile = 13,                // a write to a file failed
  kErrSortOpenSource = 75,           // key sort: the source could not be opened or sized
  kErrSortOpenRunA = 76,             // key sort: the first run file could not be made
  kErrSortOpenRunB = 77,             // key sort: the second run file could not be made
  kErrSortRead = 78,                 // key sort: the source could not be read
  kErrSortWrite = 79,                // key sort: a run could not be written, or the result moved
  kErrSortAbortRuns = 80,            // key sort: the user aborted while runs were made
  kErrSortMergeInputA = 81,          // key sort: the first merge input could not be read
  kErrSortMergeInputB = 82,          // key sort: the second merge input could not be read
  kErrSortMergeOutputA = 83,         // key sort: the first merge output could not be written
  kErrSortMergeOutputB = 84,         // key sort: the second merge output could not be written
  kErrSortAbortMerge = 85,           // key sort: the user aborted while merging
  kErrCatalogAborted = 171,          // building the catalog stopped (abort or unreadable spans)
  kErrCatalogAbortRequested = 173,   // the user aborted while catalog nodes were made
  kErrMemBufAlloc = 224,             // a memory buffer could not grow
  kErrObjectAlloc = 225,             // a record could not be allocated
  kErrMemBufInit = 226,              // a memory buffer could not get its first bytes
  kErrSelectionRead = 247,           // a node's selection could not be read
  kErrNoMedium = 283,                // no medium with that id
  kErrScanWrite = 307,               // the scan could not write its files
  kErrSpanWriteStopped = 423,        // parsing stopped at a failed span write
  kErrKeySort = 424,                 // the key sort failed
  kErrModuleSourceIndex = 478,       // a module source index outside 0..511
  kErrReadErrno = 480,               // a read failed (errno added)
  kErrFileIo = 481,                  // a block-cache read or write failed
  kErrStreamRead = 482,              // a stream read failed
  kErrApplyDepth = 512,              // selection: downward walk too deep
  kErrSelectDepth = 513,             // selection: downward count too deep
  kErrWriteRange = 534,              // a range of the write cache could not be written
  kErrTooLarge = 538,                // a size beyond what a buffer may hold
  kErrGzRead = 541,                  // a compressed read failed with errno
  kErrGzReadData = 542,              // a compressed read met bad data
  kErrGzWrite = 543,                 // a compressed write failed with errno
  kErrGzWriteData = 544,             // a compressed write failed otherwise
  kErrStringsOpen = 547,             // the strings file could not be read
  kErrStringsToken = 548,            // a malformed entry of the strings file
  kErrStringsParse = 549,            // the strings file could not be parsed
  kErrMediaOpenNone = 554,           // open without a medium
  kErrMediaCloseNone = 555,          // close without a medium
  kErrMediaCloseUnopened = 556,      // close of a medium that is not open
  kErrCatalogMode = 575,             // an unknown catalog mode
  kErrCatalogOpen = 576,             // the catalog could not be opened for appending
  kErrBlockSize = 578,               // a device reported a block size of zero
  kErrNoScanList = 583,              // a saved-scans file without its list of scans
  kErrSpanWrite = 593,               // a span could not be written
  kErrResumeArchive = 623,           // the archive of a suspended scan could not be opened
  kErrResumeInit = 624,              // a suspended scan could not be set up from its archive
  kErrUpwardDepth = 647,             // selection: upward walk too deep
  kErrScanOpen = 700,                // the medium of a scan could not be opened
};
