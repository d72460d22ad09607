// Catalog construction: the engine's folder tree with its instance splitting, ids and sequence
// numbers, the names file, and the pass that turns a scan's parsed spans into catalog rows.
//
// Folder rows are written lazily, parent first, at the moment the first file of an instance
// arrives; that is why folders without files never appear and why ids of folders and files
// interleave. The catalog database is written through CatNodeWriter so that the tree logic
// does not depend on SQLite.
#include "catalog/catbuild.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "catalog/catdb.h"
#include "catalog/fsmerge.h"
#include "foundation/engine_state.h"
#include "foundation/status.h"
#include "scan/carve.h"
#include "scan/fs_types.h"
#include "foundation/belog.h"
#include "foundation/cx_printf.h"
#include "foundation/lstr.h"
#include "foundation/progress.h"
#include "foundation/fileobj.h"
#include "modules/fm.h"
#include "scan/jpeg_reassembly.h"

namespace {

// In the order they sit below the root; shown translated (catb_instance_name).
constexpr const char *kCategories[] = {lstr_text("Archives"), lstr_text("Images"),    lstr_text("Audio"),
                                       lstr_text("Movies"),   lstr_text("Text"),      lstr_text("Documents"),
                                       lstr_text("Mail"),     lstr_text("Misc")};
constexpr const char *kNamesFile = "cbrnames";
constexpr int64_t kSpanBytes = static_cast<int64_t>(SPAN_BYTES);
constexpr int kReadRecords = 512;

struct Naming {
  std::vector<std::unique_ptr<CatFolder>> folders;  // every folder ever made; [0] = root
  // The folders of the module file types, by the type's catalog path ("Images/JPEG"): found
  // once, since folders live as long as the tree.
  std::unordered_map<std::string, CatFolder *> type_folders;
  int64_t max_dir_entries = CATB_DEFAULT_MAX_DIR_ENTRIES;
  int64_t biggest_id = CATB_ROOT_ID;
  CatNodeWriter writer{};
  bool has_writer = false;
  CarveContext *cbr = nullptr;
  // The merge with the file systems' files while carve_create_nodes runs (fsmerge.h): the
  // pieces of the span being named, and whether its file was written under the carving's
  // folders.
  const FsTypeOps *merge = nullptr;  // the file-system type the carved files meet
  uint64_t pieces_start = 0;
  std::vector<CatDbExtent> pieces;
  bool file_written = false;
  int64_t merged = 0;
  int64_t disputed = 0;

  Naming() {
    folders.push_back(std::make_unique<CatFolder>());
    CatFolder *root = folders[0].get();
    root->created = true;
    root->id = CATB_ROOT_ID;
    for (const char *c : kCategories) add_child(root, c);
  }
  CatFolder *root() { return folders[0].get(); }
  CatFolder *add_child(CatFolder *parent, const std::string &key) {
    folders.push_back(std::make_unique<CatFolder>());
    CatFolder *f = folders.back().get();
    f->key = key;
    f->parent = parent;
    f->next_sibling = parent->first_child;
    parent->first_child = f;
    return f;
  }
};

// The catalog build of the engine in use, a record of its state (foundation/engine_state.h).
Naming &naming() { return engine_state_record<Naming>(kStateCatalogBuild); }

CatFolder *find_child(CatFolder *parent, const std::string &key) {
  for (CatFolder *c = parent->first_child; c; c = c->next_sibling)
    if (c->key == key) return c;
  return nullptr;
}

// A full instance gives way to the next one. The root holds any number of entries.
void make_room(CatFolder *f) {
  Naming &n = naming();
  if (f == n.root() || n.max_dir_entries <= 0) return;
  if (f->created && f->entries >= n.max_dir_entries) {
    f->overflow_index++;
    f->created = false;
    f->entries = 0;
  }
}

// Writes the rows of f's current instance and of its ancestors that are missing. A folder
// whose row could not be written stays uncreated, so that no file row ever points at a
// parent that is not in the catalog; the next file tries again.
int ensure_created(CatFolder *f) {
  Naming &n = naming();
  if (f == n.root() || f->created) return 0;
  CatFolder *p = f->parent;
  make_room(p);
  if (ensure_created(p) != 0) return kVKStatusFailed;
  const int64_t id = ++n.biggest_id;
  const int64_t pid = p == n.root() ? CATB_ROOT_ID : p->id;
  const std::string name = catb_instance_name(f);
  if (n.has_writer && n.writer.write_folder != nullptr &&
      n.writer.write_folder(n.writer.arg, name.c_str(), id, pid) != 0)
    return kVKStatusFailed;
  f->created = true;
  f->id = id;
  f->pid = pid;
  f->entries = 0;
  p->entries++;
  return 0;
}

// Names come from card data (tags, titles); the catalog stores text, so invalid sequences
// become U+FFFD.
std::string repair_utf8(const char *text) {
  std::string out;
  const auto *s = reinterpret_cast<const unsigned char *>(text);
  size_t len = std::strlen(text);
  out.reserve(len);
  size_t i = 0;
  while (i < len) {
    unsigned char c = s[i];
    size_t need = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (c >= 0xC2 && c <= 0xDF) need = 1, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) need = 2, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) need = 3, cp = c & 0x07;
    bool ok = need > 0;
    for (size_t k = 1; ok && k <= need; ++k) {
      if (i + k >= len || (s[i + k] & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    if (ok) {
      // Overlong forms, surrogates and values past U+10FFFF are not characters.
      if ((need == 2 && cp < 0x800) || (need == 3 && cp < 0x10000) || cp > 0x10FFFF ||
          (cp >= 0xD800 && cp <= 0xDFFF))
        ok = false;
    }
    if (!ok) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(text + i, need + 1);
    i += need + 1;
  }
  return out;
}

// ---- The database behind the writer.

// A row that cannot be written is traced and left out; the pass goes on.
int traced(CatDb *db, int status, const char *fn, int place) {
  if (status != 0) {
    sqlite3 *h = catdb_handle(db);
    trace_report("%s[%d]: %s (%d)", fn, place, h != nullptr ? sqlite3_errmsg(h) : "no connection",
                 h != nullptr ? sqlite3_errcode(h) : 0);
  }
  return status;
}
int db_write_folder(void *arg, const char *name, int64_t id, int64_t pid) {
  auto *db = static_cast<CatDb *>(arg);
  return traced(db, catdb_insert_folder(db, name, id, pid), "db_write_folder", 1);
}
int db_write_file(void *arg, const CatDbNode &node) {
  auto *db = static_cast<CatDb *>(arg);
  return traced(db, catdb_insert_file(db, node), "db_write_file", 1);
}

// Sets the writer to the catalog being built for the length of the pass.
class WriterScope {
 public:
  WriterScope(CarveContext *ctx, CatDb *db) {
    CatNodeWriter w;
    w.write_folder = db_write_folder;
    w.write_file = db_write_file;
    w.arg = db;
    catb_set_writer(&w);
    catb_set_cbr(ctx);
  }
  ~WriterScope() {
    catb_set_writer(nullptr);
    catb_set_cbr(nullptr);
  }
};

void remove_quietly(const std::string &path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

}  // namespace

// ---- The folder tree.

void catb_reset_tree(int64_t max_dir_entries) {
  Naming &n = naming();
  for (auto &f : n.folders) {
    f->overflow_index = 0;
    f->next_sequence = 1;
    f->entries = 0;
    f->created = false;
    f->id = 0;
    f->pid = 0;
  }
  n.root()->created = true;
  n.root()->id = CATB_ROOT_ID;
  n.biggest_id = CATB_ROOT_ID;
  n.max_dir_entries = max_dir_entries > 0 ? max_dir_entries : 0;
}

int64_t catb_biggest_id() { return naming().biggest_id; }
CatFolder *catb_root() { return naming().root(); }

CatFolder *catb_folder_for_path(const char *path) {
  if (path == nullptr || *path == '\0') return nullptr;
  Naming &n = naming();
  CatFolder *f = n.root();
  std::string rest(path);
  size_t pos = 0;
  while (pos <= rest.size()) {
    size_t slash = rest.find('/', pos);
    if (slash == std::string::npos) slash = rest.size();
    std::string part = rest.substr(pos, slash - pos);
    if (part.empty()) return nullptr;
    CatFolder *c = find_child(f, part);
    f = c != nullptr ? c : n.add_child(f, part);
    pos = slash + 1;
  }
  return f;
}

CatFolder *catb_type_folder(const FileTypeEntry *type) {
  if (type == nullptr) return nullptr;
  auto &known = naming().type_folders;
  auto it = known.find(type->folder);
  if (it != known.end()) return it->second;
  CatFolder *folder = catb_folder_for_path(type->folder.c_str());
  if (folder != nullptr) known.emplace(type->folder, folder);
  return folder;
}

std::string catb_sequence_text(const CatFolder *folder) {
  return cx_format("%0*u", CATB_SEQUENCE_DIGITS, folder != nullptr ? folder->next_sequence : 1u);
}

std::string catb_instance_name(const CatFolder *folder) {
  if (folder == nullptr || folder->parent == nullptr) return std::string();
  // The categories (and any other folder right below the root) are shown localized.
  std::string name = folder->parent->parent == nullptr ? lstr(folder->key.c_str()) : folder->key;
  if (folder->overflow_index != 0) name += cx_format("%d", folder->overflow_index);
  return name;
}

void catb_set_writer(const CatNodeWriter *writer) {
  Naming &n = naming();
  n.has_writer = writer != nullptr;
  n.writer = writer != nullptr ? *writer : CatNodeWriter{};
}

void catb_set_cbr(CarveContext *ctx) { naming().cbr = ctx; }
CarveContext *catb_cbr() { return naming().cbr; }

// ---- Files.

int32_t catb_file_flags(uint8_t span_flags) {
  if (span_flags & SPAN_REASSEMBLED) return CATDB_FLAG_COMPLETE | CATDB_FLAG_REASSEMBLED;
  if (span_flags & SPAN_END_FOUND) return CATDB_FLAG_COMPLETE;
  if (span_flags & SPAN_BAD) return CATDB_FLAG_BAD;
  return 0;
}

int catb_add_file(CatFolder *folder, const char *name, const Span &span, int64_t date) {
  Naming &n = naming();
  if (folder == nullptr) return kVKStatusFailed;
  // The catalog stores signed 64-bit offsets and sizes.
  if (span.start > static_cast<uint64_t>(INT64_MAX) || span.end > static_cast<uint64_t>(INT64_MAX)) {
    trace_report("%s: span at %llu..%llu lies beyond the catalog's range", "catb_add_file",
                 static_cast<unsigned long long>(span.start),
                 static_cast<unsigned long long>(span.end));
    return kVKStatusFailed;
  }
  n.file_written = false;
  int32_t disputed = 0;
  if (n.merge != nullptr && n.cbr != nullptr) {
    CatCarvedFile carved;
    carved.start = span.start;
    carved.size = span.end > span.start ? span.end - span.start : 0;
    if (n.pieces_start == span.start) carved.pieces = n.pieces;
    for (const CatFolder *f = folder; f != nullptr && f != n.root(); f = f->parent)
      carved.path = f->key + "/" + carved.path;
    carved.path += repair_utf8(name != nullptr ? name : "");
    carved.captured = span.date;
    carved.flags = catb_file_flags(span.flags);
    carved.type = span.type_code;
    carved.creator = span.creator_code;
    carved.duration = span.duration;
    const int verdict = n.merge->merge_offer(n.cbr, carved);
    if (verdict == CAT_MERGE_SAME) {
      // The file system's node is the one result: nothing is written here, and the
      // sequence goes on as if it were, so the carved names stay as they were.
      if (folder->next_sequence < UINT32_MAX) folder->next_sequence++;
      n.merged++;
      return 0;
    }
    if (verdict == CAT_MERGE_DISPUTED) {
      disputed = CATDB_FLAG_DISPUTED;
      n.disputed++;
    }
  }
  make_room(folder);
  if (ensure_created(folder) != 0) return kVKStatusFailed;
  if (folder->next_sequence < UINT32_MAX) folder->next_sequence++;

  CatDbNode node;
  node.name = repair_utf8(name != nullptr ? name : "");
  node.id = ++n.biggest_id;
  node.pid = folder->id;
  node.is_dir = false;
  node.start = static_cast<int64_t>(span.start);
  node.size = span.end > span.start ? static_cast<int64_t>(span.end - span.start) : 0;
  node.date_created = date;
  node.flags = catb_file_flags(span.flags) | disputed |
               (span.date != 0 && date == static_cast<int64_t>(span.date) ? CATDB_FLAG_DATED : 0);
  node.hfs_type = span.type_code;
  node.hfs_creator = span.creator_code;
  node.duration = span.duration;
  if (n.has_writer && n.writer.write_file != nullptr && n.writer.write_file(n.writer.arg, node) != 0)
    return kVKStatusFailed;
  folder->entries++;
  n.file_written = true;
  return 0;
}

int catb_add_file_now(CatFolder *folder, const char *name, const Span &span) {
  return catb_add_file(folder, name, span, static_cast<int64_t>(std::time(nullptr)));
}

int catb_default_name_file(FileModule *m, const Span &span) {
  const FileTypeEntry *type = nullptr;
  if (m != nullptr && span.subtype < m->types.size()) type = m->types[span.subtype];
  CatFolder *folder = catb_type_folder(type);
  if (folder == nullptr) folder = catb_folder_for_path("Misc");
  std::string name = fm_default_file_name(m, span, folder->next_sequence);
  return catb_add_file_now(folder, name.c_str(), span);
}

// A descriptor module's file: in its type's folder, named by the module, created at the
// file's own date when it has one.
static int name_descriptor_file(FileModule *m, const Span &span) {
  CatFolder *folder = catb_folder_for_path(fm_type_folder(m, span.subtype).c_str());
  if (folder == nullptr) return kVKStatusFailed;
  std::string name = fm_descriptor_file_name(m, span, catb_sequence_text(folder).c_str(), catb_cbr());
  if (span.date != 0) return catb_add_file(folder, name.c_str(), span, span.date);
  return catb_add_file_now(folder, name.c_str(), span);
}

int catb_name_file(FileModule *m, const Span &span) {
  if (m != nullptr && m->desc != nullptr) return name_descriptor_file(m, span);
  return catb_default_name_file(m, span);
}

// ---- The names file.

int64_t catb_names_append(CarveContext *ctx, const char *text) {
  if (ctx == nullptr || ctx->names == nullptr || text == nullptr || *text == '\0') return kVKStatusFailed;
  int64_t offset = file_size(ctx->names);
  if (offset < 0) return kVKStatusFailed;
  if (offset == 0) {
    // A names file always starts with its head: offset 0 means "no name".
    if (file_write(ctx->names, CATB_NAMES_HEAD, sizeof CATB_NAMES_HEAD) != sizeof CATB_NAMES_HEAD)
      return kVKStatusFailed;
    offset = sizeof CATB_NAMES_HEAD;
  }
  const int64_t len = static_cast<int64_t>(std::strlen(text)) + 1;
  if (file_write(ctx->names, text, len) != len) {
    trace_report("%s: Can't append a name to %s", "catb_names_append", ctx->directory.c_str());
    return kVKStatusFailed;
  }
  return offset;
}

int catb_names_read(CarveContext *ctx, int64_t offset, char *buf, size_t cap) {
  if (buf == nullptr || cap == 0) return kVKStatusFailed;
  buf[0] = '\0';
  if (ctx == nullptr || offset < static_cast<int64_t>(sizeof CATB_NAMES_HEAD)) return kVKStatusFailed;
  FileObj *own = nullptr;
  FileObj *f = ctx->catalog_mode == CARVE_CATALOG_BUILDING ? ctx->names : nullptr;
  if (f == nullptr) {
    own = file_open(carve_join(ctx->directory, kNamesFile).c_str(), "r", FILE_KIND_FD);
    f = own;
  }
  if (f == nullptr) return kVKStatusFailed;
  int result = kVKStatusFailed;
  const int64_t size = file_size(f);
  if (size > offset && file_seek(f, offset) == 0) {
    const int64_t want = std::min<int64_t>(size - offset, static_cast<int64_t>(cap));
    std::vector<char> tmp(static_cast<size_t>(want));
    const int64_t got = file_read(f, tmp.data(), want);
    if (got > 0) {
      const char *nul = static_cast<const char *>(std::memchr(tmp.data(), '\0', static_cast<size_t>(got)));
      std::string text;
      if (nul != nullptr) {
        text.assign(tmp.data(), static_cast<size_t>(nul - tmp.data()));
      } else if (got == static_cast<int64_t>(cap)) {
        // Longer than the buffer: cut, on a character boundary.
        text.assign(tmp.data(), static_cast<size_t>(got));
        cx_utf8_cut(text, cap - 1);
      }
      // Otherwise the file ends inside the string: no name.
      if (nul != nullptr || got == static_cast<int64_t>(cap)) {
        std::memcpy(buf, text.data(), text.size());
        buf[text.size()] = '\0';
        result = static_cast<int>(text.size());
      }
    }
  }
  carve_close_file(&own);
  return result;
}

std::string catb_names_read(CarveContext *ctx, int64_t offset) {
  std::vector<char> buf(CATB_NAME_MAX + 1);
  int n = catb_names_read(ctx, offset, buf.data(), buf.size());
  return n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : std::string();
}

// ---- The scan's catalog.

CatDb *carve_catalog(CarveContext *ctx) {
  if (ctx == nullptr) return nullptr;
  if (ctx->catdb == nullptr) {
    // The context frees its catalog through the catalog's operations.
    if (ctx->catalog == nullptr) ctx->catalog = catb_catalog_ops();
    // The database's own schema step (table `nodes` and the root) is what a carving
    // catalog needs, so no owner hook is installed.
    ctx->catdb = catdb_new(ctx->directory.c_str(), CATB_ROOT_ID);
  }
  return ctx->catdb;
}

int carve_set_catalog_mode(CarveContext *ctx, int mode) {
  if (ctx == nullptr) return kVKStatusNoScan;
  // The host's thread (browsing) and the command thread (recovery) both ask for the reading
  // mode of a finished scan; only one of them may switch it.
  static std::mutex modeMutex;
  std::lock_guard<std::mutex> lock(modeMutex);
  if (mode < CARVE_CATALOG_CLOSED || mode > CARVE_CATALOG_READING) {
    add_error(kErrCatalogMode);
    trace_report("%s: Unknown catalog mode %d", "carve_set_catalog_mode", mode);
    return kVKStatusFailed;
  }
  if (mode == ctx->catalog_mode) return 0;
  // The names file belongs to the parse while no catalog mode is set.
  if (ctx->catalog_mode != CARVE_CATALOG_CLOSED) carve_close_file(&ctx->names);
  if (ctx->catdb != nullptr) catdb_close(ctx->catdb);
  ctx->catalog_mode = CARVE_CATALOG_CLOSED;
  if (mode == CARVE_CATALOG_CLOSED) return 0;

  CatDb *db = carve_catalog(ctx);
  if (db == nullptr) return kVKStatusFailed;
  if (mode == CARVE_CATALOG_BUILDING || mode == CARVE_CATALOG_APPENDING) {
    carve_close_file(&ctx->names);
    const std::string path = carve_join(ctx->directory, kNamesFile);
    ctx->names = file_open(path.c_str(), mode == CARVE_CATALOG_BUILDING ? "r" : "a", FILE_KIND_FD);
    if (ctx->names == nullptr) {
      if (mode == CARVE_CATALOG_APPENDING) add_error(kErrCatalogOpen);
      trace_report("%s: Can't open %s", "carve_set_catalog_mode", path.c_str());
      return kVKStatusFailed;
    }
    if (mode == CARVE_CATALOG_APPENDING) file_set_write_errors(ctx->names, ctx->write_errors);
  }
  int r = catdb_open(db, mode == CARVE_CATALOG_READING ? CATDB_READ : CATDB_WRITE);
  if (r != 0) {
    carve_close_file(&ctx->names);
    return r;
  }
  ctx->catalog_mode = mode;
  return 0;
}

// The pieces of a reassembled file, as the extents of the file node just written (the
// newest id).
static void catb_store_joined_extents(CarveContext *ctx, uint64_t start, const std::vector<JpegJoinRecord> &joins) {
  for (const JpegJoinRecord &j : joins) {
    if (j.start != start) continue;
    std::vector<CatDbExtent> extents;
    for (const JpegJoinExtent &e : j.extents)
      extents.push_back({static_cast<int64_t>(e.start), static_cast<int64_t>(e.length)});
    if (catdb_add_extents(ctx->catdb, catb_biggest_id(), 0, extents) != 0)
      trace_report("%s: Can't store the pieces of the file at %llu", "carve_create_nodes",
                   static_cast<unsigned long long>(start));
    return;
  }
}

int carve_create_nodes(CarveContext *ctx) {
  if (ctx == nullptr) return kVKStatusNoScan;
  ProgressScope progress(0, std::max<int64_t>(ctx->n_spans, 0));
  be_set_summary(lstr("Created $p of $P nodes"));
  trace_report("Creating CBR catalog tree");

  // A build that was cut short is redone from the start: its rows and side files go.
  carve_set_catalog_mode(ctx, CARVE_CATALOG_CLOSED);
  if (CatDb *db = carve_catalog(ctx)) {
    const std::string dbPath = catdb_get_path(db);
    const std::string dir = std::filesystem::path(dbPath).parent_path().string();
    remove_quietly(dbPath);
    remove_quietly(dbPath + "-journal");
    remove_quietly(carve_join(dir, "db-cache"));
    remove_quietly(carve_join(dir, "sel-state"));
  }
  int r = carve_set_catalog_mode(ctx, CARVE_CATALOG_BUILDING);
  if (r != 0) {
    trace_report("CBR create cat nodes aborted");
    return r;
  }
  catb_reset_tree(ctx->max_dir_entries);

  FileObj *spans = file_open(carve_join(ctx->directory, "spans").c_str(), "r", FILE_KIND_FD);
  if (spans == nullptr) {
    add_error(kErrCatalogAborted);
    trace_report("CBR create cat nodes aborted");
    carve_set_catalog_mode(ctx, CARVE_CATALOG_CLOSED);
    return kVKStatusFailed;
  }

  int result = 0;
  const std::vector<JpegJoinRecord> joins = jpeg_join_load_joins(ctx);
  if (!joins.empty()) catdb_create_extents_table(ctx->catdb);
  // Carved files that a file system of the scan lists too become one result (fsmerge.h).
  Naming &naming_ = naming();
  const FsTypeOps *merge = cat_merge_type();
  naming_.merge = merge != nullptr && merge->merge_begin(ctx)
                      ? merge
                      : nullptr;
  naming_.merged = naming_.disputed = 0;
  {
    WriterScope writer(ctx, ctx->catdb);
    const int64_t size = file_size(spans);
    const int64_t total = size > 0 ? size / kSpanBytes : 0;
    std::vector<uint8_t> buf(static_cast<size_t>(kReadRecords) * SPAN_BYTES);
    int64_t done = 0;
    while (done < total && result == 0) {
      const int64_t want = std::min<int64_t>(total - done, kReadRecords);
      const int64_t got = file_read(spans, buf.data(), want * kSpanBytes);
      if (got < kSpanBytes) {
        add_error(kErrCatalogAborted);
        trace_report("%s: Can't read span %lld of %s", "carve_create_nodes",
                     static_cast<long long>(done), ctx->directory.c_str());
        result = kVKStatusFailed;
        break;
      }
      const int64_t records = got / kSpanBytes;
      for (int64_t i = 0; i < records; ++i) {
        if (be_get_flag(kBeAbortRequested)) {
          add_error(kErrCatalogAbortRequested);
          result = kVKStatusAborted;
          break;
        }
        be_set_progress(done);
        Span s = span_decode(buf.data() + i * kSpanBytes);
        carve_translate(ctx, &s);
        ++done;
        if ((s.flags & SPAN_START) == 0) continue;
        FileModule *m = fm_find(s.fm_id);
        if (m == nullptr) {
          trace_report("No FM with fm_id %s", fm_code_text(s.fm_id).text);
          continue;
        }
        naming_.pieces_start = s.start;
        naming_.pieces.clear();
        if ((s.flags & SPAN_REASSEMBLED) != 0) {
          for (const JpegJoinRecord &j : joins) {
            if (j.start != s.start) continue;
            for (const JpegJoinExtent &e : j.extents)
              naming_.pieces.push_back({static_cast<int64_t>(e.start), static_cast<int64_t>(e.length)});
            break;
          }
        }
        if (catb_name_file(m, s) == 0 && naming_.file_written && (s.flags & SPAN_REASSEMBLED) != 0) {
          catb_store_joined_extents(ctx, s.start, joins);
        }
      }
      // A short read leaves a partial record: read on from the next whole one.
      if (got % kSpanBytes != 0 && file_seek(spans, done * kSpanBytes) != 0) {
        result = kVKStatusFailed;
        add_error(kErrCatalogAborted);
      }
    }
  }
  carve_close_file(&spans);
  if (naming_.merge != nullptr) {
    trace_report("%s: %lld carved files are file-system files, %lld disagree with one", "carve_create_nodes",
                 static_cast<long long>(naming_.merged), static_cast<long long>(naming_.disputed));
    const int stored = naming_.merge->merge_end != nullptr ? naming_.merge->merge_end(ctx, result == 0) : 0;
    if (result == 0 && stored != 0)
      trace_report("%s: what carving found could not be stored with the file systems' files (%d)",
                   "carve_create_nodes", stored);
    naming_.merge = nullptr;
  }
  naming_.pieces.clear();
  const int closed = carve_set_catalog_mode(ctx, CARVE_CATALOG_CLOSED);
  if (result != 0) {
    trace_report("CBR create cat nodes aborted");
    return result;
  }
  if (closed != 0) return closed;
  trace_report("CBR create cat nodes complete");
  return 0;
}

namespace {

// Steps 3 and 4 need only the database: the names file plays no part.
int with_catalog_for_writing(CarveContext *ctx, int (*op)(CatDb *db)) {
  if (ctx == nullptr) return kVKStatusNoScan;
  carve_set_catalog_mode(ctx, CARVE_CATALOG_CLOSED);
  CatDb *db = carve_catalog(ctx);
  if (db == nullptr) return kVKStatusFailed;
  int r = catdb_open(db, CATDB_WRITE);
  if (r != 0) return r;
  r = op(db);
  const int closed = catdb_close(db);
  return r != 0 ? r : closed;
}

int index_pid(CatDb *db) { return catdb_create_index(db, "pid"); }

}  // namespace

int carve_index_catalog(CarveContext *ctx) { return with_catalog_for_writing(ctx, index_pid); }

int carve_fill_children_counts(CarveContext *ctx) {
  return with_catalog_for_writing(ctx, catdb_fill_children_counts);
}


namespace {

void free_catalog(CarveContext *ctx) {
  carve_set_catalog_mode(ctx, CARVE_CATALOG_CLOSED);
  catdb_free(ctx->catdb);
  ctx->catdb = nullptr;
}

const CarveCatalogOps kCatalogOps = {
    carve_create_nodes,
    carve_index_catalog,
    carve_fill_children_counts,
    catb_names_append,
    [](CarveContext *ctx, int64_t offset) { return catb_names_read(ctx, offset); },
    free_catalog,
};

}  // namespace

const CarveCatalogOps *catb_catalog_ops() { return &kCatalogOps; }
