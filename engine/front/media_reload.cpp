// The engine's side of the media list: the reload that turns the machine's disks, the card
// files and the disk images the user added into the host's VK::Disk records, the additions
// themselves, the disk stream that reads a listed medium, and the device events.
//
// The reload runs on the command thread. It works on copies of the card-file and disk-image
// lists taken under the media mutex, and publishes the finished list as the new snapshot in one
// step under the same mutex, so a host listing media never sees a half-built list.
//
// Each disk image is opened and registered as the virtual file of its path once, when the
// first reload meets it, and stays registered until the engine shuts down: media and readers
// opened on that path keep reading the same image.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "foundation/belog.h"
#include "foundation/cx_printf.h"
#include "foundation/lstr.h"
#include "front/engine_internal.h"
#include "media/diskimage.h"
#include "foundation/fileobj.h"
#include "media/media.h"
#include "platform/linux/disks.h"
#include "scan/reattach.h"

namespace {

enum : int32_t { kBusFile = 12, kBusDiskImage = 13 };

struct MediaState {
  std::unique_ptr<CXDisksManager> disks;
  std::mutex imagesMutex;
  std::map<std::string, DiskImage *> images;  // registered for their paths, one reference each
};

MediaState *state_of(VKEngine *e) { return static_cast<MediaState *>(e->mediaState); }

std::string slashes_to_colons(std::string text) {
  std::replace(text.begin(), text.end(), '/', ':');
  return text;
}

std::string last_component(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file's identity; false when it cannot be examined. Two spellings of one file (a relative
// path, a hard link) have the same identity.
bool file_identity(const std::string &path, dev_t *dev, ino_t *ino) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  *dev = st.st_dev;
  *ino = st.st_ino;
  return true;
}

bool same_file(const std::string &a, const std::string &b) {
  dev_t da = 0, db = 0;
  ino_t ia = 0, ib = 0;
  return file_identity(a, &da, &ia) && file_identity(b, &db, &ib) && da == db && ia == ib;
}

std::string absolute_path(const std::string &path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(path, ec);
  return ec ? path : p.lexically_normal().string();
}

// Appends under the media mutex unless the same file is listed already.
bool add_unique(VKEngine *e, std::vector<std::string> &list, const std::string &path) {
  std::lock_guard<std::mutex> lock(e->mediaMutex);
  for (const std::string &listed : list) {
    if (listed == path || same_file(listed, path)) return false;
  }
  list.push_back(path);
  return true;
}

bool within(int64_t a, int64_t b) {
  // Equal, or less than 0.05 percent of the larger apart.
  int64_t larger = std::max(a, b);
  int64_t diff = a > b ? a - b : b - a;
  return diff == 0 || static_cast<double>(diff) * 2000.0 < static_cast<double>(larger);
}

void attach_volume(VK::Disk &child, const std::string &diskPath,
                   const std::vector<CXVolume> &volumes) {
  const CXVolume *chosen = nullptr;
  for (const CXVolume &v : volumes) {
    if (v.diskPath == diskPath && v.offset >= 0 && v.offset == child.startPos) {
      chosen = &v;
      break;
    }
  }
  if (chosen == nullptr) {
    for (const CXVolume &v : volumes) {
      if (v.diskPath == diskPath && !v.label.empty() && v.label == child.name && v.length > 0 &&
          within(v.length, child.size)) {
        chosen = &v;
        break;
      }
    }
  }
  if (chosen != nullptr) {
    auto volume = std::make_shared<VK::Volume>();
    volume->label = chosen->label;
    volume->drive = chosen->drive;
    volume->mountPoint = chosen->root;
    child.volume = std::move(volume);
  }
}

int64_t medium_stop(Medium *m) { return m->stop_pos > 0 ? m->stop_pos : m->orig_stop_pos; }

// Fills the file system or the partitions of a device object from its medium.
void publish_medium(VK::Disk &d, Medium *m, const std::vector<CXVolume> &volumes) {
  d.mediaId = m->id;
  if (m->partition_table.count == 0) {
    media_probe_fs(m);
    int32_t code = media_fs_code(m);
    if (code != 0) {
      m->pm_type = PM_VOLUME_ONLY;
      d.fsCode = code;
    }
    d.mapType = m->pm_type;
    return;
  }
  d.mapType = m->pm_type;
  d.fsCode = media_fs_code(m);
  for (Medium *child : media_add_partitions(m)) {
    if (child == nullptr || !child->present) continue;
    auto c = std::make_shared<VK::Disk>();
    c->mediaId = child->id;
    c->bus = d.bus;
    c->startPos = child->start_pos;
    c->stopPos = medium_stop(child);
    c->size = c->stopPos - c->startPos;
    c->devicePath = child->path;
    c->blockSize = d.blockSize;
    c->name = slashes_to_colons(child->name);
    c->altName = c->name;
    c->fsCode = media_fs_code(child);
    c->mapType = child->fs_family != 0 ? PM_VOLUME_ONLY : 0;
    c->removable = d.removable;
    c->readOnly = d.readOnly;
    c->filePath = d.filePath;
    attach_volume(*c, d.devicePath, volumes);
    d.children.push_back(std::move(c));
  }
}

std::shared_ptr<VK::Disk> device_object(VKEngine *e, const CXDisk &disk,
                                        const std::vector<CXVolume> &volumes) {
  auto d = std::make_shared<VK::Disk>();
  d->size = disk.size;
  d->stopPos = disk.size;
  d->blockSize = disk.blockSize;
  d->name = slashes_to_colons(disk_display_name(disk));
  d->bus = disk.bus <= 11 ? disk.bus : 0;
  d->devicePath = disk.path;
  d->removable = disk.removable != 0;
  d->readOnly = disk.readOnly != 0;
  if (e->callbacks->ignoresDisk(*d)) return nullptr;
  Medium *m = media_add_device(disk.path.c_str(), d->name.c_str(), disk.size,
                           media_bus_name(d->bus).c_str(), disk.removable, MEDIA_SOURCE_DEVICE,
                           MEDIA_OPT_DRIVES_ONLY | MEDIA_OPT_RECHARACTERIZE);
  if (m == nullptr) return d;
  d->startPos = m->start_pos;
  d->stopPos = medium_stop(m) > 0 ? medium_stop(m) : disk.size;
  publish_medium(*d, m, volumes);
  return d;
}

std::shared_ptr<VK::Disk> card_file_object(const std::string &path,
                                           const std::vector<CXVolume> &volumes) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || st.st_size <= 0) {
    print_message("Card file %s: no data", path.c_str());
    media_device_removed(path.c_str());  // a file that is gone is absent, like a pulled card
    return nullptr;
  }
  auto d = std::make_shared<VK::Disk>();
  d->size = st.st_size;
  d->stopPos = st.st_size;
  d->blockSize = 1;
  d->bus = kBusFile;
  d->devicePath = path;
  d->filePath = CX::String(path.c_str());
  d->name = slashes_to_colons(last_component(path));
  // Looked up among all media, not drives only: an image file is a file, and a drives-only
  // lookup would miss it and add a new medium with a new id at every reload.
  Medium *m = media_add_path(path.c_str(), d->name.c_str(), MEDIA_SOURCE_FILE, 0);
  if (m == nullptr) {
    print_message("Card file %s: not added to the media list", path.c_str());
    return nullptr;
  }
  m->bus = media_bus_name(kBusFile);
  publish_medium(*d, m, volumes);
  return d;
}

std::shared_ptr<VK::Disk> disk_image_object(VKEngine *e, const std::string &path,
                                            const std::vector<CXVolume> &volumes) {
  MediaState *s = state_of(e);
  DiskImage *image = nullptr;
  {
    std::lock_guard<std::mutex> lock(s->imagesMutex);
    auto it = s->images.find(path);
    if (it != s->images.end()) {
      image = it->second;
    } else if (disk_image_register(path.c_str(), &image) == 0 && image != nullptr) {
      s->images[path] = image;
    } else {
      print_message("Disk image %s: can't be opened", path.c_str());
      return nullptr;
    }
  }
  auto d = std::make_shared<VK::Disk>();
  d->size = static_cast<int64_t>(disk_image_sector_count(image) * DISK_IMAGE_SECTOR_SIZE);
  d->stopPos = d->size;
  d->blockSize = DISK_IMAGE_SECTOR_SIZE;
  d->bus = kBusDiskImage;
  d->devicePath = path;
  d->filePath = CX::String(path.c_str());
  d->name = slashes_to_colons(last_component(path));
  Medium *m = media_add_path(path.c_str(), d->name.c_str(), MEDIA_SOURCE_DISK_IMAGE,
                         MEDIA_OPT_DRIVES_ONLY);
  if (m == nullptr) {
    print_message("Disk image %s: not added to the media list", path.c_str());
    return nullptr;
  }
  m->bus = media_bus_name(kBusDiskImage);
  publish_medium(*d, m, volumes);
  return d;
}

// "NewMedia" and "MediaChanged" go out on the internal bus, where a hold merges repeats.
void media_poster(const char *name, Medium *medium, void *) { bus_post(name, medium); }

// Device-manager thread: the host hears the centre notification, the engine its bus event.
// The removed path is interned so that it outlives a held bus.
void disk_connected() {
  VKEnginePostNotification(VKEngineGetNotificationCenter(), kCXDiskConnected, nullptr);
  bus_post(kEventDeviceAdded, nullptr);
}

void disk_disconnected(const std::string &path) {
  CX::String interned = cx_string_intern(path.c_str());
  VKEnginePostNotification(VKEngineGetNotificationCenter(), kCXDiskDisconnected,
                           interned.object());
  bus_post(kEventDeviceRemoved, const_cast<char *>(interned.utf8()));
}

}  // namespace

// ---- Names of the host records ---------------------------------------------------------------

std::string VK::bus_name(int bus) { return media_bus_name(bus); }
std::string VK::fs_name(int fsCode) { return media_fs_name(fsCode); }
std::string VK::partition_scheme_name(int mapType, int fsCode, bool hasChildren) {
  if (mapType == PM_VOLUME_ONLY || !hasChildren) return media_fs_name(fsCode);
  return media_pm_short_name(mapType, fsCode);
}
std::string VK::Disk::busName() const { return bus_name(bus); }
std::string VK::Disk::fsName() const { return fs_name(fsCode); }
std::string VK::Disk::partitionSchemeName() const {
  return partition_scheme_name(mapType, fsCode, !children.empty());
}
std::string VK::Disk::displayName() const {
  if (hasFilePath()) return last_component(filePath.utf8());
  return altName.empty() ? name : altName;
}

void VK::node_info_set_name(NodeInfo *info, const char *utf8) {
  if (info == nullptr) return;
  copy_bounded(info->name, sizeof info->name, utf8 != nullptr ? utf8 : "", sizeof info->name - 1);
}

// ---- Engine hooks ----

namespace {
std::mutex g_rootsMutex;
CXDiskRoots g_roots;
}  // namespace

void vk_set_disk_roots(const CXDiskRoots &roots) {
  std::lock_guard<std::mutex> lock(g_rootsMutex);
  g_roots = roots;
}

CXDiskRoots vk_disk_roots() {
  std::lock_guard<std::mutex> lock(g_rootsMutex);
  return g_roots;
}

int vk_media_init(VKEngine *e) {
  auto *s = new (std::nothrow) MediaState;
  if (s == nullptr) return kVKStatusFailed;
  e->mediaState = s;
  media_set_poster(media_poster, nullptr);
  s->disks = std::make_unique<CXDisksManager>(vk_disk_roots());
  if (e->watchDevices) {
    CXDiskHooks hooks;
    hooks.connected = disk_connected;
    hooks.disconnected = disk_disconnected;
    s->disks->set_hooks(std::move(hooks));
    if (s->disks->start() != 0) print_message("Device events are not available");
  }
  return 0;
}

void vk_media_shutdown(VKEngine *e) {
  MediaState *s = state_of(e);
  if (s == nullptr) return;
  if (s->disks) s->disks->stop();
  {
    std::lock_guard<std::mutex> lock(s->imagesMutex);
    for (auto &[path, image] : s->images) {
      disk_image_unregister(path.c_str());
      disk_image_release(image);
    }
    s->images.clear();
  }
  delete s;
  e->mediaState = nullptr;
}

void vk_media_mark_absent(VKEngine *e, const char *path) {
  (void)e;
  media_device_removed(path);
}

int vk_media_reload(VKEngine *e) {
  be_set_engine_state(kBeStateReloadingMedia);
  MediaState *s = state_of(e);
  std::vector<std::string> cardFiles;
  std::vector<std::string> diskImages;
  {
    std::lock_guard<std::mutex> lock(e->mediaMutex);
    cardFiles = e->cardFiles;
    diskImages = e->diskImages;
  }
  for (const std::string &path : scan_ctx_stored_image_paths()) {
    if (std::find(cardFiles.begin(), cardFiles.end(), path) == cardFiles.end()) cardFiles.push_back(path);
  }
  VK::DiskList list;
  std::vector<CXVolume> volumes = volume_list(s->disks->roots());
  for (const CXDisk &disk : s->disks->disks()) {
    if (auto d = device_object(e, disk, volumes)) list.push_back(std::move(d));
  }
  for (const std::string &path : cardFiles) {
    vk_apply_image_map(path);
    if (auto d = card_file_object(path, volumes)) list.push_back(std::move(d));
  }
  for (const std::string &path : diskImages) {
    if (auto d = disk_image_object(e, path, volumes)) list.push_back(std::move(d));
  }
  {
    std::lock_guard<std::mutex> lock(e->mediaMutex);
    e->mediaSnapshot = std::move(list);
  }
  // An image file that is gone is absent, whoever listed it, like a pulled card.
  for (Medium *m : media_list_copy()) {
    struct stat st {};
    if (m->present && m->type == MEDIA_FILE && !m->path.empty() && stat(m->path.c_str(), &st) != 0) {
      media_device_removed(m->path.c_str());
    }
  }
  // Stored scans find their media again (or lose them) against the new list.
  scan_ctx_match_all();
  return 0;
}

std::shared_ptr<VK::Disk> vk_find_disk(VKEngine *e, int32_t mediaId) {
  if (e == nullptr || mediaId < 0) return nullptr;
  std::lock_guard<std::mutex> lock(e->mediaMutex);
  for (const auto &d : e->mediaSnapshot) {
    if (d->mediaId == mediaId) return d;
    for (const auto &c : d->children) {
      if (c->mediaId == mediaId) return c;
    }
  }
  return nullptr;
}

// ---- Public media operations -----------------------------------------------------------------

VK::DiskList VKEngineCopyMediaList(VKEngine *engine) {
  if (engine == nullptr) return {};
  std::lock_guard<std::mutex> lock(engine->mediaMutex);
  return engine->mediaSnapshot;
}

int VKEngineCheckCardFile(const CX::String &path) {
  if (path.isEmpty()) return kVKStatusFailed;
  const std::string full = absolute_path(path.utf8());
  struct stat st {};
  int status = 0;
  if (::stat(full.c_str(), &st) != 0) {
    status = kVKStatusCantOpen;
  } else if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
    status = kVKStatusFailed;
  } else if (S_ISREG(st.st_mode) && st.st_size == 0) {
    status = kVKStatusEmptyFile;
  } else if (const int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); fd >= 0) {
    char byte = 0;
    if (::pread(fd, &byte, 1, 0) != 1) status = kVKStatusCantOpen;  // holds bytes but gives none
    ::close(fd);
  } else if (errno != EACCES && errno != EPERM) {
    // A file the user may not open is read through the desktop's disk service when scanned
    // (after its password prompt); any other failure is final.
    status = kVKStatusCantOpen;
  }
  if (status != 0) print_message("Card file %s refused (status %d): %s", full.c_str(), status, std::strerror(errno));
  return status;
}

int VKEngineAddCardFile(VKEngine *engine, const CX::String &path) {
  if (engine == nullptr || path.isEmpty()) return kVKStatusFailed;
  const int status = VKEngineCheckCardFile(path);
  // A file that is not there yet is listed all the same: it shows once it is there (a card
  // file on a drive plugged in later).
  struct stat st {};
  const bool missing = ::stat(absolute_path(path.utf8()).c_str(), &st) != 0 && errno == ENOENT;
  if (status != 0 && !missing) return status;
  add_unique(engine, engine->cardFiles, absolute_path(path.utf8()));
  return status;
}

bool VKEngineAddDiskImage(VKEngine *engine, const CX::String &path) {
  if (engine == nullptr || path.isEmpty()) return false;
  std::string full = absolute_path(path.utf8());
  DiskImage *image = disk_image_open_path(full.c_str());
  if (image == nullptr) return false;
  disk_image_release(image);
  add_unique(engine, engine->diskImages, full);
  return true;
}

// ---- Disk streams ----------------------------------------------------------------------------

namespace {

struct DiskStream {
  FileObj *file = nullptr;
  int64_t start = 0;
  int64_t size = 0;
  int64_t position = 0;
};

void disk_stream_finalise(CXObject *object) {
  auto **slot = static_cast<DiskStream **>(cx_payload(object));
  if (*slot != nullptr) file_free(&(*slot)->file);
  delete *slot;
  *slot = nullptr;
}

const CXClassOps kDiskStreamOps = {nullptr, nullptr, disk_stream_finalise, nullptr, nullptr};

DiskStream *disk_stream_of(CXObject *object) {
  if (object == nullptr || cx_class_of(object) != cx_register_class(&kDiskStreamOps)) {
    return nullptr;
  }
  return *static_cast<DiskStream **>(cx_payload(object));
}

}  // namespace

CXObject *VKEngineCreateDiskStream(VKEngine *engine, const VK::Disk &disk) {
  if (engine == nullptr) return nullptr;
  FeCmdBracket cmd(engine, "VKEngineCreateDiskStream");
  // The stream has a file object of its own on the medium's path (a disk image's path reaches
  // its virtual file), so reading it never moves the positions of the command thread's media.
  Medium *m = media_by_id(disk.mediaId);
  std::string path = m != nullptr ? m->path : std::string();
  int64_t start = m != nullptr ? m->start_pos : 0;
  int64_t stop = m != nullptr ? m->stop_pos : 0;
  FileObj *file = path.empty() ? nullptr : file_open(path.c_str(), "rb", FILE_KIND_FD);
  if (file != nullptr && stop <= 0) stop = file_size(file);
  if (file == nullptr || stop <= start) {
    print_message("%s: Can't open medium %d (%s)", "VKEngineCreateDiskStream", disk.mediaId,
                  path.c_str());
    file_free(&file);
    cmd.close(kVKStatusFailed);
    return nullptr;
  }
  auto *s = new DiskStream;
  s->file = file;
  s->start = start;
  s->size = stop - start;
  CXObject *object = cx_create(cx_register_class(&kDiskStreamOps), sizeof(DiskStream *));
  if (object == nullptr) {
    file_free(&s->file);
    delete s;
    cmd.close(kVKStatusFailed);
    return nullptr;
  }
  *static_cast<DiskStream **>(cx_payload(object)) = s;
  cmd.close(kVKStatusOK);
  return object;
}

int64_t VKDiskStreamSize(CXObject *stream) {
  DiskStream *s = disk_stream_of(stream);
  return s != nullptr ? s->size : -1;
}

int VKDiskStreamSeek(CXObject *stream, int64_t position) {
  DiskStream *s = disk_stream_of(stream);
  if (s == nullptr || position < 0 || position > s->size) return kVKStatusFailed;
  s->position = position;
  return 0;
}

int64_t VKDiskStreamRead(CXObject *stream, void *buffer, int64_t length) {
  DiskStream *s = disk_stream_of(stream);
  if (s == nullptr || buffer == nullptr || length < 0) return kVKStatusFailed;
  int64_t n = std::min(length, s->size - s->position);
  if (n <= 0) return 0;
  if (file_seek(s->file, s->start + s->position) != 0) return kVKStatusFailed;
  int64_t got = file_read(s->file, buffer, n);
  if (got < 0) return kVKStatusFailed;
  s->position += got;
  return got;
}
