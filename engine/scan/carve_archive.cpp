// The "cbr" block of the scan's archive: the carving state that lets a suspended block pass or
// parse resume, restored only when every item is present and sound.
#include "scan/carve.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/archive.h"
#include "foundation/belog.h"
#include "foundation/cursor.h"
#include "foundation/fileobj.h"
#include "foundation/status.h"
#include "modules/fm.h"

namespace {

// Writes preselect_array row by row, each element as 8 little-endian bytes, into a buffer sized as
// the array itself; decode_preselect reads the same order back, so the two loops must visit the
// elements identically.
void encode_preselect(const CarveContext *ctx, std::vector<uint8_t> *out) {
  out->resize(sizeof ctx->preselect_array);
  size_t at = 0;
  for (const auto &row : ctx->preselect_array) {
    for (uint64_t v : row) {
      cur_put_le(out->data() + at, v, 8);
      at += 8;
    }
  }
}

// Fills preselect_array in the same row-major order from a cursor over the archived bytes. A read
// the cursor refuses stops the decode with false and leaves the context partly filled, which is
// why carve_unarchive decodes into a scratch context.
bool decode_preselect(CarveContext *ctx, const ByteCursor &in) {
  uint64_t at = 0;
  for (auto &row : ctx->preselect_array) {
    for (uint64_t &v : row) {
      if (!in.le64(at, &v)) return false;
      at += 8;
    }
  }
  return true;
}

// Traces the failing function with the code it was given; a code of 0 becomes kVKStatusFailed so
// the result never reads as success.
int archive_fail(const char *fn, int code) {
  trace_report("%s: archive error for %d", fn, code);
  return code != 0 ? code : kVKStatusFailed;
}

// The list of catalog paths of the module file types known now. The list this system writes
// is empty: its codes never change between sessions.
int archive_fm_list(Archive *ar) {
  // The block always holds n of 0, the fixed entry size and an empty data item, so reading back an
  // archive written here adds no translations.
  int r = archive_start_block(ar, "fmlist");
  if (r == 0) r = archive_put_int(ar, "n", 0);
  if (r == 0) r = archive_put_int(ar, "size", static_cast<int32_t>(CARVE_FMLIST_ENTRY_SIZE));
  if (r == 0) r = archive_put_bytes(ar, "data", "", 0);
  // The block is closed even after a failed put; its status counts only when every earlier item
  // succeeded.
  int e = archive_end_block(ar, "fmlist");
  if (r == 0) r = e;
  return r != 0 ? archive_fail("archive_fm_list", r) : 0;
}

// Linear search over every module's type list for the first entry whose folder equals path; null
// entries are skipped and no match gives null.
const FileTypeEntry *find_type_by_path(const std::string &path) {
  for (FileModule *m = fm_first(); m != nullptr; m = m->next) {
    for (const FileTypeEntry *t : m->types) {
      if (t != nullptr && t->folder == path) return t;
    }
  }
  return nullptr;
}

// For each archived path that still names a type with a module, records a translation when the
// archived (fm_id, subtype) pair differs from the current one; paths no longer known are traced
// and skipped instead of failing the read.
int unarchive_fm_list(CarveContext *ctx, Archive *ar) {
  int r = archive_start_block(ar, "fmlist");
  if (r != 0) return archive_fail("unarchive_fm_list", r);
  int32_t n = 0, size = 0;
  const uint8_t *data = nullptr;
  size_t length = 0;
  r = archive_get_int(ar, "n", &n);
  if (r == 0) r = archive_get_int(ar, "size", &size);
  // n must lie in 0..CARVE_FMLIST_MAX and size must equal the entry size; a negative size cast to
  // uint32_t becomes a huge value and fails the equality as well.
  if (r == 0 && (n < 0 || static_cast<uint32_t>(n) > CARVE_FMLIST_MAX ||
                 static_cast<uint32_t>(size) != CARVE_FMLIST_ENTRY_SIZE)) {
    trace_report("%s: refusing a list of %d entries of %d bytes", "unarchive_fm_list", n,
                 size);
    r = kVKStatusArchiveUnreadable;
  }
  // The data item is read only for a nonempty list, and its length must be exactly n entries, e.g.
  // 3 entries need 3 * CARVE_FMLIST_ENTRY_SIZE bytes. With n of 0, data stays null with length 0
  // and the loop below does not run.
  if (r == 0 && n > 0) {
    r = archive_get_bytes(ar, "data", &data, &length);
    if (r == 0 && length != static_cast<size_t>(n) * CARVE_FMLIST_ENTRY_SIZE) r = kVKStatusArchiveUnreadable;
  }
  if (r == 0) {
    const ByteCursor list(data, length);
    for (int32_t i = 0; i < n; ++i) {
      // Entry i begins at i times the entry size: a 256-byte path field, then the archived id at
      // +256 and subtype at +260, each read as 32-bit little endian.
      const uint64_t e = static_cast<uint64_t>(i) * CARVE_FMLIST_ENTRY_SIZE;
      // The path is a fixed 256-byte field that need not be terminated.
      const char *field = reinterpret_cast<const char *>(list.ptr(e, 256));
      uint32_t id = 0;
      uint32_t sub = 0;
      // An entry whose fields the cursor can't supply turns the whole list into
      // kVKStatusArchiveUnreadable and ends the loop.
      if (!field || !list.le32(e + 256, &id) || !list.le32(e + 260, &sub)) {
        r = kVKStatusArchiveUnreadable;
        break;
      }
      // strnlen caps the path at the 256-byte field when it holds no terminator.
      std::string path(field, strnlen(field, 256));
      const FileTypeEntry *t = find_type_by_path(path);
      if (t == nullptr || t->module == nullptr) {
        trace_report("Archived FM path %s (fm_id=%s subtype=%x) does not exist in the current program session",
                     path.c_str(), fm_code_text(id).text, sub);
        continue;
      }
      uint32_t newId = t->module->fm_id;
      uint32_t newSub = static_cast<uint32_t>(t->subtype);
      // Pairs that still match need no entry; translate-on-read only looks at pairs that changed.
      if (newId != id || newSub != sub) {
        trace_report("Archived FM path %s: adding translation from fm_id=%s, subtype=%x to fm_id=%s, subtype=%x",
                     path.c_str(), fm_code_text(id).text, sub, fm_code_text(newId).text, newSub);
        ctx->fm_translation.push_back({id, static_cast<uint16_t>(sub), newId,
                                       static_cast<uint16_t>(newSub)});
      }
    }
  }
  // The end-of-block status replaces r only when every earlier step succeeded.
  int e = archive_end_block(ar, "fmlist");
  if (r == 0) r = e;
  return r != 0 ? archive_fail("unarchive_fm_list", r) : 0;
}

}  // namespace

// Pending span records are handed to the spans file before n_spans is archived, then every
// fixed-size item is encoded into local buffers before the first put.
int carve_archive(CarveContext *ctx, Archive *ar) {
  if (ctx == nullptr || ar == nullptr) return kVKStatusNoScan;
  carve_flush_spans(ctx);
  if (ctx->spans != nullptr) file_flush(ctx->spans);
  int r = archive_start_block(ar, "cbr");
  if (r != 0) return archive_fail("carve_archive", r);
  uint8_t span[SPAN_BYTES];
  span_encode(ctx->span, span);
  std::vector<uint8_t> pre;
  encode_preselect(ctx, &pre);
  uint8_t bins[sizeof ctx->parse.start_bin];
  // The 64 start bins are stored as 4-byte little-endian values; carve_unarchive reads them back
  // with le32 at the same 4 * i offsets.
  for (int i = 0; i < 64; ++i) cur_put_le(bins + 4 * i, ctx->parse.start_bin[i], 4);
  std::vector<uint8_t> cache(CARVE_CACHE_SLOTS * SPAN_BYTES);
  for (int i = 0; i < CARVE_CACHE_SLOTS; ++i) span_encode(ctx->parse.span_cache[i], cache.data() + i * SPAN_BYTES);

  // item counts the puts attempted, so a failure trace names the item where writing stopped; e.g.
  // a failed "fence" put is item 6.
  int item = 0;
  auto step = [&](int status) {
    ++item;
    if (r == 0 && status != 0) r = status;
  };
  // This order is the layout carve_unarchive reads back item by item; moving or adding an item
  // needs the same change there.
  step(archive_put_int64(ar, "n_spans", ctx->n_spans));
  if (r == 0) step(archive_put_bytes(ar, "span", span, sizeof span));
  if (r == 0) step(archive_put_bytes(ar, "preselect_array", pre.data(), pre.size()));
  if (r == 0) step(archive_put_int(ar, "_clear", ctx->parse.clear));
  if (r == 0) step(archive_put_int(ar, "n_strong_fils", ctx->parse.files_parsed_ok));
  if (r == 0) step(archive_put_int64(ar, "fence", static_cast<int64_t>(ctx->parse.fence)));
  if (r == 0) step(archive_put_bytes(ar, "start_bin", bins, sizeof bins));
  if (r == 0) step(archive_put_int64(ar, "bn0", ctx->parse.bn0));
  if (r == 0) step(archive_put_bytes(ar, "span_cache", cache.data(), cache.size()));
  if (r == 0) step(archive_put_int(ar, "sc_r", ctx->parse.sc_r));
  if (r == 0) step(archive_put_int(ar, "sc_w", ctx->parse.sc_w));
  if (r == 0) step(archive_put_int64(ar, "i_span", ctx->parse.i_span));
  const char *base = ctx->directory.c_str();
  // Three file references in the order spans, gaps, names; carve_unarchive reads exactly three in
  // turn.
  if (r == 0) step(archive_fp(ar, ctx->spans, base));
  if (r == 0) step(archive_fp(ar, ctx->gaps, base));
  if (r == 0) step(archive_fp(ar, ctx->names, base));
  if (r == 0) step(archive_fm_list(ar));
  // These two items come last because carve_unarchive treats them as optional.
  if (r == 0) step(archive_put_int(ar, "postprocess_step", ctx->postprocess_step));
  if (r == 0) step(archive_put_int(ar, "parse_suspended", ctx->parse_suspended ? 1 : 0));
  // The block is always closed; a failing close counts as one more item in the trace.
  int e = archive_end_block(ar, "cbr");
  if (r == 0 && e != 0) {
    r = e;
    ++item;
  }
  if (r != 0) {
    archive_fail("carve_archive", item);
    return r;
  }
  return 0;
}

// Reads the "cbr" block in carve_archive's order into a scratch context, checks the values that
// index the ring and the spans file, and only then copies them into ctx; any failure returns with
// ctx unchanged.
int carve_unarchive(CarveContext *ctx, Archive *ar) {
  if (ctx == nullptr || ar == nullptr) return kVKStatusNoScan;
  int r = archive_start_block(ar, "cbr");
  if (r != 0) return archive_fail("carve_unarchive", r);

  // Read into a scratch state; ctx changes only when everything checks out.
  auto tmp = std::make_unique<CarveContext>();
  int item = 0;
  auto step = [&](int status) {
    ++item;
    if (r == 0 && status != 0) r = status;
  };
  // Every byte item must have its exact fixed length, so the decoders below can read at fixed
  // offsets; e.g. "span" must be SPAN_BYTES long.
  auto bytes = [&](const char *name, size_t want, const uint8_t **data) {
    size_t len = 0;
    int s = archive_get_bytes(ar, name, data, &len);
    if (s == 0 && len != want) {
      trace_report("%s: %s holds %zu bytes instead of %zu", "carve_unarchive", name, len, want);
      s = kVKStatusArchiveUnreadable;
    }
    return s;
  };
  const uint8_t *p = nullptr;
  int64_t fence = 0;
  step(archive_get_int64(ar, "n_spans", &tmp->n_spans));
  if (r == 0) {
    step(bytes("span", SPAN_BYTES, &p));
    if (r == 0) tmp->span = span_decode(p);
  }
  if (r == 0) {
    step(bytes("preselect_array", sizeof tmp->preselect_array, &p));
    // The cursor is bounded to the array's size, matching the length the bytes lambda has just
    // enforced.
    if (r == 0 && !decode_preselect(tmp.get(), ByteCursor(p, sizeof tmp->preselect_array))) {
      r = kVKStatusArchiveUnreadable;
    }
  }
  if (r == 0) step(archive_get_int(ar, "_clear", &tmp->parse.clear));
  if (r == 0) step(archive_get_int(ar, "n_strong_fils", &tmp->parse.files_parsed_ok));
  if (r == 0) step(archive_get_int64(ar, "fence", &fence));
  if (r == 0) {
    step(bytes("start_bin", sizeof tmp->parse.start_bin, &p));
    // After a failed read the cursor gets length 0, and the loop below doesn't run because r is
    // already nonzero.
    const ByteCursor bins(p, r == 0 ? sizeof tmp->parse.start_bin : 0);
    for (int i = 0; r == 0 && i < 64; ++i) {
      if (!bins.le32(4 * i, &tmp->parse.start_bin[i])) r = kVKStatusArchiveUnreadable;
    }
  }
  if (r == 0) step(archive_get_int64(ar, "bn0", &tmp->parse.bn0));
  if (r == 0) {
    step(bytes("span_cache", CARVE_CACHE_SLOTS * SPAN_BYTES, &p));
    if (r == 0) {
      for (int i = 0; i < CARVE_CACHE_SLOTS; ++i) tmp->parse.span_cache[i] = span_decode(p + i * SPAN_BYTES);
    }
  }
  if (r == 0) step(archive_get_int(ar, "sc_r", &tmp->parse.sc_r));
  if (r == 0) step(archive_get_int(ar, "sc_w", &tmp->parse.sc_w));
  if (r == 0) step(archive_get_int64(ar, "i_span", &tmp->parse.i_span));
  // The file references are checked (a name outside the folder is refused); the files
  // themselves are opened by name when they are used.
  const char *base = ctx->directory.c_str();
  // Three references, as carve_archive writes them. Each is opened only to check it and is closed
  // at once; kVKStatusFailed is accepted so an archive whose file has vanished still loads.
  for (int i = 0; i < 3 && r == 0; ++i) {
    FileObj *f = nullptr;
    int s = unarchive_fp(ar, &f, base);
    carve_close_file(&f);
    // A file that is gone is found missing where it is needed (the resumed pass or parse).
    step(s == kVKStatusFailed ? 0 : s);
  }
  if (r == 0) step(unarchive_fm_list(tmp.get(), ar));
  // Items added after the first layout: absent in older archives.
  if (r == 0) {
    int32_t v = 0;
    // An absent item leaves the scratch context's default value.
    if (archive_get_int(ar, "postprocess_step", &v) == 0) tmp->postprocess_step = v;
    v = 0;
    if (archive_get_int(ar, "parse_suspended", &v) == 0) tmp->parse_suspended = v != 0;
  }
  int e = archive_end_block(ar, "cbr");
  if (r == 0 && e != 0) {
    r = e;
    ++item;
  }
  // On any read error ctx is left as it was and the first failing status is returned.
  if (r != 0) {
    archive_fail("carve_unarchive", item);
    return r;
  }

  // Values that index the ring or the spans file.
  const char *bad = nullptr;
  // A bad value would index past the ring or the spans file; e.g. sc_r equal to CARVE_CACHE_SLOTS
  // would be one slot past the end, and postprocess_step must stay in 0..4.
  if (tmp->n_spans < 0) bad = "n_spans";
  else if (tmp->parse.sc_r < 0 || tmp->parse.sc_r >= CARVE_CACHE_SLOTS) bad = "sc_r";
  else if (tmp->parse.sc_w < 0 || tmp->parse.sc_w >= CARVE_CACHE_SLOTS) bad = "sc_w";
  else if (tmp->parse.i_span < 0) bad = "i_span";
  else if (tmp->parse.bn0 < CARVE_NO_BLOCK) bad = "bn0";
  else if (tmp->postprocess_step < 0 || tmp->postprocess_step > 4) bad = "postprocess_step";
  if (bad != nullptr) {
    trace_report("%s: %s out of range", "carve_unarchive", bad);
    archive_fail("carve_unarchive", item);
    return kVKStatusArchiveUnreadable;
  }

  // Only the archived state is copied; the directory and open file handles of ctx are kept.
  ctx->n_spans = tmp->n_spans;
  ctx->span = tmp->span;
  std::memcpy(ctx->preselect_array, tmp->preselect_array, sizeof ctx->preselect_array);
  // fence was read into a signed local; it is stored into the scratch parse state so the whole
  // parse struct is copied in one assignment.
  tmp->parse.fence = static_cast<uint64_t>(fence);
  ctx->parse = tmp->parse;
  ctx->fm_translation = std::move(tmp->fm_translation);
  ctx->postprocess_step = tmp->postprocess_step;
  ctx->parse_suspended = tmp->parse_suspended;
  return 0;
}

