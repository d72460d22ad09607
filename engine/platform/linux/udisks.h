// Card access through the desktop's disk service (UDisks2 over D-Bus).
//
// A desktop user may not open a card's device (it belongs to root and the "disk" group). The
// disk service opens it on the user's behalf after the desktop's password prompt (polkit) and
// hands the descriptor over the bus: the Manager's ResolveDevice maps the path to the service's
// block object, whose OpenDevice ("r", or "rw"; OpenForRead and OpenForRestore on services
// that predate it) returns the descriptor. The prompt appears at that moment.
//
// Descriptors without O_EXCL are kept for the life of the card (until udisks_forget, or until
// the path leads to another device), so the prompt appears once per card: every later open of
// the same path and kind gets a duplicate (its own descriptor number, the same open file, read
// with positioned calls only). An exclusive descriptor (the card test, formatting) is never
// kept. An absent service is remembered for a few seconds, so one action that opens a card
// several times asks once; a refusal for a minute, so that the media list, read again at every
// device event, does not bring the prompt back at once. Both are forgotten with the card.
//
// Every call has a timeout, and a request waits on the bus in short steps so that
// udisks_cancel_pending (the engine's abort) ends it at once. The bus is the system bus, or the
// address in LUMENVAULT_UDISKS_BUS (tests run a private bus with a fake service);
// LUMENVAULT_UDISKS_TIMEOUT_MS sets how long the service may take to answer an open (the
// password prompt included; 120 s by default).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace CX {

// The environment variables described above.
inline constexpr const char *kUDisksBusEnv = "LUMENVAULT_UDISKS_BUS";
inline constexpr const char *kUDisksTimeoutEnv = "LUMENVAULT_UDISKS_TIMEOUT_MS";

enum class UDisksOutcome {
  Opened,
  NoBus,        // no system bus to ask on
  NoService,    // nothing answers for the disk service
  UnknownDevice,  // the service does not know the path
  Refused,      // the user or the rules said no (NotAuthorized, a dismissed prompt)
  TimedOut,     // no answer in time
  Cancelled,    // udisks_cancel_pending while waiting
  Failed,       // any other error of the service, or a descriptor that is not the device
};

struct UDisksResult {
  UDisksOutcome outcome = UDisksOutcome::Failed;
  std::string detail;  // what the service or the bus said, for the log and the message
};

// A descriptor for path opened with the access mode of flags (O_RDONLY, O_WRONLY, O_RDWR) and
// its O_DIRECT and O_EXCL bits; other bits are ignored and the descriptor is close-on-exec.
// The caller owns it. -1 with *result saying why (result may be null).
int udisks_open(const std::string &path, int flags, UDisksResult *result = nullptr);

// For the engine's file layer: udisks_open for read-only opens; -1 with errno EACCES (the
// caller's original error) otherwise or on failure.
int udisks_open_fallback(const char *path, int flags);

// Unmounts the file system on the device at path through the service's Filesystem.Unmount
// (every mount point of it), for a user who may not unmount it: mounts the desktop made for
// this user need no password, others bring the prompt. False with *result saying why.
bool udisks_unmount(const std::string &path, UDisksResult *result = nullptr);

// A card formatted by the disk service, for a user who may not write the card's device.
struct UDisksFormatRequest {
  std::string path;            // the whole card's device
  bool gpt = false;            // the partition table: GPT, else MBR ("dos")
  bool erase = false;          // zeros over the whole card first (a secure format)
  int64_t partitionOffset = 0; // where the one partition starts; it runs to the card's end
  std::string partitionType;   // "0x0c", "0x07", or a GPT type GUID
  std::string fsType;          // "vfat" or "exfat"
  std::string label;
  std::function<void()> tableWritten;  // optional: called once the partition table is written
};
// Block.Format with the partition table (with "erase": "zero" for a secure format), then
// PartitionTable.CreatePartitionAndFormat of the one partition and its file system, each
// allowed to bring the password prompt. udisks_cancel_pending while the service works asks it
// to cancel its job (Job.Cancel of the jobs on the card) and ends with Cancelled. False with
// *result saying why; *stage (optional) tells how far it got: 0 nothing done, 1 the partition
// table written (the card holds nothing now), 2 done.
bool udisks_format(const UDisksFormatRequest &request, UDisksResult *result, int *stage = nullptr);

// Drops the kept descriptors and the remembered refusal of path (its card went away).
void udisks_forget(const std::string &path);
// Drops everything kept (tests, shutdown).
void udisks_forget_all();

// Ends every request that is waiting now with Cancelled. Safe from any thread and from a
// signal handler.
void udisks_cancel_pending();

// The sentence for the user after a failed request, saying what happened; "" for Opened.
std::string udisks_outcome_text(const UDisksResult &result);
// The outcome of the last request for path, when one was made (false otherwise).
bool udisks_last_result(const std::string &path, UDisksResult *out);

// Whether the disk service can be asked at all: a bus is there and the service runs or can be
// started. Answers within timeoutMs.
bool udisks_service_available(int timeoutMs = 1500);

}  // namespace CX
