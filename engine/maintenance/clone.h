// Saving a card into an image file, with a map of what was saved (clone_map.h).
//
// A failing card is read in an order that saves the readable bulk first and spends as few
// reads as possible on its bad parts, since each pass over a dying card may be its last:
//
//   copying   passes 1 and 2 read the untried areas in large blocks (1 MiB), and after a failed
//             or slow read skip ahead (64 KiB, doubling while errors go on, up to a 1/64th of the
//             card); the skipped areas stay untried. Pass 1 goes in the strategy's direction,
//             pass 2 the other way, so it meets each bad area from its far side. Pass 3 reads
//             what is still untried, 64 KiB at a time, without skipping.
//             A failed block is "untrimmed".
//   trimming  reads each untrimmed area from both edges toward its middle (64 KiB at a time,
//             then sector by sector in the block that fails) up to the first bad sector on each
//             side; what lies between them is "unscraped".
//   scraping  reads the unscraped areas sector by sector; a sector that fails is "bad".
//
// Strategies: straight (pass 1 from the start of the card), reverse (from its end), bisect
// (pass 2 reads each untried area from its middle outwards, halving the areas that fail), and
// segment (the card in 16 segments; an error in pass 1 leaves the rest of its segment for
// later and goes on at the next segment).
//
// Reads are direct (O_DIRECT, aligned) where the source allows it, so that the page cache
// neither hides nor repeats errors; the source is opened read-only, exclusively when it is a
// block device nobody else holds. Bad and untried areas are holes of the image (zeros). The
// image is written behind the reads by a writer thread, with direct writes where its file
// system takes them. The map is written every few seconds and at the end, once the writer has
// written everything read and the image's data reached the disk: a map on disk never claims
// data the image does not hold (blocks whose writes failed are untried again). A clone run
// again with the same map (image + ".map" unless another is named) goes on where it stopped
// and never reads a finished area again.
//
// The reads and the callbacks run on the caller's thread; stop() is looked at before every read.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "maintenance/clone_map.h"

enum CloneStrategy : int {
  kCloneStraight = 0,
  kCloneReverse = 1,
  kCloneBisect = 2,
  kCloneSegment = 3,
};

inline constexpr int64_t kCloneBlock = 1 << 20;      // reads of the first passes
inline constexpr int64_t kCloneCluster = 64 << 10;   // reads of pass 3 and of trimming
inline constexpr int64_t kCloneSkipStart = 64 << 10;
inline constexpr int kCloneCheckpointSeconds = 5;

// Phases, as the figures and the map name them.
enum ClonePhase : int { kClonePhaseCopying = 1, kClonePhaseTrimming = 2, kClonePhaseScraping = 3, kClonePhaseDone = 4 };

struct CloneRequest {
  std::string source;         // a card's device or an image file
  std::string image;          // the image file to write
  std::string map;            // empty: image + ".map"
  int strategy = kCloneStraight;
  int slowMs = 1000;          // a read taking longer counts toward skipping (0: never)
  int slowWarnCount = 1;      // slow reads before the figures call the card slow
  bool directReads = true;    // false: buffered reads (tests on file systems without O_DIRECT)
};

struct CloneFigures {
  int64_t size = 0;           // bytes of the card
  int64_t saved = 0;          // bytes copied into the image (this run and earlier ones)
  int64_t bad = 0;            // bytes found bad (sectors that failed on their own)
  int64_t pending = 0;        // bytes not finished: untried, untrimmed, unscraped
  int64_t badAreas = 0;       // areas of the map that are not copied
  int pass = 1;               // 1-3 copying, 4 trimming, 5 scraping
  int phase = kClonePhaseCopying;
  int64_t position = 0;       // where the last read went
  double rate = 0;            // bytes per second saved in this run
  double secondsLeft = -1;    // estimate for the untried bytes, -1 when unknown
  int64_t reads = 0;          // reads made in this run
  int64_t failedReads = 0;    // of them, those that failed
  int64_t slowReads = 0;      // of them, those slower than the slow-read time
  bool slowCard = false;      // slowReads reached the warning count
  bool directReads = false;   // the source is read with O_DIRECT
  bool resumed = false;       // an existing map was continued
};

struct CloneCallbacks {
  // Called after reads (at most a few times a second) and at phase changes. May be empty.
  std::function<void(const CloneFigures &)> progress;
  // True stops the clone (the map is saved; running again continues). May be empty.
  std::function<bool()> stop;
};

// What is known before a clone: the source's size and sector size, whether it reads with
// O_DIRECT, and, for a destination, the free space of its file system and any map there.
struct CloneQualification {
  int64_t size = -1;
  int sectorSize = 512;
  bool directReads = false;
  bool blockDevice = false;
  int64_t freeBytes = -1;       // at the destination; -1 without one
  bool mapExists = false;       // the destination's map exists and fits this source
  int64_t savedBytes = 0;       // what that map says is copied
  int64_t neededBytes = -1;     // space the rest of the clone may need at most
  std::string problem;          // why a clone to that destination would be refused, or ""
};

// The map that goes with an image when none is named: image + ".map".
std::string clone_default_map(const std::string &image);

// Opens nothing for writing. 0, or -1 with the reason in q->problem when the source cannot be
// read. Problems of the destination are in q->problem with status 0.
int clone_qualify(const std::string &source, const std::string &image, const std::string &map,
                  CloneQualification *q);

// Runs the clone. 0 when every area is copied; -34 when it ended with bad areas; -5 when
// stopped (resumable); -30 when the source went away (resumable); -3 when the image could not
// be written; -1 when refused or failed before anything was read. *message says what happened
// in a sentence or two.
int clone_run(const CloneRequest &request, const CloneCallbacks &callbacks, CloneFigures *figures,
              std::string *message);
