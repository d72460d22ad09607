// The start-gap statistics of a deep scan: the distances between consecutive parsed file
// starts ("gaps", written by the parse) sorted with the external key sort and traced by how
// often each occurs.
#include "scan/carve.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "foundation/belog.h"
#include "foundation/cursor.h"
#include "foundation/fileobj.h"
#include "foundation/keysort.h"
#include "foundation/lstr.h"
#include "foundation/status.h"

namespace {

// The statistics trace at most this many gap values; a card can hold millions of them.
constexpr size_t kGapTraceLines = 1000;

}  // namespace

int carve_post_scan(CarveContext *ctx) {
  if (ctx == nullptr) return kVKStatusNoScan;
  const std::string path = carve_join(ctx->directory, "gaps");
  std::error_code ec;
  uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec || size < 8) return 0;
  // The translated template is used only when it still has exactly one "%s".
  std::string title = lstr("Sorting %s start gaps");
  size_t at = title.find("%s");
  if (at == std::string::npos || title.find('%', at + 2) != std::string::npos ||
      title.find('%') != at) {
    title = "Sorting %s start gaps";
    at = title.find("%s");
  }
  title.replace(at, 2, ctx->name);
  int64_t n = keysort_sort(path.c_str(), 8, keysort_compare_i64le, ctx->sort_buffer_bytes,
                           title.c_str());
  if (n < 0) {
    add_error(kErrKeySort);
    return kVKStatusFailed;
  }
  FileObj *f = file_open(path.c_str(), "r", FILE_KIND_FD);
  if (f == nullptr) return kVKStatusFailed;
  std::vector<std::pair<int64_t, int64_t>> counts;  // (value, count) in value order
  {
    KeyFileReader reader(f, 8);
    while (const uint8_t *k = reader.next()) {
      int64_t v = static_cast<int64_t>(cur_get_le(k, 8));
      if (!counts.empty() && counts.back().first == v) {
        counts.back().second++;
      } else {
        counts.emplace_back(v, 1);
      }
    }
  }
  carve_close_file(&f);
  // By count, most frequent first; equal counts keep their value order.
  std::stable_sort(counts.begin(), counts.end(),
                   [](const auto &a, const auto &b) { return a.second > b.second; });
  size_t shown = std::min(counts.size(), kGapTraceLines);
  for (size_t i = 0; i < shown; ++i) {
    trace_report("gap[%d]: value=%llx count=%lld", static_cast<int>(i),
                 static_cast<unsigned long long>(counts[i].first),
                 static_cast<long long>(counts[i].second));
  }
  if (shown < counts.size()) {
    trace_report("gap: %zu rarer values not listed", counts.size() - shown);
  }
  return 0;
}

