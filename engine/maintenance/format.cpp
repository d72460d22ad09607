// Formatting and testing a card. See format.h.
#include "maintenance/format.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "foundation/belog.h"
#include "foundation/cx_printf.h"
#include "foundation/lstr.h"
#include "foundation/status.h"
#include "platform/linux/disks.h"
#include "platform/linux/sysfs.h"
#include "platform/linux/udisks.h"

namespace {

// Applies to each tool run through maint_run when no run callback is given.
constexpr int kToolTimeoutMs = 30 * 60 * 1000;  // mkfs on a large slow card takes minutes
constexpr int kShredChunksPerWrite = 8;          // 1 MiB writes, progress in 128 KiB chunks

// posix_memalign memory must be released with free, not delete.
struct FreeAligned {
  void operator()(unsigned char *p) const { std::free(p); }
};

// UTF-16 units of a UTF-8 text, or -1 when it is not valid UTF-8 or holds a control character.
int utf16_units(const std::string &text) {
  // The byte count is read from each lead byte, from one byte (0xxxxxxx) to four (11110xxx).
  // Overlong forms, surrogates, values above 0x10FFFF, C0 and C1 controls and DEL are refused. A
  // code point at or above 0x10000 counts two units, as a surrogate pair: "é" (C3 A9) is one unit,
  // while a four-byte character is two.
  int units = 0;
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > text.size()) return -1;
    uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k < len; k++) {
      unsigned char d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xC0) != 0x80) return -1;
      cp = cp << 6 | (d & 0x3F);
    }
    static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return -1;
    units += cp >= 0x10000 ? 2 : 1;
    i += len;
  }
  return units;
}

// For a block device the size comes from BLKGETSIZE64, for a regular file from fstat; anything
// else gives -1.
int64_t device_size(int fd) {
  uint64_t bytes = 0;
  if (::ioctl(fd, BLKGETSIZE64, &bytes) == 0) return static_cast<int64_t>(bytes);
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : -1;
}

// Opens the disk exclusively, with O_DIRECT where the device takes it.
int open_exclusive(const std::string &path, int access) {
  // On Linux, O_EXCL on a block device fails with EBUSY while the device is mounted or held
  // exclusively. A device refusing O_DIRECT with EINVAL is opened again without it.
  int fd = ::open(path.c_str(), access | O_EXCL | O_CLOEXEC | O_DIRECT);
  if (fd < 0 && errno == EINVAL) fd = ::open(path.c_str(), access | O_EXCL | O_CLOEXEC);
  return fd;
}

void say(std::string *output, const std::string &text) {
  print_message("%s", text.c_str());
  if (output == nullptr) return;
  // Starts each text on a line of its own in output.
  if (!output->empty() && output->back() != '\n') *output += "\n";
  *output += text;
  *output += "\n";
}

ProcessRun run_tool(const MaintCallbacks &cb, const FormatCommand &c) {
  // A run callback in cb replaces the real process runner, for both the tool and its timeout.
  return cb.run ? cb.run(c) : maint_run(c.argv, c.input, kToolTimeoutMs);
}

// Takes the disk off-line. 0, or -41 with the reason.
// With exclusiveFd the read-only exclusive descriptor that showed the disk free is handed over.
int take_offline(const CXDiskRoots &roots, const MaintTarget &target, const MaintCallbacks &cb,
                 std::string *output, int *exclusiveFd = nullptr) {
  // exclusiveFd is passed through to unmount, which may hand over the descriptor it used.
  if (cb.phase) cb.phase(lstr_text("Unmounting..."), false);
  CXDisksManager manager(roots, CXDisksManagerOptions{0, 0, false});
  std::string why;
  if (!manager.unmount(target.path, &why, exclusiveFd)) {
    say(output, why);
    return kVKStatusCantTakeOffline;
  }
  return kVKStatusOK;
}

// After sfdisk: the kernel's view of the new map, and its partition node. sfdisk asks the
// kernel to read the map again, but a kernel may drop the old partitions without adding the
// new one (loop devices do), so partx brings the kernel's table up to the disk's. mkfs runs
// only on a node whose partition starts where the new map put it: never on a stale one.
bool new_partition_ready(const CXDiskRoots &roots, const MaintTarget &target, const std::string &node,
                         std::string *output) {
  std::string partx = maint_find_program("partx");
  // partx -u updates the kernel's table, and udevadm settle waits for the device nodes to be made.
  if (!partx.empty()) maint_run({partx, "-u", target.path}, "", 30000);
  std::string settle = maint_find_program("udevadm");
  if (!settle.empty()) maint_run({settle, "settle", "--timeout=10"}, "", 15000);
  // The start file in sysfs counts 512-byte sectors whatever the device's sector size, so a start
  // of 1 MiB reads 2048.
  std::string start = roots.sys + "/block/" + target.name + "/" + node.substr(node.rfind('/') + 1) + "/start";
  // Polls every 100 ms for up to about ten seconds. At three seconds, partx -a adds partitions the
  // kernel still lacks.
  for (int waited = 0; waited <= 10000; waited += 100) {
    struct stat st {};
    int64_t sectors = -1;
    if (::stat(node.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && sysfs::read_int(start, &sectors) &&
        sectors * 512 == kFormatPartitionStart) {
      return true;
    }
    if (waited == 3000 && !partx.empty()) maint_run({partx, "-a", target.path}, "", 30000);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  say(output, cx_format("The new partition %s did not appear; the card has a partition map but no file system.",
                        node.c_str()));
  return false;
}

// A format through the desktop's disk service, for a user without rights to the device.
int format_through_service(const CXDiskRoots &roots, const MaintTarget &target, const FormatRequest &request,
                           const MaintCallbacks &cb, std::string *output) {
  // The label is checked and the file system limited before the card is unmounted, so a refused
  // request leaves the card mounted.
  std::string why;
  if (format_check_label(request.fsCode, request.label, &why) != 0) {
    say(output, why);
    return kVKStatusFailed;
  }
  if (request.fsCode != kFormatFat32 && request.fsCode != kFormatExfat) {
    say(output, "The disk service formats cards as FAT32 or exFAT only.");
    return kVKStatusFailed;
  }
  int status = take_offline(roots, target, cb, output);
  if (status != 0) return status;
  // The last look before the service writes.
  if (!maint_identity_unchanged(roots, target, &why)) {
    say(output, why.empty() ? cx_format("%s changed; nothing was written.", target.path.c_str()) : why);
    return kVKStatusFailed;
  }
  if (cb.stopRequested && cb.stopRequested()) {
    say(output, "The format was stopped before anything was written.");
    return kVKStatusAborted;
  }
  CX::UDisksFormatRequest r;
  r.path = target.path;
  r.gpt = !request.mbr;
  r.erase = request.secure;
  r.partitionOffset = kFormatPartitionStart;
  // These are the same partition types that format_commands gives sfdisk.
  r.partitionType = !request.mbr ? "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"
                    : request.fsCode == kFormatFat32 ? "0x0c"
                                                     : "0x07";
  r.fsType = request.fsCode == kFormatFat32 ? "vfat" : "exfat";
  r.label = request.label;
  // Once the partition table is written, the run can no longer be stopped.
  r.tableWritten = [&cb] {
    if (cb.stoppable) cb.stoppable(false);
  };
  if (cb.phase) cb.phase(lstr_text("Formatting"), false);
  // The overwrite may be stopped; making the file system is not.
  if (cb.stoppable) cb.stoppable(request.secure);
  CX::UDisksResult result;
  int stage = 0;
  const bool done = CX::udisks_format(r, &result, &stage);
  if (cb.stoppable) cb.stoppable(false);
  if (done) {
    say(output, cx_format("The disk service formatted %s.", target.path.c_str()));
    return kVKStatusOK;
  }
  if (result.outcome == CX::UDisksOutcome::Cancelled) {
    // The text of each failure depends on the stage the service reached: at stage 0 a secure
    // format has overwritten part of the card, while an ordinary one has written nothing.
    say(output, request.secure && stage == 0
                    ? "The secure format was stopped; the card is partly overwritten and has no file system."
                    : "The format was stopped; the card has no file system.");
    return kVKStatusAborted;
  }
  std::string text = CX::udisks_outcome_text(result);
  if (result.outcome == CX::UDisksOutcome::Failed) {
    text = "The disk service (UDisks2) could not format the card: " + result.detail + ".";
  }
  say(output, stage == 0 ? text + " Nothing was written." : text + " The card has no file system.");
  return kVKStatusFailed;
}

}  // namespace

int format_check_label(int fsCode, const std::string &label, std::string *why) {
  // An empty label passes for every file system. A FAT32 label is counted in bytes and must be
  // printable ASCII; exFAT and NTFS labels are counted in UTF-16 units. So "Ärger" is five units
  // and passes for exFAT, but fails for FAT32 because Ä is not ASCII.
  auto refuse = [why, &label](const char *rule) {
    if (why) *why = cx_format("The label \"%s\" can't be used: %s", label.c_str(), rule);
    return kVKStatusFailed;
  };
  if (fsCode == kFormatFat32) {
    if (label.size() > 11) return refuse("a FAT32 label has at most 11 characters.");
    for (char ch : label) {
      unsigned char c = static_cast<unsigned char>(ch);
      if (c < 0x20 || c > 0x7E) return refuse("a FAT32 label takes only plain letters, digits and blanks.");
      if (std::strchr("\"*+,./:;<=>?[\\]|", c) != nullptr) {
        return refuse("a FAT32 label can't hold any of \" * + , . / : ; < = > ? [ \\ ] |");
      }
    }
    return kVKStatusOK;
  }
  if (fsCode == kFormatExfat || fsCode == kFormatNtfs) {
    int units = utf16_units(label);
    if (units < 0) return refuse("it holds control characters or is not valid text.");
    if (fsCode == kFormatExfat && units > 11) return refuse("an exFAT label has at most 11 characters.");
    if (fsCode == kFormatNtfs && units > 32) return refuse("an NTFS label has at most 32 characters.");
    return kVKStatusOK;
  }
  if (why) *why = cx_format("Unsupported file system %d", fsCode);
  return kVKStatusFailed;
}

// Builds three commands, in the order they must run: wipefs, sfdisk with its script on stdin, then
// mkfs on the partition node. All tools are looked up first, so a missing one means nothing runs.
// maint_format relies on mkfs being last, with the node as its last argument.
bool format_commands(int fsCode, bool mbr, const std::string &diskPath, const std::string &label,
                     const ProgramLookup &lookup, std::vector<FormatCommand> *out, std::string *why) {
  out->clear();
  const char *mkfs = fsCode == kFormatFat32 ? "mkfs.vfat"
                     : fsCode == kFormatExfat ? "mkfs.exfat"
                     : fsCode == kFormatNtfs  ? "mkfs.ntfs"
                                              : nullptr;
  if (mkfs == nullptr) {
    if (why) *why = cx_format("Unsupported file system %d", fsCode);
    return false;
  }
  if (format_check_label(fsCode, label, why) != 0) return false;
  std::string tools[3] = {lookup("wipefs"), lookup("sfdisk"), lookup(mkfs)};
  const char *names[3] = {"wipefs", "sfdisk", mkfs};
  for (int i = 0; i < 3; i++) {
    if (tools[i].empty()) {
      if (why) *why = cx_format("file not found: \"%s\" (install it to format cards)", names[i]);
      return false;
    }
  }
  out->push_back({{tools[0], "-a", "-f", diskPath}, ""});
  // One partition starting at 1 MiB; with no size given, sfdisk lets it run to the end of the
  // disk.
  std::string script = mbr ? "label: dos\n" : "label: gpt\n";
  if (mbr) {
    script += fsCode == kFormatFat32 ? "start=1MiB, type=c\n" : "start=1MiB, type=7\n";
  } else {
    script += "start=1MiB, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n";
  }
  out->push_back({{tools[1], "--wipe", "always", "--wipe-partitions", "always", diskPath}, script});
  std::string node = maint_partition_node(diskPath);
  FormatCommand make;
  make.argv = {tools[2]};
  if (fsCode == kFormatFat32) {
    make.argv.insert(make.argv.end(), {"-F", "32"});
    if (!label.empty()) make.argv.insert(make.argv.end(), {"-n", label});
  } else if (fsCode == kFormatExfat) {
    if (!label.empty()) make.argv.insert(make.argv.end(), {"-L", label});
  } else {
    // -Q asks mkfs.ntfs for a quick format.
    make.argv.push_back("-Q");
    if (!label.empty()) make.argv.insert(make.argv.end(), {"-L", label});
  }
  make.argv.push_back(node);
  out->push_back(make);
  return true;
}

// ---- The overwrite ---------------------------------------------------------------------------

ShredIo shred_system_io() {
  ShredIo io;
  io.pwrite = [](int fd, const void *buf, size_t count, off_t offset) { return ::pwrite(fd, buf, count, offset); };
  io.fdatasync = [](int fd) { return ::fdatasync(fd); };
  return io;
}

// Zeros [0, size) in writes of up to eight chunks, with the remainder going into the last write.
// For ten chunks plus 100 bytes, the writes are eight chunks, then two chunks plus 100 bytes. A
// size below one chunk is one write of that many bytes. The buffer of nine chunks fits the largest
// write. Returns 0, an errno value, or kShredAborted.
int shred_zero(int fd, int64_t size, const ShredIo &io, const std::function<bool(const ShredProgress &)> &report) {
  if (size <= 0) return EINVAL;
  ShredProgress p;
  uint64_t whole = static_cast<uint64_t>(size / kShredChunk);
  int64_t remainder = size % kShredChunk;
  p.totalChunks = whole == 0 ? 1 : whole;  // a disk below one chunk is one piece
  const size_t bufferSize = static_cast<size_t>(kShredChunksPerWrite * kShredChunk + kShredChunk);
  void *mem = nullptr;
  if (posix_memalign(&mem, 4096, bufferSize) != 0) return ENOMEM;
  std::unique_ptr<unsigned char, FreeAligned> buffer(static_cast<unsigned char *>(mem));
  std::memset(buffer.get(), 0, bufferSize);
  // Reporting before the first write lets the caller stop before anything is written.
  if (report && !report(p)) return kShredAborted;

  int64_t offset = 0;
  while (p.chunksWritten < p.totalChunks) {
    uint64_t chunks = std::min<uint64_t>(kShredChunksPerWrite, p.totalChunks - p.chunksWritten);
    int64_t length = whole == 0 ? remainder : static_cast<int64_t>(chunks) * kShredChunk;
    if (p.chunksWritten + chunks == p.totalChunks && whole != 0) length += remainder;
    int64_t done = 0;
    bool retried = false;
    while (done < length) {
      ssize_t n = io.pwrite(fd, buffer.get(), static_cast<size_t>(length - done), offset + done);
      if (n > 0) {
        done += n;
        continue;
      }
      int err = n == 0 ? ENOSPC : errno;
      if (n < 0 && err == EINTR) continue;
      // A write returning 0 or EIO is tried once more; a second failure within the same write is
      // final.
      if ((n == 0 || err == EIO) && !retried) {
        retried = true;
        continue;
      }
      p.lastError = err;
      if (report) report(p);
      return err;
    }
    offset += length;
    p.chunksWritten += chunks;
    if (report && !report(p)) return kShredAborted;
  }
  // Success is reported only after fdatasync has pushed the zeros to the device.
  p.phase = "sync";
  if (io.fdatasync(fd) != 0) {
    p.lastError = errno;
    if (report) report(p);
    // Falls back to EIO when fdatasync failed without setting errno.
    return p.lastError != 0 ? p.lastError : EIO;
  }
  if (report) report(p);
  return 0;
}

// ---- The operations --------------------------------------------------------------------------

int maint_format(const CXDiskRoots &roots, const MaintTarget &target, const FormatRequest &request,
                 const MaintCallbacks &cb, std::string *output) {
  if (target.readOnly) {
    say(output, cx_format("%s is write-protected (check the lock switch of the card).", target.path.c_str()));
    return kVKStatusFailed;
  }
  // Only EACCES and EPERM lead to the disk service; other access errors go on to the direct path
  // and fail there.
  if (::access(target.path.c_str(), R_OK | W_OK) != 0 && (errno == EACCES || errno == EPERM)) {
    // The system's tools would need the rights to write the card's device; the disk service
    // has them, after the user's password.
    return format_through_service(roots, target, request, cb, output);
  }
  std::string why;
  std::vector<FormatCommand> commands;
  // The commands are built before the card is unmounted, so that a missing tool or a bad label
  // refuses the format with the card still mounted.
  if (!format_commands(request.fsCode, request.mbr, target.path, request.label, maint_find_program,
                       &commands, &why)) {
    say(output, why);
    return kVKStatusFailed;
  }
  int status = take_offline(roots, target, cb, output);
  if (status != 0) return status;
  int fd = open_exclusive(target.path, O_RDWR);
  if (fd < 0) {
    int err = errno;
    say(output, err == EBUSY ? cx_format("%s is still in use by another program.", target.path.c_str())
                             : disk_open_error_text(target.path, err));
    return err == EBUSY ? kVKStatusCantTakeOffline : kVKStatusFailed;
  }
  // The last look before the first write.
  if (!maint_identity_unchanged(roots, target, &why) || device_size(fd) != target.identity.size) {
    ::close(fd);
    say(output, why.empty() ? cx_format("%s changed size; nothing was written.", target.path.c_str()) : why);
    return kVKStatusFailed;
  }
  if (request.secure) {
    if (cb.phase) cb.phase(lstr_text("Wrote block $b of $B. $R remaining."), true);
    if (cb.stoppable) cb.stoppable(true);
    // The zeroing covers the whole card as identified. A stop request, or a progress callback
    // returning false, ends it with kShredAborted.
    int r = shred_zero(fd, target.identity.size, shred_system_io(), [&cb](const ShredProgress &p) {
      if (cb.stopRequested && cb.stopRequested()) return false;
      return !cb.progress || cb.progress(p.chunksWritten, p.totalChunks);
    });
    if (cb.stoppable) cb.stoppable(false);
    if (r != 0) {
      ::close(fd);
      if (r == kShredAborted) {
        say(output, "The secure format was stopped; the card is partly overwritten and has no file system.");
        return kVKStatusAborted;
      }
      say(output, cx_format("Shred status: %d (%s)", r, std::strerror(r)));
      return kVKStatusFailed;
    }
  }
  ::close(fd);  // the tools open the disk exclusively themselves

  if (cb.phase) cb.phase(lstr_text("Formatting"), false);
  for (size_t i = 0; i < commands.size(); i++) {
    const FormatCommand &c = commands[i];
    // The node is checked just before mkfs; if it is not ready, mkfs does not run and the card is
    // left with a partition table but no file system.
    if (i + 1 == commands.size() && !new_partition_ready(roots, target, c.argv.back(), output)) return kVKStatusFailed;
    ProcessRun run = run_tool(cb, c);
    if (!run.output.empty()) say(output, run.output);
    // A tool that fails to start or exits non-zero ends the sequence; the tools after it do not
    // run.
    if (!run.started || run.exitCode != 0) {
      say(output, cx_format("%s failed (exit status %d).", c.argv[0].c_str(), run.exitCode));
      return kVKStatusFailed;
    }
  }
  return kVKStatusOK;
}

int maint_test(const CXDiskRoots &roots, const MaintTarget &target, const MaintCallbacks &cb,
               VerifyCounters *counters) {
  // The exclusive descriptor that showed the card free stays open for the test: nothing can
  // mount the card in between, and a user without rights is prompted by the disk service once.
  int fd = -1;
  int status = take_offline(roots, target, cb, &counters->message, &fd);
  if (status != 0) return status;
  // The unmount can succeed without handing over a descriptor.
  if (fd < 0) {
    counters->message += "Failed to open the drive.";
    return kVKStatusFailed;
  }
  // Reads go around the page cache where the device lets them.
  const int flags = ::fcntl(fd, F_GETFL);
  // If O_DIRECT cannot be set, the test goes on through the page cache and only logs that.
  if (flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_DIRECT) != 0)
    print_message("%s: reading %s through the page cache", "maint_test", target.path.c_str());
  std::string why;
  if (!maint_identity_unchanged(roots, target, &why)) {
    ::close(fd);
    counters->message += why;
    return kVKStatusFailed;
  }
  VerifyParams p;
  int blockSize = 0;
  // The sector size reported by the device is preferred over target.blockSize.
  p.blockSize = ::ioctl(fd, BLKSSZGET, &blockSize) == 0 && blockSize > 0 ? static_cast<uint32_t>(blockSize)
                                                                         : static_cast<uint32_t>(target.blockSize);
  int64_t size = device_size(fd);
  // A trailing part smaller than one block is not tested: an 8 GB card of 7948206080 bytes with
  // 512-byte blocks gives 15523840 blocks.
  p.totalBlocks = size > 0 ? static_cast<uint64_t>(size) / p.blockSize : 0;
  p.maxTransfer = target.maxTransfer;
  p.progress = cb.progress;
  p.stopRequested = cb.stopRequested;
  VerifyIo io;
  io.read = [fd](void *buf, size_t count, int64_t offset) { return ::pread(fd, buf, count, offset); };
  io.sleep = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  if (cb.phase) cb.phase(lstr_text("Tested block $b of $B. $R remaining."), true);
  int r = verify_area(io, p, counters);
  ::close(fd);
  // A stop is reported as aborted whatever verify_area returned.
  if (counters->aborted) return kVKStatusAborted;
  return r == 0 ? kVKStatusOK : kVKStatusFailed;
}
