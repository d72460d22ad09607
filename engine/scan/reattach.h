// Re-attachment of stored scans to the media present now.
//
// A scan keeps a description of its medium (ScanContext::mediaSummary) once the medium is not
// attached: after a restart, after the card was pulled, after the scan was loaded from a
// saved-scans file. Every media reload compares each description with the present media
// through a scored table (media_compare) and attaches the scan to the best medium that
// scores at least half of what it could: one such medium makes the scan Ready, several make
// it Ambiguous Media (attached to the best), none makes it No Media.
//
// A card that leaves the machine detaches every scan attached to it. The device thread only
// records the removal (scan_ctx_note_device_removed); the detaching itself runs on the command
// thread, at the next reload or just before a recovery (scan_ctx_check_attached), so a scan is
// never handed to a recovery while its medium is gone, and a different card that shows up
// at the same device path is attached only if it matches the description.
#pragma once

#include <string>
#include <vector>

struct Medium;
struct ScanContext;

inline constexpr double kScanMatchLevel = 0.5;

struct MediaScore {
  int score = 0;
  int maximum = 0;
  double level() const { return maximum > 0 ? static_cast<double>(score) / maximum : 0.0; }
};

// Compares a present medium (the candidate) with a saved description. With info, the
// differences are described into it ("The names don't match ..." and so on).
MediaScore media_compare(const Medium *candidate, const Medium *saved, std::string *info = nullptr);

struct MediaCandidate {
  Medium *medium;
  MediaScore score;
};
// The media whose level is at least `level` (all when 0), best first. which: 1 present
// media, 2 absent ones, 3 both.
std::vector<MediaCandidate> media_match(const Medium *saved, double level, int which = 1);

// Re-attaches one scan with a saved description. True when its medium or readiness changed.
bool scan_ctx_match_media(ScanContext *scx);
// Detaches the scans whose medium is gone, then matches every scan that has a description.
// The running scan is left alone. The number of scans that changed; posts "scans_changed"
// when any did. Runs on the command thread (or while the engine is idle).
int scan_ctx_match_all();

// Detaches the scan from its medium: the description is refreshed from the medium (without
// reading it) and the readiness becomes No Media. True when a medium was attached.
bool scan_ctx_detach_media(ScanContext *scx);

// Records that the device at path (a disk, or a partition node of it) left the machine. Safe
// on any thread: the scans attached to it are detached by the next scan_ctx_match_all or
// scan_ctx_check_attached.
void scan_ctx_note_device_removed(const char *path);
// Before a scan's medium is read: detaches it when its device has left since it was
// attached. True when the scan is still attached and Ready.
bool scan_ctx_check_attached(ScanContext *scx);

// The image files that stored scans were made from and that are on disk now: a media reload
// lists them, so that a scan of an image file finds it again after a restart as a scan of a
// card finds its card.
std::vector<std::string> scan_ctx_stored_image_paths();
