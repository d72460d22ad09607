// The saved form of a medium descriptor (block "media" of a scan's archive): what a stored
// scan keeps of its card, read back with every item checked.
#include "media/media.h"

#include <cstring>
#include <mutex>
#include <string>

#include "foundation/archive.h"
#include "foundation/belog.h"
#include "foundation/cursor.h"
#include "foundation/status.h"
#include "media/media_internal.h"

int media_archive(Medium *m, Archive *a, int refresh) {
  if (!m || !a) return kVKStatusFailed;
  int bad = 0;
  auto check = [&bad](int r) {
    if (r != 0 && bad == 0) bad = r;
  };
  check(archive_start_block(a, "media"));
  check(archive_put_string(a, "media_path", m->path.c_str()));
  check(archive_put_string(a, "name", m->name.c_str()));
  check(archive_put_string(a, "bus", m->bus.c_str()));
  check(archive_put_int64(a, "start_pos", m->start_pos));
  check(archive_put_int64(a, "stop_pos", m->stop_pos));
  check(archive_put_int64(a, "byte_pos", m->byte_pos));
  check(archive_put_int64(a, "data_pos", m->data_pos));
  check(archive_put_int64(a, "orig_start_pos", m->orig_start_pos));
  check(archive_put_int64(a, "orig_stop_pos", m->orig_stop_pos));
  check(archive_put_int(a, "type", m->type));
  check(archive_put_int(a, "slice", m->slice));
  if (refresh == 1 && media_sample_checksums(m) <= 0) {
    trace_report("%s: can't refresh csum", "media_archive");
  }
  uint32_t csum[MEDIA_NUM_CSUM];
  PartitionTable table;
  int32_t checksum_count;
  {
    std::lock_guard<std::mutex> g(media_lock());
    std::memcpy(csum, m->csum, sizeof csum);
    table = m->partition_table;
    checksum_count = m->checksum_count;
  }
  unsigned char csumBytes[4 * MEDIA_NUM_CSUM];
  for (int i = 0; i < MEDIA_NUM_CSUM; i++) cur_put_le(csumBytes + 4 * i, csum[i], 4);
  check(archive_put_int(a, "ncs", checksum_count));
  check(archive_put_bytes(a, "csum", csumBytes, sizeof csumBytes));
  check(archive_put_bytes(a, "partition_table", &table, sizeof table));
  check(archive_end_block(a, "media"));
  if (bad != 0) {
    trace_report("%s: archive error for %d", "media_archive", m->id);
    return bad;
  }
  return 0;
}

Medium *media_unarchive(Archive *a, int *status) {
  bool inBlock = false;
  auto fail = [status, a, &inBlock](Medium *m, int r) -> Medium * {
    if (m) media_remove(m);
    if (inBlock) archive_end_block(a, "media");
    if (status) *status = r;
    return nullptr;
  };
  if (!a) return fail(nullptr, kVKStatusFailed);
  // An archive without a media block is not the description of a medium.
  if (archive_start_block(a, "media") != 0) return fail(nullptr, kVKStatusArchiveUnreadable);
  inBlock = true;
  Medium *m = media_create(nullptr, nullptr, 2, MEDIA_CREATE_TEMPORARY);
  if (!m) return fail(nullptr, kVKStatusFailed);
  int st = 0;
  std::string path = archive_get_string(a, "media_path", &st);
  if (st != 0) return fail(m, kVKStatusArchiveUnreadable);
  m->name = archive_get_string(a, "name", &st);
  if (st != 0) return fail(m, kVKStatusArchiveUnreadable);
  m->bus = archive_get_string(a, "bus", &st);
  if (st != 0) return fail(m, kVKStatusArchiveUnreadable);
  int64_t *positions[] = {&m->start_pos, &m->stop_pos, &m->byte_pos, &m->data_pos,
                          &m->orig_start_pos, &m->orig_stop_pos};
  const char *names[] = {"start_pos", "stop_pos", "byte_pos", "data_pos", "orig_start_pos", "orig_stop_pos"};
  for (int i = 0; i < 6; i++) {
    if (archive_get_int64(a, names[i], positions[i]) != 0 || *positions[i] < 0) return fail(m, kVKStatusArchiveUnreadable);
  }
  if (m->stop_pos != 0 && m->stop_pos < m->start_pos) return fail(m, kVKStatusArchiveUnreadable);
  if (archive_get_int(a, "type", &m->type) != 0 || m->type < MEDIA_OTHER || m->type > MEDIA_PARTITION) {
    return fail(m, kVKStatusArchiveUnreadable);
  }
  if (archive_get_int(a, "slice", &m->slice) != 0) return fail(m, kVKStatusArchiveUnreadable);
  if (archive_get_int(a, "ncs", &m->checksum_count) != 0 || m->checksum_count < 0 ||
      m->checksum_count > MEDIA_NUM_CSUM)
    return fail(m, kVKStatusArchiveUnreadable);
  const uint8_t *data = nullptr;
  size_t length = 0;
  if (archive_get_bytes(a, "csum", &data, &length) != 0 || length != 4 * MEDIA_NUM_CSUM) {
    return fail(m, kVKStatusArchiveUnreadable);
  }
  const ByteCursor sums(data, length);
  for (int i = 0; i < MEDIA_NUM_CSUM; i++) {
    if (!sums.le32(4 * i, &m->csum[i])) return fail(m, kVKStatusArchiveUnreadable);
  }
  if (archive_get_bytes(a, "partition_table", &data, &length) != 0 || length != sizeof(PartitionTable)) {
    return fail(m, kVKStatusArchiveUnreadable);
  }
  std::memcpy(&m->partition_table, data, sizeof(PartitionTable));
  if (m->partition_table.count < 0 || m->partition_table.count > PM_MAX_ENTRIES) return fail(m, kVKStatusArchiveUnreadable);
  m->pm_type = m->partition_table.pm_type;
  inBlock = false;
  archive_end_block(a, "media");
  // The archived description wins over what the file holds now: the path is attached
  // without characterizing, so a changed image file does not pass for the saved one.
  if (m->type == MEDIA_FILE && !path.empty() && media_set_path(m, path.c_str()) != 0) return fail(m, kVKStatusFailed);
  m->characterized = true;
  if (status) *status = 0;
  return m;
}
