// The file-module information handed to the host: the property descriptors and the
// property tree, as a typed-value stream. Labels, descriptions, choices and display names are
// localized here; paths stay internal.
#include <string>

#include "foundation/lstr.h"
#include "foundation/bytestream.h"
#include "modules/fm.h"

namespace {

// Each choice label localized on its own, joined again with ':'.
std::string localized_choices(const char *choices) {
  // A null list gives an empty string. Otherwise the list is split on every ':' and each piece is
  // passed through lstr, including empty pieces between adjacent colons.
  if (!choices) return "";
  std::string in(choices), out;
  size_t pos = 0;
  while (true) {
    size_t colon = in.find(':', pos);
    std::string label = in.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
    // The test on pos as well as on out puts a colon before every label after the first, even when
    // the first label localizes to nothing. So "a::b" still yields three fields joined by two
    // colons.
    if (!out.empty() || pos) out += ':';
    out += lstr(label.c_str());
    if (colon == std::string::npos) break;
    pos = colon + 1;
  }
  return out;
}

// Every path component localized, for the display name that a node without its own gets.
std::string last_component(const std::string &path) {
  // Gives the text after the last '/', or the whole path when it has no slash: "x/y/z" gives "z",
  // and a path ending in '/' gives an empty string.
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Every write ORs its status into rc, so one failure anywhere discards the whole stream and
// returns null. A source_filter of 0 keeps every node; any other value keeps only the nodes whose
// flags0 shares a bit with it.
CXObject *fm_copy_info(int source_filter) {
  CXObject *s = bs_create();
  if (!s) return nullptr;
  int rc = 0;
  // The descriptor count comes first, then each descriptor's fields in a fixed order; the host's
  // reader depends on this exact layout.
  rc |= bs_put_unsigned(s, BS_U32, PK_COUNT);
  for (int i = 0; i < PK_COUNT; ++i) {
    const PropDescriptor &d = kPropDescriptors[i];
    rc |= bs_put_unsigned(s, BS_U8, d.type);
    rc |= bs_put_unsigned(s, BS_U8, d.presentation);
    rc |= bs_put_unsigned(s, BS_U8, d.level);
    rc |= bs_put_signed(s, BS_I64, d.min);
    rc |= bs_put_signed(s, BS_I64, d.max);
    rc |= bs_put_string(s, d.key);
    rc |= bs_put_string(s, lstr(d.label));
    rc |= bs_put_string(s, lstr(d.description));
    rc |= bs_put_string(s, localized_choices(d.choices).c_str());
  }
  std::vector<PropNodeView> nodes = prop_snapshot();
  // The node count precedes the nodes, so it is counted in a first pass. That pass and the writing
  // loop must apply the same filter test, or the count will not match the records written.
  uint32_t count = 0;
  for (const auto &n : nodes)
    if (source_filter == 0 || (n.flags0 & source_filter)) ++count;
  rc |= bs_put_unsigned(s, BS_U32, count);
  for (const auto &n : nodes) {
    if (source_filter != 0 && !(n.flags0 & source_filter)) continue;
    rc |= bs_put_string(s, n.path.c_str());
    // A node without its own display name shows the last component of its path.
    std::string display = n.display_name.empty() ? last_component(n.path) : n.display_name;
    rc |= bs_put_string(s, lstr(display.c_str()));
    // The source bytes are written as a 32-bit length followed by the raw data.
    rc |= bs_put_unsigned(s, BS_U32, n.sources.size());
    rc |= bs_put_data(s, n.sources.data(), n.sources.size());
    rc |= bs_put_unsigned(s, BS_U8, n.leaf ? 1 : 0);
    rc |= bs_put_unsigned(s, BS_U8, n.flags0);
    rc |= bs_put_unsigned(s, BS_U8, n.flags1);
    rc |= bs_put_unsigned(s, BS_U32, n.values.size());
    for (const auto &v : n.values) {
      // The descriptor index chosen by v.desc decides the encoding. Booleans and integers are
      // written from v.i at 8, 32 or 64 bits, floats as doubles, and every other type as text.
      const PropDescriptor &d = kPropDescriptors[v.desc];
      rc |= bs_put_unsigned(s, BS_U8, static_cast<uint64_t>(v.desc));
      switch (d.type) {
        case PROP_BOOL: rc |= bs_put_signed(s, BS_I8, v.i); break;
        case PROP_INT32: rc |= bs_put_signed(s, BS_I32, v.i); break;
        case PROP_INT64: rc |= bs_put_signed(s, BS_I64, v.i); break;
        case PROP_FLOAT: rc |= bs_put_double(s, v.f); break;
        default: rc |= bs_put_string(s, v.text.c_str()); break;
      }
      // Two value flags are packed into bits: specified gives 1 and mark gives 2, so a value with
      // both becomes 3.
      uint8_t flags = static_cast<uint8_t>(((v.flags & PV_SPECIFIED) ? 1 : 0) | ((v.flags & PV_MARK) ? 2 : 0));
      rc |= bs_put_unsigned(s, BS_U8, flags);
    }
  }
  if (rc != 0) {
    cx_release(s);
    return nullptr;
  }
  // The stream is rewound so the host reads it from its first field.
  bs_rewind(s);
  return s;
}
