// The file-system types of the engine, shared by the file modules, the scans and their stored
// records: a found file system's archive block, a scan's list of file systems and a module's
// fs_type all carry these numbers.
#pragma once

enum FsType : int {
  kFsContent = 0,  // a content module (finds files by their bytes, no file system of its own)
  kFsCbr = 2,      // the carving engine: the reconstructed files of a deep scan
  kFsFat = 4,      // FAT12/16/32 and exFAT directories read by the quick scan
};
