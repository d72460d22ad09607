// The notification centre and the internal bus (see notify.h).
//
// Both keep their observers in immutable vectors behind a shared_ptr: a change builds a new
// vector under the mutex, a post takes the current pointer under the mutex and walks it with
// the mutex released. That keeps observer calls lock-free and makes additions and removals
// during a delivery safe.
#include "foundation/notify.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/belog.h"
#include "foundation/cx_string.h"
#include "foundation/engine_state.h"
#include "foundation/status.h"

// The text of each name, not the variable, is what reaches observers: the centre looks observers
// up by the string's contents, so changing a value here changes the name that host code has to
// observe.
const char *const kVKEngineScanWillStart = "VKEngineScanWillStart";
const char *const kVKEngineScanDidStop = "VKEngineScanDidStop";
const char *const kVKEngineRecoverWillStart = "VKEngineRecoverWillStart";
const char *const kVKEngineRecoverDidFinish = "VKEngineRecoverDidFinish";
const char *const kVKEngineCloneWillStart = "VKEngineCloneWillStart";
const char *const kVKEngineCloneDidFinish = "VKEngineCloneDidFinish";
const char *const kVKEngineScanDidReadSlowly = "VKEngineScanDidReadSlowly";
const char *const kVKEngineScansChanged = "VKEngineScansChanged";
const char *const kVKEngineMediaPartitionAndFormatWillStart =
    "VKEngineMediaPartitionAndFormatWillStart";
const char *const kVKEngineMediaPartitionAndFormatDidFinish =
    "VKEngineMediaPartitionAndFormatDidFinish";

// The same text is interned as the dictionary key by the vk_userinfo_ setters and looked up again
// by the getters, so a poster and an observer agree on a key only if they use the same text.
const char *const kVKKeyStatus = "Status";
const char *const kVKKeyErrorMessage = "ErrorMessage";
const char *const kVKKeyRecoverNumFiles = "RecoverNumFiles";
const char *const kVKKeyRecoverNumFolders = "RecoverNumFolders";
const char *const kVKKeyRecoverNumBytes = "RecoverNumBytes";
const char *const kVKKeyRecoverNumNotRecovered = "RecoverNumNotRecovered";
const char *const kVKKeyRecoverNumCutShort = "RecoverNumCutShort";
const char *const kVKKeyRecoverNumPartlyUnreadable = "RecoverNumPartlyUnreadable";
const char *const kVKKeyUnreadableBytes = "UnreadableBytes";
const char *const kVKKeySlowReads = "SlowReads";
const char *const kVKKeySlowBlock = "SlowBlock";
const char *const kVKKeyCloneSize = "CloneSize";
const char *const kVKKeyCloneBytesSaved = "CloneBytesSaved";
const char *const kVKKeyCloneBytesBad = "CloneBytesBad";
const char *const kVKKeyCloneBytesPending = "CloneBytesPending";
const char *const kVKKeyCloneBadAreas = "CloneBadAreas";
const char *const kVKKeyClonePass = "ClonePass";
const char *const kVKKeyCloneRate = "CloneRate";
const char *const kVKKeyCloneMapPath = "CloneMapPath";
const char *const kVKKeyCloneSummary = "CloneSummary";
const char *const kVKKeyFilePath = "FilePath";
const char *const kVKKeyIsPreview = "IsPreview";

// Bus observers are matched by comparing names as text, in deliver and in bus_forward_to_centre,
// so these values have to match what posters pass.
const char *const kEventScansChanged = "scans_changed";
const char *const kEventWorkspaceChanged = "WorkspaceChanged";
const char *const kEventEngineQuitting = "EngineQuitting";
const char *const kEventPrefsChanged = "PrefsChanged";
const char *const kEventNewMedia = "NewMedia";
const char *const kEventMediaChanged = "MediaChanged";
const char *const kEventDeviceAdded = "kDeviceListDeviceAddedEvent";
const char *const kEventDeviceRemoved = "kDeviceListDeviceRemovedEvent";
const char *const kEventDeviceChanged = "kDeviceListDeviceChangedEvent";

// ---- Notification centre ---------------------------------------------------------------------

namespace {

// One registration. Adding the same function and user data twice gives two entries, and each one
// is called.
struct CentreEntry {
  VKObserverFn fn;
  void *userData;
};
using CentreList = std::vector<CentreEntry>;

}  // namespace

// Maps a notification name to its current list. A list that has been published is never changed;
// writers swap in a new one. The transparent comparator lets find take the caller's const char *
// without building a string.
struct VKNotificationCenter {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<const CentreList>, std::less<>> observers;
};

// A function-local static is initialised once, even when several threads make the first call at
// the same time.
VKNotificationCenter *VKEngineGetNotificationCenter() {
  // Never destroyed: observers may post from threads that outlive static destruction.
  static VKNotificationCenter *centre = new VKNotificationCenter;
  return centre;
}

void VKEngineAddObserver(VKNotificationCenter *centre, const char *name, VKObserverFn fn,
                         void *userData) {
  if (centre == nullptr || name == nullptr || fn == nullptr) return;
  std::lock_guard<std::mutex> lock(centre->mutex);
  // For a name not seen before, operator[] inserts a null slot, which is why the next line starts
  // from an empty list instead of copying.
  auto &slot = centre->observers[name];
  // Copying rather than pushing into the shared vector leaves any post that is walking the old
  // vector untouched.
  auto list = slot ? std::make_shared<CentreList>(*slot) : std::make_shared<CentreList>();
  list->push_back(CentreEntry{fn, userData});
  slot = std::move(list);
}

void VKEngineRemoveObserver(VKNotificationCenter *centre, const char *name, VKObserverFn fn,
                            void *userData) {
  if (centre == nullptr || name == nullptr || fn == nullptr) return;
  std::lock_guard<std::mutex> lock(centre->mutex);
  auto it = centre->observers.find(name);
  if (it == centre->observers.end() || !it->second) return;
  // Only the first matching entry is erased, so a pair added twice stays registered once after one
  // removal.
  auto list = std::make_shared<CentreList>(*it->second);
  for (auto e = list->begin(); e != list->end(); ++e) {
    if (e->fn == fn && e->userData == userData) {
      list->erase(e);
      break;
    }
  }
  // A name whose last observer has gone is dropped from the map, so a later post of that name
  // finds nothing and returns early.
  if (list->empty()) {
    centre->observers.erase(it);
  } else {
    it->second = std::move(list);
  }
}

void VKEnginePostNotification(VKNotificationCenter *centre, const char *name,
                              CXObject *userInfo) {
  if (centre == nullptr || name == nullptr) return;
  // Holding this shared_ptr keeps the snapshot alive even if an observer removes entries and the
  // map's pointer is replaced during the loop below.
  std::shared_ptr<const CentreList> list;
  {
    std::lock_guard<std::mutex> lock(centre->mutex);
    auto it = centre->observers.find(name);
    if (it != centre->observers.end()) list = it->second;
  }
  if (!list) return;
  // The mutex is not held here. An observer added during this loop is not called for this post,
  // and one removed during it is still called.
  for (const CentreEntry &e : *list) e.fn(name, userInfo, e.userData);
}

// Posts that are already delivering keep their snapshot and finish with the observers they started
// with.
void vk_notification_center_reset() {
  VKNotificationCenter *centre = VKEngineGetNotificationCenter();
  std::lock_guard<std::mutex> lock(centre->mutex);
  centre->observers.clear();
}

CXObject *vk_userinfo_create() {
  return cx_dictionary_create(&kCXObjectCallbacks, &kCXObjectCallbacks);
}

// When wide is false the value is narrowed to int32_t. For example, 4294967301 (2^32 + 5) is
// stored as 5, so 64-bit counts such as the recovery and clone numbers need wide set.
int vk_userinfo_set_int(CXObject *info, const char *key, int64_t value, bool wide) {
  if (info == nullptr || key == nullptr) return kVKStatusFailed;
  CXObject *number = wide ? cx_number_create_int64(value)
                          : cx_number_create_int32(static_cast<int32_t>(value));
  if (number == nullptr) return kVKStatusFailed;
  int rc = cx_dictionary_set(info, cx_string_intern(key).object(), number);
  // Once the number is stored, this function gives up its own reference; the value stays alive
  // only through the dictionary.
  cx_release(number);
  return rc;
}

int vk_userinfo_set_string(CXObject *info, const char *key, const char *utf8) {
  if (info == nullptr || key == nullptr) return kVKStatusFailed;
  // A null text is stored as an empty string, so afterwards the key is present and reads back as
  // "".
  CXObject *text = cx_string_create_utf8(utf8 != nullptr ? utf8 : "");
  if (text == nullptr) return kVKStatusFailed;
  int rc = cx_dictionary_set(info, cx_string_intern(key).object(), text);
  cx_release(text);
  return rc;
}

bool vk_userinfo_get_int(const CXObject *info, const char *key, int64_t *value) {
  const void *found = nullptr;
  // A zero from cx_dictionary_get is taken to mean the key is absent.
  if (info == nullptr || key == nullptr ||
      cx_dictionary_get(info, cx_string_intern(key).object(), &found) == 0) {
    return false;
  }
  const auto *number = static_cast<const CXObject *>(found);
  if (cx_number_kind(number) < 0) return false;
  // A number of either width is read back as int64, so a caller does not need to know how it was
  // stored.
  if (value != nullptr) *value = cx_number_int64(number);
  return true;
}

bool vk_userinfo_get_string(const CXObject *info, const char *key, std::string *value) {
  const void *found = nullptr;
  if (info == nullptr || key == nullptr ||
      cx_dictionary_get(info, cx_string_intern(key).object(), &found) == 0) {
    return false;
  }
  const auto *text = static_cast<const CXObject *>(found);
  // Only an object whose class is exactly the CX string class is accepted. Any other value under
  // the key yields false, and value is left unchanged.
  if (cx_class_of(text) != cx_string_class()) return false;
  if (value != nullptr) *value = cx_string_utf8(text);
  return true;
}

// ---- Internal bus ----------------------------------------------------------------------------

namespace {

// The name is kept as a copy, so the pointer the caller passed need not outlive the registration.
struct BusEntry {
  std::string name;
  BusObserverFn fn;
  void *userData;
};
using BusList = std::vector<BusEntry>;

struct Bus {
  std::mutex mutex;
  // The list starts out empty and is only ever replaced, never set to null, so deliver and
  // bus_observe can dereference it without a check.
  std::shared_ptr<const BusList> observers = std::make_shared<BusList>();
  int holdCount = 0;
  std::vector<std::pair<std::string, void *>> pending;
};

// The bus of the engine in use (foundation/engine_state.h).
Bus &bus() { return engine_state_record<Bus>(kStateBus); }

// The names this thread is delivering now. Only a nested post on the same thread is dropped;
// another thread's post of the same name is an event of its own and is delivered.
thread_local std::vector<std::string> t_delivering;

// t_delivering works as a stack. Nested deliveries of different names on one thread push and pop
// in turn, and only a name already on the stack is dropped.
void deliver(const char *name, void *object) {
  for (const std::string &n : t_delivering) {
    if (n == name) return;
  }
  std::shared_ptr<const BusList> list;
  {
    std::lock_guard<std::mutex> lock(bus().mutex);
    list = bus().observers;
  }
  t_delivering.emplace_back(name);
  // The single list holds every event, so each post walks all registrations and keeps only those
  // whose name matches.
  for (const BusEntry &e : *list) {
    if (e.name == name) e.fn(name, object, e.userData);
  }
  t_delivering.pop_back();
}

}  // namespace

void bus_observe(const char *name, BusObserverFn fn, void *userData) {
  if (name == nullptr || fn == nullptr) return;
  Bus &b = bus();
  std::lock_guard<std::mutex> lock(b.mutex);
  // Duplicates are checked against the current list under the same lock that publishes the copy,
  // so two threads cannot both add the same triple.
  for (const BusEntry &e : *b.observers) {
    if (e.name == name && e.fn == fn && e.userData == userData) return;
  }
  auto list = std::make_shared<BusList>(*b.observers);
  list->push_back(BusEntry{name, fn, userData});
  b.observers = std::move(list);
}

void bus_unobserve(const char *name, BusObserverFn fn, void *userData) {
  if (fn == nullptr) return;
  Bus &b = bus();
  std::lock_guard<std::mutex> lock(b.mutex);
  // A new list is published even when nothing matches. With a null name, the predicate removes the
  // pair from every event name.
  auto list = std::make_shared<BusList>(*b.observers);
  std::erase_if(*list, [&](const BusEntry &e) {
    return e.fn == fn && e.userData == userData && (name == nullptr || e.name == name);
  });
  b.observers = std::move(list);
}

void bus_post(const char *name, void *object) {
  if (name == nullptr) return;
  Bus &b = bus();
  {
    std::lock_guard<std::mutex> lock(b.mutex);
    // While the bus is held, a post that repeats an already queued (name, object) pair is dropped,
    // and the queue keeps the order of first posting. For example, A(x), B(y), A(x) leaves the
    // queue as A(x), B(y).
    if (b.holdCount > 0) {
      for (const auto &p : b.pending) {
        if (p.second == object && p.first == name) return;
      }
      b.pending.emplace_back(name, object);
      return;
    }
  }
  // Delivery happens after the lock is released, so observers may post, observe or unobserve
  // without deadlocking.
  deliver(name, object);
}

void bus_hold() {
  std::lock_guard<std::mutex> lock(bus().mutex);
  bus().holdCount++;
}

void bus_release() {
  std::vector<std::pair<std::string, void *>> pending;
  {
    Bus &b = bus();
    std::lock_guard<std::mutex> lock(b.mutex);
    if (b.holdCount <= 0) {
      print_message("%s: release without a hold", "bus_release");
      return;
    }
    // Only the outermost release empties the queue. Inner releases just lower the count.
    if (--b.holdCount > 0) return;
    pending.swap(b.pending);
  }
  // The queue is replayed through bus_post rather than deliver, so if another thread takes a hold
  // in between, the replayed posts are queued again instead of bypassing that hold.
  for (const auto &p : pending) bus_post(p.first.c_str(), p.second);
}

// The object and user data are ignored: the forwarded notification carries no user information.
void bus_forward_to_centre(const char *name, void *object, void *userData) {
  (void)object;
  (void)userData;
  if (name != nullptr && std::string_view(name) == kEventScansChanged) {
    VKEnginePostNotification(VKEngineGetNotificationCenter(), kVKEngineScansChanged, nullptr);
    return;
  }
  // A null name is reported as an empty name.
  trace_report("Unhandled backend notification \"%s\"\n", name != nullptr ? name : "");
}
