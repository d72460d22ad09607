// The engine's side of the media list (being wired to the media module).
#include "foundation/belog.h"
#include "foundation/cx_printf.h"
#include "front/engine_internal.h"

std::string VK::bus_name(int bus) { (void)bus; return std::string(); }
std::string VK::fs_name(int fsCode) { (void)fsCode; return "Unknown"; }
std::string VK::partition_scheme_name(int mapType, int fsCode, bool hasChildren) {
  (void)mapType; (void)fsCode; (void)hasChildren; return "Unknown";
}
std::string VK::Disk::busName() const { return bus_name(bus); }
std::string VK::Disk::fsName() const { return fs_name(fsCode); }
std::string VK::Disk::partitionSchemeName() const {
  return partition_scheme_name(mapType, fsCode, !children.empty());
}
std::string VK::Disk::displayName() const {
  if (hasFilePath()) {
    std::string p = filePath.utf8();
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
  }
  return altName.empty() ? name : altName;
}
void VK::node_info_set_name(NodeInfo *info, const char *utf8) {
  if (info == nullptr) return;
  copy_bounded(info->name, sizeof info->name, utf8 != nullptr ? utf8 : "", sizeof info->name - 1);
}

int vk_media_reload(VKEngine *engine) { (void)engine; return 0; }
int vk_media_init(VKEngine *engine) { (void)engine; return 0; }
void vk_media_shutdown(VKEngine *engine) { (void)engine; }
void vk_media_mark_absent(VKEngine *engine, const char *path) { (void)engine; (void)path; }
std::shared_ptr<VK::Disk> vk_find_disk(VKEngine *engine, int32_t mediaId) {
  std::lock_guard<std::mutex> lock(engine->mediaMutex);
  for (const auto &d : engine->mediaSnapshot) {
    if (d->mediaId == mediaId) return d;
    for (const auto &c : d->children) if (c->mediaId == mediaId) return c;
  }
  return nullptr;
}
void VKEngineAddCardFile(VKEngine *engine, const CX::String &path) { (void)engine; (void)path; }
bool VKEngineAddDiskImage(VKEngine *engine, const CX::String &path) { (void)engine; (void)path; return false; }
VK::DiskList VKEngineCopyMediaList(VKEngine *engine) {
  if (engine == nullptr) return {};
  std::lock_guard<std::mutex> lock(engine->mediaMutex);
  return engine->mediaSnapshot;
}
CXObject *VKEngineCreateDiskStream(VKEngine *engine, const VK::Disk &disk) { (void)engine; (void)disk; return nullptr; }
CXObject *VKEngineCopyDiskCloneQualification(VKEngine *engine, const VK::Disk &disk, bool destination) {
  (void)engine; (void)disk; (void)destination; return nullptr;
}
