// Notifications: how the engine tells its host, and its own modules, what happened.
//
// Two registries, both delivering synchronously on the posting thread:
//
//   The notification centre: named notifications that the host observes ("VKEngineScanDidStop",
//   "CXDiskConnected" ...). A post carries an optional user-information dictionary (a CX
//   dictionary of interned CX string keys, see the kVKKey... names) that the poster owns.
//
//   The internal bus (bus_...): engine-private events between modules ("scans_changed",
//   "NewMedia", "kDeviceListDeviceRemovedEvent" ...) carrying one object pointer. Each engine
//   has its own bus, in its state (foundation/engine_state.h); a fresh engine starts with no
//   observers. The bus can
//   be held: while held, posts are queued and duplicates (same name, same object) collapse
//   into one, delivered when the hold ends.
//
// Neither registry holds its lock while it calls an observer, so an observer may post, add or
// remove observers. Observer lists are copied on write: a delivery walks the list as it was
// when the post began, so an observer removed during a post may still get that one call.
//
// An event name that a thread is delivering on the bus is not delivered again from within
// that delivery on the same thread (an observer that re-posts its own event does not get it
// back); posts of the same name from other threads are delivered normally.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/cx_object.h"

// ---- Notification centre ---------------------------------------------------------------------

struct VKNotificationCenter;

// name: the notification's name (UTF-8); userInfo: the poster's dictionary or null, valid only
// during the call (retain it to keep it).
using VKObserverFn = void (*)(const char *name, CXObject *userInfo, void *userData);

// The process-wide centre (created on first use, never freed). It stays out of the engine's
// state: it belongs to the host, which adds its observers with no engine in hand and may keep
// them from one engine to the next.
VKNotificationCenter *VKEngineGetNotificationCenter();
// Does nothing when centre, name or fn is null. The same pair may be added twice and is then
// called twice.
void VKEngineAddObserver(VKNotificationCenter *centre, const char *name, VKObserverFn fn,
                         void *userData);
// Removes the first entry of that name with the same function and user data.
void VKEngineRemoveObserver(VKNotificationCenter *centre, const char *name, VKObserverFn fn,
                            void *userData);
// Delivers synchronously, in the order the observers were added. The poster keeps ownership
// of userInfo.
void VKEnginePostNotification(VKNotificationCenter *centre, const char *name,
                              CXObject *userInfo);
// Forgets every observer. For tests.
void vk_notification_center_reset();

// Notification names.
extern const char *const kVKEngineScanWillStart;
extern const char *const kVKEngineScanDidStop;
extern const char *const kVKEngineRecoverWillStart;
extern const char *const kVKEngineRecoverDidFinish;
extern const char *const kVKEngineCloneWillStart;
extern const char *const kVKEngineCloneDidFinish;
// A scan met slow reads ("VKEngineScanDidReadSlowly"): FilePath (the medium), SlowReads,
// SlowBlock, UnreadableBytes (met so far). Posted at most once per pass over a medium, when
// the slow reads reach the "slow_read_suppress_count" property; never while the
// "slow_detection_enabled" property is 0.
extern const char *const kVKEngineScanDidReadSlowly;
extern const char *const kVKEngineScansChanged;
extern const char *const kVKEngineMediaPartitionAndFormatWillStart;
extern const char *const kVKEngineMediaPartitionAndFormatDidFinish;
// "CXDiskConnected" and "CXDiskDisconnected" are named by the device layer (disks.h).

// User-information keys.
extern const char *const kVKKeyStatus;            // CX number, int
extern const char *const kVKKeyErrorMessage;      // CX string
extern const char *const kVKKeyRecoverNumFiles;   // CX number, 64-bit
extern const char *const kVKKeyRecoverNumFolders;
extern const char *const kVKKeyRecoverNumBytes;
// The end of a recovery, 64-bit numbers: files marked that were not kept, files kept cut short
// (-18) and files kept with unreadable parts (-34); VKEngineCopyRecoverOutcomes lists them.
extern const char *const kVKKeyRecoverNumNotRecovered;
extern const char *const kVKKeyRecoverNumCutShort;
extern const char *const kVKKeyRecoverNumPartlyUnreadable;
extern const char *const kVKKeyFilePath;          // CX string
extern const char *const kVKKeyIsPreview;         // CX number, 0 or 1
extern const char *const kVKKeyUnreadableBytes;   // CX number, 64-bit: bytes a scan could not read
extern const char *const kVKKeySlowReads;         // CX number, 64-bit: slow reads met so far
extern const char *const kVKKeySlowBlock;         // CX number, 64-bit: the block of the last one
// The end of a clone into a file ("VKEngineCloneDidFinish"); numbers are 64-bit.
extern const char *const kVKKeyCloneSize;          // bytes of the card
extern const char *const kVKKeyCloneBytesSaved;    // bytes in the image
extern const char *const kVKKeyCloneBytesBad;      // bytes found bad
extern const char *const kVKKeyCloneBytesPending;  // bytes not tried to the end (a stopped clone)
extern const char *const kVKKeyCloneBadAreas;      // areas of the card not in the image
extern const char *const kVKKeyClonePass;          // the last pass: 1-3 copying, 4 trimming, 5 scraping
extern const char *const kVKKeyCloneRate;          // bytes per second saved
extern const char *const kVKKeyCloneMapPath;       // CX string: the map beside the image
extern const char *const kVKKeyCloneSummary;       // CX string: what happened, in words

// A new, empty user-information dictionary (interned string keys, CX object values).
CXObject *vk_userinfo_create();
// Each stores the value under the interned key; 0 or -1.
int vk_userinfo_set_int(CXObject *info, const char *key, int64_t value, bool wide = false);
int vk_userinfo_set_string(CXObject *info, const char *key, const char *utf8);
// Reads back: true and the value when the key holds a number (or a string).
bool vk_userinfo_get_int(const CXObject *info, const char *key, int64_t *value);
bool vk_userinfo_get_string(const CXObject *info, const char *key, std::string *value);

// ---- Internal bus ----------------------------------------------------------------------------

using BusObserverFn = void (*)(const char *name, void *object, void *userData);

// An identical (name, fn, userData) registration is not added twice.
void bus_observe(const char *name, BusObserverFn fn, void *userData);
// With a name removes that registration; with null removes (fn, userData) from every event.
void bus_unobserve(const char *name, BusObserverFn fn, void *userData);
void bus_post(const char *name, void *object);
// Holds back posts until the matching release; holds nest.
void bus_hold();
// Ends one hold; the last one delivers what was held, in posting order. A release without a
// hold is logged and ignored.
void bus_release();

// Internal event names.
extern const char *const kEventScansChanged;          // "scans_changed"
extern const char *const kEventWorkspaceChanged;      // "WorkspaceChanged"
extern const char *const kEventEngineQuitting;        // "EngineQuitting"
extern const char *const kEventPrefsChanged;          // "PrefsChanged"
extern const char *const kEventNewMedia;              // "NewMedia"
extern const char *const kEventMediaChanged;          // "MediaChanged"
extern const char *const kEventDeviceAdded;           // "kDeviceListDeviceAddedEvent"
extern const char *const kEventDeviceRemoved;         // "kDeviceListDeviceRemovedEvent"
extern const char *const kEventDeviceChanged;         // "kDeviceListDeviceChangedEvent"

// The bridge from the bus to the centre: "scans_changed" becomes "VKEngineScansChanged" (no
// user information); any other name is reported as an unhandled backend notification. The
// engine registers it for the events it forwards.
void bus_forward_to_centre(const char *name, void *object, void *userData);
