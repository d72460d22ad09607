// The QuickTime and ISO media module ("qtim"): QuickTime movies, MP4, M4A/M4P/M4B audio,
// M4V, 3GP, JPEG 2000, and the ISO brands of today's cameras and phones (HEIF/HEIC, AVIF,
// Canon CR3). An MP4 or 3GP file with sound tracks only (a phone's recording) is filed with
// the sound files: as M4A, or as 3GPP sound.
//
// A candidate starts with an atom (box) header whose type is "ftyp", "moov", "wide" or
// "jP  ". The parse walks the top-level atoms: each is a 32-bit big-endian size (with the
// 8-byte header; 1 = a 64-bit size follows, at least 16; 0 = runs to the end, honoured for
// "mdat" and "jp2c") and a type. Containers are entered (every child must lie inside its
// parent, depth at most 16) for the picture size, the duration, the metadata title and the
// "drms" protection mark. The file ends at its last top-level atom: where a zero header, a
// second "ftyp" or an unknown atom follows (after enough known atoms and a "moov", "meta"
// or "jp2h"), or at the limit. The major brand (and for HEIF the compatible brands) picks the
// variant, which is the span's subtype and decides folder and extension.
#include <algorithm>
#include <cstring>
#include <string>

#include "foundation/status.h"
#include "media/media.h"
#include "modules/avkit.h"
#include "modules/cursor.h"
#include "modules/props.h"

extern const FmDescriptor fm_desc_qtim;

namespace {

// ---- Module table ----

enum QtVariant : uint16_t {
  kMov = 0, kM4a, kM4p, kM4b, kMp4, kM4v, kJp2, k3gp, kHeic, kHeif, kAvif, kCr3, k3gpSound, kVariants
};

// The variants that have switches of their own, beside the module's (QuickTime) one:
// AAC audio, JPEG 2000, HEIF, AVIF and CR3 pictures.
struct Switch {
  const char *node;
  uint16_t first, last;
};
constexpr Switch kSwitches[] = {
    {"File Modules/Audio/AAC/QT.m4a", kM4a, kM4b},
    {"File Modules/Audio/3GPP/QT.3gp", k3gpSound, k3gpSound},
    {"File Modules/Images/JPEG 2000/J.jp2", kJp2, kJp2},
    {"File Modules/Images/HEIF/I.heic", kHeic, kHeif},
    {"File Modules/Images/AVIF/I.avif", kAvif, kAvif},
    {"File Modules/Images/CR3/C.cr3", kCr3, kCr3},
};

// ---- Atom table ----

// Known atom types, sorted by their 32-bit value (the types beginning with 0xA9 are known
// by that byte).
constexpr char kKnown[][5] = {
    "  in", "  ty", "AllF", "CURS", "PICT", "SelO", "TAGS", "WLOC", "acky", "actn", "alis", "altd",
    "altt", "arng", "asoc", "auto", "av1C", "avc1", "beha", "btrt", "bufr", "burl", "bwal", "bwmg",
    "bxml", "chap", "clef", "clik", "clip", "clon", "clpb", "clpd", "cmov", "cmvd", "co64", "code",
    "colr", "conn", "crgn", "crsr", "cslg", "cspd", "ctab", "ctts", "cufa", "cust", "cuvw", "dasz",
    "data", "daty", "dcom", "defi", "delm", "desc", "dflt", "dimm", "dinf", "dmax", "dmed", "dntr",
    "drct", "dref", "drep", "drfc", "drms", "drti", "drto", "drtt", "dura", "edts", "elst", "emsg",
    "end ", "enda", "enfs", "enof", "erec", "err ", "esds", "evnt", "expo", "expr", "ext ", "fcon",
    "fit ", "flag", "flap", "flov", "fov ", "free", "frma", "ftbl", "ftyp", "gmhd", "gmin", "hdlr",
    "hev1", "hinf", "hint", "hlit", "hmhd", "hnti", "hots", "href", "hsin", "hspa", "hstr", "ht  ",
    "http", "htxt", "hvc1", "hvcC", "iccp", "icnd", "id  ", "idat", "idsc", "ihdr", "iicc", "iinf",
    "ilac", "iloc", "ilst", "imag", "imap", "imct", "imda", "imgp", "imgr", "imob", "impn", "imre",
    "imrg", "imrt", "imtr", "infe", "inro", "inst", "intr", "iods", "ipco", "ipma", "iprp", "iref",
    "irot", "ispe", "itxt", "jP  ", "jp2c", "jp2h", "jp2i", "jp2p", "junk", "kmat", "left", "link",
    "list", "load", "loop", "lpct", "manu", "matt", "maxr", "maxv", "mbfh", "mdat", "mdes", "mdhd",
    "mdia", "mdra", "mehd", "meta", "mfra", "mfro", "mime", "minf", "minv", "mmdr", "moid", "momi",
    "moof", "moov", "mopa", "moro", "moti", "motn", "mp4a", "mshd", "mstr", "mthd", "mtyp", "mvex",
    "mvhd", "name", "ndhd", "nloc", "nlth", "nmhd", "nopr", "nprs", "nstd", "nump", "obid", "obji",
    "oclp", "ogrm", "olng", "omat", "omax", "omin", "oper", "oprn", "otfl", "oudt", "pack", "pan ",
    "parm", "pasp", "payt", "pcon", "pdat", "pdin", "phdr", "pict", "pitm", "pixi", "play", "pmax",
    "pnot", "prcd", "prch", "pres", "prft", "prof", "prxy", "pssh", "ptv ", "qdrg", "rdrf", "rect",
    "regi", "res ", "reso", "rhrf", "rmag", "rmcd", "rmcs", "rmda", "rmdr", "rmla", "rmqu", "rmra",
    "rmvc", "rsrc", "rtsp", "sack", "saio", "saiz", "sbgp", "scks", "scpt", "sdp ", "sdtp", "sean",
    "senc", "seqe", "sgpd", "sidx", "skip", "slau", "sloc", "sltr", "smhd", "snam", "sock", "spin",
    "sprt", "sptl", "ssix", "ssrc", "sstr", "stat", "stbl", "stcb", "stcd", "stcm", "stco", "sthd",
    "stid", "stps", "strm", "strp", "strt", "strv", "stsc", "stsd", "stsh", "stss", "stsz", "stts",
    "styp", "stz2", "subi", "subs", "sync", "tapt", "targ", "tbox", "tcmd", "tcmi", "tcon", "tcp ",
    "test", "text", "tfdt", "tfhd", "tilt", "titl", "tkhd", "tmax", "tmcd", "tmin", "top ", "tpyl",
    "traf", "trak", "tref", "trex", "trid", "trna", "trns", "trpy", "trun", "twdt", "twdu", "twen",
    "twnt", "twst", "type", "udp ", "udta", "unin", "unit", "url ", "uses", "uuid", "vars", "vbra",
    "vers", "vide", "vmhd", "vrcp", "vrni", "vrnp", "vrsc", "vrse", "vrsg", "wd  ", "whic", "why ",
    "wide", "wtxt", "xml ", "xprs",
};

constexpr uint32_t fourcc(const char *s) {
  return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 | uint8_t(s[3]);
}

bool known_atom(uint32_t type) {
  if ((type >> 24) == 0xA9) return true;
  size_t lo = 0, hi = sizeof kKnown / sizeof kKnown[0];
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    uint32_t v = fourcc(kKnown[mid]);
    if (v == type) return true;
    if (v < type) lo = mid + 1;
    else hi = mid;
  }
  return false;
}

// Containers whose children the walk enters.
bool container(uint32_t type) {
  switch (type) {
    case fourcc("moov"): case fourcc("trak"): case fourcc("mdia"): case fourcc("minf"):
    case fourcc("stbl"): case fourcc("stsd"): case fourcc("udta"): case fourcc("meta"):
    case fourcc("ilst"): case fourcc("edts"): case fourcc("dinf"): case fourcc("mvex"):
    case fourcc("moof"): case fourcc("traf"): case fourcc("iprp"): case fourcc("ipco"):
    case fourcc("jp2h"): case fourcc("tref"): case fourcc("sinf"): case fourcc("schi"):
    case fourcc("drms"): case fourcc("mfra"): case fourcc("gmhd"):
      return true;
    default:
      return false;
  }
}

// ---- The walk ----

constexpr int kMaxDepth = 16;
constexpr int kMinAtomsToEnd = 5;  // known atoms before a foreign atom may end the file

struct Atom {
  uint64_t pos = 0;
  uint64_t size = 0;   // 0 = runs to the end of its parent (or the limit)
  uint32_t type = 0;
  uint32_t header = 8;
};

struct Walk {
  MediaCursor cur;
  uint64_t start, limit;
  int atoms = 0, moovs = 0;
  bool structure = false;   // "moov", a top-level "meta" or "jp2h" met
  bool jp2 = false;
  bool prot = false;
  bool video = false, sound = false;  // the handlers of the tracks met
  uint16_t variant = kMov;
  uint32_t width = 0, height = 0;
  double duration = -1;
  uint32_t created = 0;  // the movie header's creation time, seconds since 1970
  std::string title;
  int track = 0;
  uint64_t fence;
  uint64_t last_chunk = 0;  // the furthest chunk offset of the sample tables (from the start)
  std::string why;

  Walk(Medium *m, uint64_t s, uint64_t lim) : cur(m, s, lim), start(s), limit(cur.limit()), fence(s) {}

  // The header at pos, inside [pos, end). False when it cannot be read or its size is not
  // one an atom can have.
  bool header(uint64_t pos, uint64_t end, Atom *a) {
    uint32_t size32 = 0;
    if (end < pos || end - pos < 8 || !cur.be32(pos, &size32) || !cur.be32(pos + 4, &a->type)) return false;
    a->pos = pos;
    a->header = 8;
    if (size32 == 1) {
      uint64_t big = 0;
      if (end - pos < 16 || !cur.be64(pos + 8, &big) || big < 16) return false;
      a->size = big;
      a->header = 16;
    } else if (size32 == 0) {
      a->size = 0;
    } else if (size32 < 8) {
      return false;
    } else {
      a->size = size32;
    }
    return true;
  }

  void read_brand(const Atom &a, uint64_t end);
  void read_mvhd(uint64_t body, uint64_t end);
  void read_tkhd(uint64_t body, uint64_t end);
  void read_item(uint32_t type, uint64_t body, uint64_t end);
  void read_udta_text(uint32_t type, uint64_t body, uint64_t end);
  void read_chunk_offsets(bool wide, uint64_t body, uint64_t end);
  bool children(uint32_t parent, uint64_t begin, uint64_t end, int depth, bool metadata);
};

uint16_t variant_of_brand(uint32_t brand) {
  switch (brand) {
    case fourcc("qt  "): return kMov;
    case fourcc("M4A "): return kM4a;
    case fourcc("M4P "): return kM4p;
    case fourcc("M4B "): return kM4b;
    case fourcc("M4V "): case fourcc("M4VH"): case fourcc("M4VP"): return kM4v;
    case fourcc("jp2 "): case fourcc("jpx "): return kJp2;
    case fourcc("heic"): case fourcc("heix"): case fourcc("hevc"): case fourcc("hevx"):
    case fourcc("heim"): case fourcc("heis"): return kHeic;
    case fourcc("avif"): case fourcc("avis"): return kAvif;
    case fourcc("crx "): return kCr3;
    default: break;
  }
  if ((brand >> 8) == (fourcc("3gp ") >> 8) || (brand >> 8) == (fourcc("3g2 ") >> 8) ||
      (brand >> 16) == (fourcc("3g  ") >> 16))
    return k3gp;
  return kMp4;  // isom, iso2.., mp41, mp42, avc1, and the other ISO brands
}

void Walk::read_brand(const Atom &a, uint64_t end) {
  uint32_t major = 0;
  if (!cur.be32(a.pos + a.header, &major)) return;
  variant = variant_of_brand(major);
  if (major != fourcc("mif1") && major != fourcc("msf1")) return;
  // A HEIF file of another coding: the compatible brands tell which.
  variant = kHeif;
  for (uint64_t p = a.pos + a.header + 8; p + 4 <= end && p < a.pos + a.header + 8 + 4 * 64; p += 4) {
    uint32_t b = 0;
    if (!cur.be32(p, &b)) break;
    uint16_t v = variant_of_brand(b);
    if (v == kHeic || v == kAvif) {
      variant = v;
      break;
    }
  }
}

void Walk::read_mvhd(uint64_t body, uint64_t end) {
  uint8_t version = 0;
  uint32_t scale = 0;
  uint64_t length = 0;
  uint64_t since1904 = 0;
  if (!cur.u8(body, &version)) return;
  if (version == 1) {
    if (end - body < 32 || !cur.be32(body + 20, &scale) || !cur.be64(body + 24, &length)) return;
    cur.be64(body + 4, &since1904);
  } else {
    uint32_t l32 = 0;
    if (end - body < 20 || !cur.be32(body + 12, &scale) || !cur.be32(body + 16, &l32)) return;
    length = l32;
    uint32_t c32 = 0;
    if (cur.be32(body + 4, &c32)) since1904 = c32;
  }
  // Seconds from 1904 (0 when the camera set none); kept only when it falls after 1970 and
  // within what the catalog's 32-bit dates hold.
  constexpr uint64_t k1904To1970 = 2082844800;
  if (since1904 > k1904To1970 && since1904 - k1904To1970 <= UINT32_MAX)
    created = static_cast<uint32_t>(since1904 - k1904To1970);
  if (scale && length != UINT64_MAX && length != UINT32_MAX) duration = static_cast<double>(length) / scale;
}

void Walk::read_tkhd(uint64_t body, uint64_t end) {
  uint32_t w = 0, h = 0;
  if (width || end - body < 84 || !cur.be32(end - 8, &w) || !cur.be32(end - 4, &h)) return;
  width = w >> 16;
  height = h >> 16;
}

// An item of an "ilst" list: its "data" box holds 8 bytes of header, 4 of type and 4 of
// locale before the value.
void Walk::read_item(uint32_t type, uint64_t body, uint64_t end) {
  Atom d;
  if (!header(body, end, &d) || d.type != fourcc("data") || d.size == 0 || d.header != 8 || d.size > end - body)
    return;
  if (type == fourcc("trkn")) {
    uint16_t t = 0;
    if (d.size >= 20 && cur.be16(body + 18, &t)) track = t;
    return;
  }
  if (type != fourcc("\xA9nam") || d.size <= 16 || d.size > 16 + 1024) return;
  std::string text(static_cast<size_t>(d.size - 16), '\0');
  if (cur.bytes(body + 16, text.data(), text.size())) title = text;
}

// A classic QuickTime user-data text: 16-bit length, 16-bit language, text.
void Walk::read_udta_text(uint32_t type, uint64_t body, uint64_t end) {
  uint16_t n = 0;
  if (type != fourcc("\xA9nam") || !title.empty() || end - body < 4 || !cur.be16(body, &n)) return;
  if (n == 0 || n > end - body - 4) return;
  std::string text(n, '\0');
  if (cur.bytes(body + 4, text.data(), n)) title = text;
}

// The last entry of a chunk offset table ("stco" 32-bit, "co64" 64-bit): a track's chunks
// come in file order, so it is the furthest place the track's index points at.
void Walk::read_chunk_offsets(bool wide, uint64_t body, uint64_t end) {
  uint32_t count = 0;
  const uint64_t entry = wide ? 8 : 4;
  if (end - body < 8 || !cur.be32(body + 4, &count) || count == 0 || count > (end - body - 8) / entry) return;
  const uint64_t at = body + 8 + (count - 1) * entry;
  uint64_t off = 0;
  uint32_t off32 = 0;
  if (wide ? cur.be64(at, &off) : (cur.be32(at, &off32) && ((off = off32), true))) last_chunk = std::max(last_chunk, off);
}

// Walks the children of a container in [begin, end). metadata: a user-data subtree, whose
// faults only stop its own walk. False when the structure is broken.
bool Walk::children(uint32_t parent, uint64_t begin, uint64_t end, int depth, bool metadata) {
  if (depth > kMaxDepth) return metadata;
  uint64_t pos = begin;
  if (parent == fourcc("stsd")) pos += 8;  // version, flags and entry count
  if (parent == fourcc("meta")) {
    // An ISO full box (4 bytes of version and flags first) in MP4, a plain atom in QuickTime.
    uint32_t first = 0;
    if (end - pos >= 4 && cur.be32(pos, &first) && first == 0) pos += 4;
  }
  const bool meta_tree = metadata || parent == fourcc("udta") || parent == fourcc("meta") ||
                         parent == fourcc("ilst");
  while (pos < end) {
    if (end - pos < 8) return true;  // a QuickTime list ends with a 32-bit zero
    Atom a;
    if (!header(pos, end, &a)) {
      if (cur.failed()) return false;
      return meta_tree;
    }
    if (a.size == 0) {
      if (a.type == 0) return true;
      a.size = end - pos;
    }
    if (a.size > end - pos || a.size < a.header) return meta_tree;
    const uint64_t body = pos + a.header, stop = pos + a.size;
    if (known_atom(a.type)) ++atoms;
    if (atoms >= 2) fence = std::max(fence, pos);
    if (parent == fourcc("stsd") && a.type == fourcc("drms")) prot = true;
    uint32_t handler = 0;
    if (a.type == fourcc("hdlr") && parent == fourcc("mdia") && stop - body >= 12 && cur.be32(body + 8, &handler)) {
      video = video || handler == fourcc("vide");
      sound = sound || handler == fourcc("soun");
    }
    if (a.type == fourcc("mvhd")) read_mvhd(body, stop);
    else if (a.type == fourcc("stco") || a.type == fourcc("co64")) read_chunk_offsets(a.type == fourcc("co64"), body, stop);
    else if (a.type == fourcc("tkhd")) read_tkhd(body, stop);
    if (parent == fourcc("ilst")) read_item(a.type, body, stop);
    else if (parent == fourcc("udta")) read_udta_text(a.type, body, stop);
    if (container(a.type) && !children(a.type, body, stop, depth + 1, meta_tree) && !meta_tree) return false;
    pos = stop;
  }
  return true;
}

}  // namespace

// ---- Parse ----

namespace {

// Where the walk of the top-level atoms stopped, and how.
struct TopLevel {
  uint64_t end = 0;
  bool ok = true;
  bool clean = false;       // stopped at a boundary the file may end at
  bool open_end = false;    // the last atom declared no size: it ran to the next file
  bool past_guard = false;  // a top-level atom of the file was read at or after the guard
};

// Reads the top-level atoms from the file's start until the file ends: the limit, zeros, the
// next file's "ftyp", an atom that is not the file's own, or a damaged one. guard: the first
// strong start of another file after this one's (0 = none known); an atom that declares no
// size runs up to it. A read that fails sets r's status; a damage found sets its reason.
TopLevel walk_top_level(Walk &w, uint64_t start, uint64_t guard, FmResult *r) {
  TopLevel t;
  t.end = start;
  uint64_t pos = start;
  uint32_t last = 0;
  for (;;) {
    if (pos >= w.limit || !w.cur.has(pos, 8)) {
      // The limit, or the medium's end, right at an atom boundary.
      t.end = pos;
      t.clean = true;
      return t;
    }
    Atom a;
    if (!w.header(pos, w.limit, &a)) {
      t.end = pos;
      if (w.cur.failed()) {
        r->status = kVKStatusPartlyUnreadable;
        t.ok = false;
        return t;
      }
      uint32_t size32 = 0;
      w.cur.be32(pos, &size32);
      // A header that no atom can have: foreign data after the file, or a broken file.
      if (size32 > 1 && size32 < 8 && w.atoms >= kMinAtomsToEnd && w.structure) t.clean = true;
      else t.ok = false;
      return t;
    }
    if (a.size == 0 && a.type == 0) {
      t.end = pos;  // zero-filled space after the file
      t.clean = true;
      r->flags |= SPAN_END_FOUND;
      return t;
    }
    if (a.type == fourcc("ftyp") && w.atoms > 0 && last != fourcc("jP  ")) {
      t.end = pos;  // the next file begins
      t.clean = true;
      return t;
    }
    if (!known_atom(a.type)) {
      t.end = pos;
      if (w.atoms >= kMinAtomsToEnd && w.structure) {
        t.clean = true;
      } else {
        t.ok = false;
        r->reason = "Unknown atom";
      }
      return t;
    }
    if (a.size == 0) {
      if (a.type != fourcc("mdat") && a.type != fourcc("jp2c")) {
        t.ok = w.atoms >= kMinAtomsToEnd && w.structure;
        t.end = pos;
        t.clean = t.ok;
        return t;
      }
      // Runs to the end of the file: up to the next file the block pass found, else the limit.
      a.size = (guard > pos ? guard : w.limit) - pos;
      t.open_end = true;
    }
    last = a.type;
    ++w.atoms;
    if (guard && pos >= guard) t.past_guard = true;
    if (a.type == fourcc("moov") || a.type == fourcc("jp2h") || a.type == fourcc("meta")) w.structure = true;
    if (a.type == fourcc("moov")) ++w.moovs;
    if (w.atoms >= 2) w.fence = std::max(w.fence, pos);
    uint64_t stop = 0;
    if (!cur_add(pos, a.size, &stop) || a.size < a.header) {
      t.ok = false;
      t.end = pos;
      return t;
    }
    if (stop > w.limit) {
      t.ok = false;  // runs past the limit: cut short
      t.end = w.limit;
      r->reason = "Atom past the limit";
      return t;
    }
    if (t.open_end) {
      t.end = stop;
      t.clean = true;
      return t;
    }
    if (a.type == fourcc("ftyp")) {
      w.read_brand(a, stop);
    } else if (container(a.type)) {
      if (!w.children(a.type, pos + a.header, stop, 1, false)) {
        t.ok = false;
        t.end = pos;
        r->reason = w.cur.failed() ? "Read error" : "Bad child atom";
        return t;
      }
    }
    pos = stop;
  }
}

// The file covers another file's start (the guard). It keeps those bytes only when its
// structure is whole and goes on past that start (an atom after it, a chunk index pointing
// there); the other file is then still found on its own. Otherwise the file broke off before
// the other one began: it ends there, incomplete.
void settle_over_guard(Walk &w, uint64_t start, uint64_t guard, TopLevel *t, FmResult *r) {
  const uint64_t indexed = w.last_chunk ? start + w.last_chunk : 0;
  if (t->ok && w.structure && (t->past_guard || indexed >= guard)) {
    w.fence = std::min(w.fence, guard);
    r->fence_inside = true;
  } else {
    t->ok = false;
    t->end = guard;
    w.fence = std::min(w.fence, guard);
    r->reason = "Runs over the next file";
  }
}

// The file type the walk points to: JPEG 2000, or sound alone (a phone's recording, filed with
// the sound files), or protected sound.
void settle_variant(Walk &w) {
  if (w.jp2) w.variant = kJp2;
  if (w.sound && !w.video && w.variant == kMp4) w.variant = kM4a;
  if (w.sound && !w.video && w.variant == k3gp) w.variant = k3gpSound;
  if (w.variant == kM4a && w.prot) w.variant = kM4p;
}

// The name a file's own title gives it ("01 Title.m4a"), when it has one.
void name_by_title(const Walk &w, FmResult *r) {
  if (w.title.empty()) return;
  std::string t = w.title;
  if (w.track > 0) t = (w.track < 10 ? "0" : "") + std::to_string(w.track) + " " + t;
  std::string safe = av_sanitize_name(t);
  if (!safe.empty()) r->name = safe + "." + av_extension(fm_desc_qtim, w.variant);
}

}  // namespace

FmResult qtim_parse(const AvJob &job) {
  FmResult r;
  Walk w(job.medium, job.start, job.limit);
  uint8_t first[8];
  if (!w.cur.bytes(job.start, first, 8)) {
    r.reason = "Truncated header";
    return r;
  }
  w.jp2 = std::memcmp(first + 4, "jP  ", 4) == 0;
  // The first strong start of another file after this one's start (0 = none known): the file
  // runs over it only when its own structure goes on past it.
  const uint64_t guard = fm_next_strong_start(job.scan, job.start, job.limit);
  TopLevel t = walk_top_level(w, job.start, guard, &r);
  if (guard && t.end > guard) settle_over_guard(w, job.start, guard, &t, &r);
  settle_variant(w);
  r.subtype = w.variant;
  r.dim1 = w.width;
  r.dim2 = w.height;
  r.duration = w.duration >= 0 ? w.duration : -1;
  r.date = w.created;
  r.end = t.end;
  r.fence = guard && t.end > guard ? w.fence : std::max(w.fence, t.ok ? t.end : w.fence);
  if (w.atoms <= 2 || t.end <= job.start) {
    r.status = r.status < 0 ? r.status : FM_NOT_THIS;
    r.flags = 0;
    if (r.reason.empty()) r.reason = "Too few atoms";
    return r;
  }
  if (t.ok) {
    r.status = FM_FOUND;
    if (t.clean && w.structure && !t.open_end) r.flags |= SPAN_END_FOUND;
  } else {
    // Kept, cut short: a movie whose end was overwritten still plays up to there.
    if (r.status == FM_FOUND) r.status = FM_NOT_THIS;
    r.flags = SPAN_BAD;
  }
  name_by_title(w, &r);
  return r;
}

// ---- Start test ----

namespace {

uint32_t match(FileModule *, const uint8_t *buf, int32_t len) {
  ByteCursor b(buf, len > 0 ? static_cast<uint64_t>(len) : 0);
  uint32_t size = 0, type = 0;
  if (!b.be32(0, &size) || !b.be32(4, &type)) return 0;
  switch (type) {
    case fourcc("ftyp"): {
      // A file-type atom is small and names its brand in letters, digits and blanks.
      uint8_t brand[4];
      if (size < 16 || size > 1024 || !b.bytes(8, brand, 4)) return 0;
      for (uint8_t c : brand)
        if (c < 0x20 || c > 0x7E) return 0;
      return fm_match_word(24, 0x18);
    }
    case fourcc("moov"):
    case fourcc("wide"):
      return size >= 8 ? fm_match_word(24, 0x18) : 0;
    case fourcc("jP  "):
      return size == 12 ? fm_match_word(32, 0x20) : 0;
    default:
      return 0;
  }
}

// Whether a variant is switched on. QuickTime, MP4, M4V and 3GP movies follow the module's
// own switch (the block pass asks the module only when it is on); audio off never hides a
// camera's movies.
bool variant_enabled(uint16_t variant) {
  for (const Switch &sw : kSwitches) {
    if (variant < sw.first || variant > sw.last) continue;
    PropNode *node = prop_node(sw.node, true);
    return !node || prop_get_int(node, PK_ENABLED, 1, PROP_INHERIT) != 0;
  }
  return true;
}

int parse(FileModule *m, FmParse *p) {
  static const char *const kInner[] = {"Movies/QuickTime", "Movies/MP4", "Movies/MPEG", "Audio/AAC", "Movies/DV",
                                       "Images/JPEG"};
  AvBounds bounds{true, kInner, sizeof kInner / sizeof kInner[0]};
  return av_parse(m, p, [](const AvJob &job) {
    FmResult r = qtim_parse(job);
    if (!variant_enabled(r.subtype)) {
      r.status = FM_NOT_THIS;
      r.flags = 0;
      r.reason = "Variant switched off";
    }
    return r;
  }, bounds);
}

}  // namespace

extern const FmDescriptor fm_desc_qtim = {
    .code = "qtim",
    .display_name = "QuickTime",
    .settings_name = "Built-in QuickTime module",
    .starts_var = "QT starts",
    // Subtypes are the variants, in QtVariant order.
    .types = {{"Movies/QuickTime/QT.mov"}, {"Audio/AAC/QT.m4a"}, {"Audio/AAC/QT.m4p"}, {"Audio/AAC/QT.m4b"},
              {"Movies/MP4/QT.mp4"}, {"Movies/QuickTime/QT.m4v"}, {"Images/JPEG 2000/J.jp2"},
              {"Movies/MP4/QT.3gp"}, {"Images/HEIF/I.heic"}, {"Images/HEIF/I.heif"}, {"Images/AVIF/I.avif"},
              {"Images/CR3/C.cr3"}, {"Audio/3GPP/QT.3gp"}},
    // First atoms below 16 MiB: "ftyp", "moov", "wide" or "jP  " at bytes 4 to 7.
    .start_bytes = {std::string_view("\0", 1), "", "", "", "fmwj", "toiP", "yod ", "pve "},
    .settings = {{PK_ENABLED, 1}, {PK_MAX_FILE_SIZE, 256LL << 30, 0}},
    .match = match,
    .parse = parse,
    .name = av_name,
};
