// The module template: a GIF-like test format made of one file (glf_module.cpp), registered
// the way the built-in list registers a module, is found by the block pass, parsed, bounded,
// counted, named and filed in its catalog folder with nothing else written for it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "catalog/catbuild.h"
#include "scan/carve.h"
#include "foundation/belog.h"
#include "foundation/display_vars.h"
#include "foundation/engine_state.h"
#include "foundation/lstr.h"
#include "foundation/progress.h"
#include "foundation/notify.h"
#include "foundation/prefs.h"
#include "media/media.h"
#include "modules/fm.h"
#include "modules/props.h"
#include "support/card_carver.h"
#include "support/test_files.h"

extern const FmDescriptor fm_desc_glf;

namespace fs = std::filesystem;

namespace {

// A GLF file of w x h with n data blocks of 200 bytes.
std::string glf(uint16_t w, uint16_t h, int blocks) {
  std::string s = "GLF9";
  s += static_cast<char>(w & 0xFF);
  s += static_cast<char>(w >> 8);
  s += static_cast<char>(h & 0xFF);
  s += static_cast<char>(h >> 8);
  for (int i = 0; i < blocks; ++i) s += static_cast<char>(200) + std::string(200, 'x');
  s += '\0';
  s += '\x3B';
  return s;
}

class TemplateModuleTest : public ::testing::Test {
 protected:
  EngineStateScope state_;  // this test's own engine state: made first, freed last
  void SetUp() override {
    lvtest::reset_module_registry();
    glf_ = fm_register_descriptor(&fm_desc_glf);  // the built-in list's line for the module
    ASSERT_NE(glf_, nullptr);
  }
  void TearDown() override {
    carver_.close();
    be_reset();
    belog_reset();
  }

  // Carves a card of size bytes holding the files at their offsets; returns the parsed spans.
  std::vector<Span> carve(size_t size, const std::vector<std::pair<std::string, uint64_t>> &files) {
    std::string image(size, '\0');
    for (const auto &[bytes, at] : files) image.replace(at, bytes.size(), bytes);
    EXPECT_TRUE(carver_.open(image));
    bool ok = false;
    std::vector<Span> out = carver_.carve(&ok);
    EXPECT_TRUE(ok);
    return out;
  }

  lvtest::CardCarver carver_{"lv-template"};
  FileModule *glf_ = nullptr;
};

TEST_F(TemplateModuleTest, TheTableGivesTheModuleItsSlotsAndSettings) {
  EXPECT_EQ(glf_->name, "GLF");
  EXPECT_EQ(glf_->max_file_size, 1 << 20);
  EXPECT_EQ(glf_->bit, fm_count() - 1);
  EXPECT_EQ(fm_path_pairs("Images/GLF"), std::vector<uint64_t>{uint64_t{fm_id("glf ")} << 16});
  const std::vector<std::string> patterns = fm_name_patterns();
  EXPECT_NE(std::find(patterns.begin(), patterns.end(), "*.glf"), patterns.end());
  EXPECT_NE(std::find(patterns.begin(), patterns.end(), "*.GLF"), patterns.end());
  PropNode *node = prop_node("File Modules/Images/GLF/G.glf", false);
  ASSERT_NE(node, nullptr);
  ASSERT_EQ(prop_set_int(node, PK_MAX_FILE_SIZE, 4096), 0);
  fm_load_all();
  EXPECT_EQ(glf_->max_file_size, 4096);
  EXPECT_EQ(fm_setting(glf_, PK_MAX_FILE_SIZE), 4096);
  // The prefilter takes the start bytes from the table.
  FmPreselect masks;
  fm_build_preselect(&masks);
  const uint64_t bit = uint64_t{1} << glf_->bit;
  EXPECT_TRUE(fm_candidates(masks, reinterpret_cast<const uint8_t *>("GLF9\1\0\1\0")) & bit);
  EXPECT_FALSE(fm_candidates(masks, reinterpret_cast<const uint8_t *>("GLF8\1\0\1\0")) & bit);
}

TEST_F(TemplateModuleTest, ACardIsCarvedCountedAndNamed) {
  const std::string a = glf(640, 480, 10), b = glf(16, 16, 1);
  std::string cut = glf(20, 20, 30);
  cut.resize(cut.size() - 1);  // no trailer: not kept
  std::vector<Span> spans = carve(1 << 16, {{a, 0}, {b, 8192}, {cut, 16384}});
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].start, 0u);
  EXPECT_EQ(spans[0].end, a.size());
  EXPECT_EQ(spans[0].flags, SPAN_START | SPAN_PARSED | SPAN_END_FOUND);
  EXPECT_EQ(spans[0].fm_id, fm_id("glf "));
  EXPECT_EQ(spans[0].dim1, 640u);
  EXPECT_EQ(spans[1].start, 8192u);
  EXPECT_EQ(spans[1].end, 8192u + b.size());
  EXPECT_EQ(carver_.context()->parse.fence, 8192u + b.size());
  ASSERT_NE(glf_->starts, nullptr);
  EXPECT_EQ(*glf_->starts, 2u);  // the parse starts the count afresh: files found

  std::vector<std::string> names;
  CatNodeWriter writer;
  writer.arg = &names;
  writer.write_folder = [](void *, const char *, int64_t, int64_t) { return 0; };
  writer.write_file = [](void *arg, const CatDbNode &node) {
    static_cast<std::vector<std::string> *>(arg)->push_back(node.name);
    return 0;
  };
  catb_set_writer(&writer);
  for (const Span &s : spans) ASSERT_EQ(catb_name_file(glf_, s), 0);
  EXPECT_EQ(names, (std::vector<std::string>{"G640x480-00001.glf", "G16x16-00002.glf"}));
}

}  // namespace
