// Tests of the engine front end: the typed-value byte stream, the notification centre and the
// internal bus, engine creation, the command queue and its handler frame, the FE CMD bracket,
// the control flags, shutdown, and the media operations on image files.
#include <gtest/gtest.h>

#include <algorithm>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/belog.h"
#include "foundation/cx_string.h"
#include "foundation/lstr.h"
#include "foundation/progress.h"
#include "foundation/bytestream.h"
#include "front/engine_internal.h"
#include "foundation/notify.h"
#include "foundation/fileobj.h"
#include "front/vkengine.h"
#include "support/engine_reset.h"
#include "media/diskimage.h"
#include "media/media.h"

namespace fs = std::filesystem;

namespace {

using lvtest::TempDir;



// ===== Typed-value byte stream =================================================================

struct UnsignedCase {
  int tag;
  uint64_t value;
  size_t encodedLength;  // tag byte included
};

// Each case writes one value, checks the encoded length, then reads it back from the start. The
// length is one tag byte plus a base-128 varint of seven bits per byte. So 127 takes one varint
// byte, and 128 takes two (0x80 0x01, three bytes with the tag). 65535 takes three, 0xFFFFFFFF
// five, and any value using bit 63 takes ten.
TEST(ByteStream, UnsignedValuesRoundTripWithTheirVarintLength) {
  const UnsignedCase cases[] = {
      {BS_U8, 0, 2},           {BS_U8, 127, 2},          {BS_U8, 128, 3},
      {BS_U8, 255, 3},         {BS_U16, 65535, 4},       {BS_U32, 0xFFFFFFFFu, 6},
      {BS_U64, 0, 2},          {BS_U64, uint64_t{1} << 63, 11},
      {BS_U64, UINT64_MAX, 11},
  };
  for (const UnsignedCase &c : cases) {
    SCOPED_TRACE(testing::Message() << "tag " << c.tag << " value " << c.value);
    CXObject *s = bs_create();
    ASSERT_EQ(bs_put_unsigned(s, c.tag, c.value), 0);
    EXPECT_EQ(bs_length(s), c.encodedLength);
    bs_rewind(s);
    // The read target starts non-zero, so a read that reports success for a zero value without
    // storing it fails the comparison below.
    uint64_t back = 1;
    EXPECT_EQ(bs_get_unsigned(s, c.tag, &back), 1);
    EXPECT_EQ(back, c.value);
    // A full read consumes exactly the bytes the write produced, leaving the position at the end.
    EXPECT_EQ(bs_position(s), bs_length(s));
    cx_release(s);
  }
}

// Signed values are zigzag-mapped before the varint, so the first varint byte shows the mapping: 0
// stays 0, -1 becomes 1, 1 becomes 2, -128 becomes 255 and 127 becomes 254. The minimum of each
// wider type maps to an all-ones value, whose first varint byte is 0xFF.
TEST(ByteStream, SignedValuesRoundTripThroughZigzag) {
  struct Case {
    int tag;
    int64_t value;
    uint8_t firstVarintByte;
  };
  const Case cases[] = {
      {BS_I8, 0, 0},       {BS_I8, -1, 1},     {BS_I8, 1, 2},
      {BS_I8, -128, 0xFF}, {BS_I8, 127, 0xFE}, {BS_I16, -32768, 0xFF},
      {BS_I32, INT32_MIN, 0xFF},
      {BS_I64, INT64_MIN, 0xFF},
      {BS_I64, INT64_MAX, 0xFE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "tag " << c.tag << " value " << c.value);
    CXObject *s = bs_create();
    ASSERT_EQ(bs_put_signed(s, c.tag, c.value), 0);
    // Byte 0 of the stream is the tag, so byte 1 is the first byte of the varint.
    EXPECT_EQ(bs_bytes(s)[1], c.firstVarintByte);
    bs_rewind(s);
    int64_t back = 7;
    EXPECT_EQ(bs_get_signed(s, c.tag, &back), 1);
    EXPECT_EQ(back, c.value);
    cx_release(s);
  }
}

// 256 needs nine bits, and 128 and -32769 lie just outside the signed ranges of their tags. A
// string tag is not an unsigned kind at all. Every refused put returns -1 and writes nothing, so
// the stream stays empty.
TEST(ByteStream, WriterRefusesValuesOutsideTheTagsWidth) {
  CXObject *s = bs_create();
  EXPECT_EQ(bs_put_unsigned(s, BS_U8, 256), -1);
  EXPECT_EQ(bs_put_signed(s, BS_I8, 128), -1);
  EXPECT_EQ(bs_put_signed(s, BS_I16, -32769), -1);
  EXPECT_EQ(bs_put_unsigned(s, BS_STRING, 1), -1);
  EXPECT_EQ(bs_length(s), 0u);
  cx_release(s);
}

TEST(ByteStream, VariadicMessageRoundTripsEveryKind) {
  CXObject *s = bs_create();
  // The variadic writer takes tag and value pairs until the 0 tag. A null string is accepted here
  // and is read back below as an empty string.
  ASSERT_EQ(bs_write(s, BS_I32, 9, BS_U8, 200u, BS_U16, 300u, BS_U32, 70000u, BS_U64,
                     uint64_t{1} << 40, BS_I8, -5, BS_I16, -300, BS_I64, int64_t{-1} << 40,
                     BS_FLOAT, 1.5, BS_DOUBLE, -0.25, BS_STRING, "Recovered Files", BS_STRING,
                     static_cast<const char *>(nullptr), 0),
            0);
  ASSERT_EQ(bs_put_data(s, "\0\1\2", 3), 0);
  // A null pointer with length zero is a valid empty data value; it is read back later with length
  // 0.
  ASSERT_EQ(bs_put_data(s, nullptr, 0), 0);
  ASSERT_EQ(bs_put_double(s, std::numeric_limits<double>::infinity()), 0);
  ASSERT_EQ(bs_put_float(s, std::nanf("")), 0);
  bs_rewind(s);
  // Rewinding turns the stream into a read-only one.
  EXPECT_FALSE(bs_writable(s));

  int32_t id = 0;
  uint8_t u8 = 0;
  uint16_t u16 = 0;
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  int8_t i8 = 0;
  int16_t i16 = 0;
  int64_t i64 = 0;
  float f = 0;
  double d = 0;
  const char *text = nullptr;
  const char *empty = nullptr;
  // The reader takes the same tag list with pointers and returns 1 only when every listed value
  // was read.
  ASSERT_EQ(bs_read(s, BS_I32, &id, BS_U8, &u8, BS_U16, &u16, BS_U32, &u32, BS_U64, &u64, BS_I8,
                    &i8, BS_I16, &i16, BS_I64, &i64, BS_FLOAT, &f, BS_DOUBLE, &d, BS_STRING,
                    &text, BS_STRING, &empty, 0),
            1);
  EXPECT_EQ(id, 9);
  EXPECT_EQ(u8, 200);
  EXPECT_EQ(u16, 300);
  EXPECT_EQ(u32, 70000u);
  EXPECT_EQ(u64, uint64_t{1} << 40);
  EXPECT_EQ(i8, -5);
  EXPECT_EQ(i16, -300);
  EXPECT_EQ(i64, int64_t{-1} << 40);
  EXPECT_EQ(f, 1.5f);
  EXPECT_EQ(d, -0.25);
  EXPECT_STREQ(text, "Recovered Files");
  EXPECT_STREQ(empty, "");
  const uint8_t *bytes = nullptr;
  // length starts non-zero so that the second, empty data value is seen to set it to 0.
  size_t length = 9;
  ASSERT_EQ(bs_get_data(s, &bytes, &length), 1);
  ASSERT_EQ(length, 3u);
  EXPECT_EQ(std::memcmp(bytes, "\0\1\2", 3), 0);
  ASSERT_EQ(bs_get_data(s, &bytes, &length), 1);
  EXPECT_EQ(length, 0u);
  ASSERT_EQ(bs_get_double(s, &d), 1);
  EXPECT_TRUE(std::isinf(d));
  ASSERT_EQ(bs_get_float(s, &f), 1);
  EXPECT_TRUE(std::isnan(f));
  // The infinite double and NaN float take their fixed widths, and no byte is left unread.
  EXPECT_EQ(bs_position(s), bs_length(s));
  cx_release(s);
}

TEST(ByteStream, FloatsAreStoredLittleEndian) {
  CXObject *s = bs_create();
  ASSERT_EQ(bs_put_float(s, 1.0f), 0);  // 0x3F800000
  const uint8_t expected[] = {BS_FLOAT, 0x00, 0x00, 0x80, 0x3F};
  ASSERT_EQ(bs_length(s), sizeof expected);
  EXPECT_EQ(std::memcmp(bs_bytes(s), expected, sizeof expected), 0);
  cx_release(s);
}

// bs_read returns 0 at the first tag that differs. It keeps the values read before the mismatch
// and leaves the later targets as they were.
TEST(ByteStream, ReaderStopsAtTheFirstValueOfAnotherTag) {
  CXObject *s = bs_create();
  ASSERT_EQ(bs_write(s, BS_I32, 1, BS_STRING, "x", 0), 0);
  bs_rewind(s);
  int32_t a = 0;
  int32_t b = 42;
  EXPECT_EQ(bs_read(s, BS_I32, &a, BS_I32, &b, 0), 0);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 42);  // untouched
  const char *text = nullptr;
  EXPECT_EQ(bs_read(s, BS_STRING, &text, 0), 1);  // the failed read did not move
  EXPECT_STREQ(text, "x");
  cx_release(s);
}

// Untrusted bytes (the catalog's cache file) must fail cleanly, never read past the end.
TEST(ByteStream, MalformedInputFailsWithoutOverreading) {
  // Each case is a short byte sequence that one reader must reject. kind picks which reader is
  // used.
  struct Case {
    const char *what;
    std::vector<uint8_t> bytes;
    int kind;  // 0 unsigned u64, 1 u8, 2 string, 3 data, 4 signed i8, 5 double
  };
  // The worked numbers behind the cases: 0xAC 0x02 is 44 + 2×128 = 300, too big for u8. The data
  // length 0x80 0x80 0x80 0x80 0x10 is 0x10 shifted left by 28, which is 2^32, beyond a u32. 0x80
  // 0x02 is 256, whose zigzag value 128 lies outside i8. Nine varint bytes carry 63 bits, so a
  // tenth byte may add only the lowest bit.
  const Case cases[] = {
      {"truncated varint", {BS_U64, 0x80, 0x80}, 0},
      {"tag only", {BS_U64}, 0},
      {"11-byte varint", {BS_U64, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01},
       0},
      {"tenth byte above 64 bits", {BS_U64, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02},
       0},
      {"u8 value 300", {BS_U8, 0xAC, 0x02}, 1},
      {"string without NUL", {BS_STRING, 'a', 'b', 'c'}, 2},
      {"data length beyond the end", {BS_DATA, BS_U32, 0x10, 'a', 'b'}, 3},
      {"data length of 2^32", {BS_DATA, BS_U32, 0x80, 0x80, 0x80, 0x80, 0x10}, 3},
      {"data without its length tag", {BS_DATA, BS_U8, 0x01, 'a'}, 3},
      {"i8 zigzag 256", {BS_I8, 0x80, 0x02}, 4},
      {"short double", {BS_DOUBLE, 1, 2, 3}, 5},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // An exact-size heap copy, so that ASan sees any read past it.
    CXObject *s = bs_create_from_bytes(c.bytes.data(), c.bytes.size());
    ASSERT_NE(s, nullptr);
    uint64_t u = 0;
    int64_t i = 0;
    const char *text = nullptr;
    const uint8_t *bytes = nullptr;
    size_t length = 0;
    double d = 0;
    // ok starts at 1, so a case that matched no branch of the switch fails the expectation below.
    int ok = 1;
    switch (c.kind) {
      case 0: ok = bs_get_unsigned(s, BS_U64, &u); break;
      case 1: ok = bs_get_unsigned(s, BS_U8, &u); break;
      case 2: ok = bs_get_string(s, &text); break;
      case 3: ok = bs_get_data(s, &bytes, &length); break;
      case 4: ok = bs_get_signed(s, BS_I8, &i); break;
      case 5: ok = bs_get_double(s, &d); break;
    }
    EXPECT_EQ(ok, 0);
    // Every failed read leaves the position at 0, so nothing is skipped past a bad value.
    EXPECT_EQ(bs_position(s), 0u);
    cx_release(s);
  }
}

// A stream made from given bytes is read-only: puts return -1 and the length stays at the two
// bytes it was made from. The null-stream calls are expected to return 0.
TEST(ByteStream, ReadOnlyStreamRefusesWrites) {
  const uint8_t bytes[] = {BS_U8, 1};
  CXObject *s = bs_create_from_bytes(bytes, sizeof bytes);
  EXPECT_EQ(bs_put_unsigned(s, BS_U8, 2), -1);
  EXPECT_EQ(bs_put_string(s, "x"), -1);
  EXPECT_EQ(bs_length(s), 2u);
  cx_release(s);
  EXPECT_EQ(bs_length(nullptr), 0u);
  EXPECT_EQ(bs_get_string(nullptr, nullptr), 0);
}

// ===== Notification centre =====================================================================

struct Calls {
  // A mutex guards the log because observers may be called on other threads; get returns a copy so
  // the caller reads it without holding the lock.
  std::mutex mutex;
  std::vector<std::string> log;
  void add(const std::string &s) {
    std::lock_guard<std::mutex> lock(mutex);
    log.push_back(s);
  }
  std::vector<std::string> get() {
    std::lock_guard<std::mutex> lock(mutex);
    return log;
  }
};

// These observers prefix the notification name with "a:" or "b:", so the log shows which
// registered pair ran.
void record_a(const char *name, CXObject *, void *data) {
  static_cast<Calls *>(data)->add(std::string("a:") + name);
}
void record_b(const char *name, CXObject *, void *data) {
  static_cast<Calls *>(data)->add(std::string("b:") + name);
}

class NotifyTest : public testing::Test {
 protected:
  // Engine state is reset before and after each test, so observers added in one test never reach
  // another.
  void SetUp() override { lvtest::reset_engine_state(); }
  void TearDown() override { lvtest::reset_engine_state(); }
};

// A duplicate registration of one function and data pointer gets one call per registration, and a
// null centre or a null name is ignored. A remove takes off only one of the duplicates, and a post
// of a name with no observers does nothing.
TEST_F(NotifyTest, CentreCallsEachAddedPairAndRemovesOneAtATime) {
  VKNotificationCenter *c = VKEngineGetNotificationCenter();
  Calls calls;
  VKEngineAddObserver(c, "N", record_a, &calls);
  VKEngineAddObserver(c, "N", record_a, &calls);
  VKEngineAddObserver(c, "N", record_b, &calls);
  VKEngineAddObserver(c, "Other", record_b, &calls);
  VKEngineAddObserver(nullptr, "N", record_b, &calls);
  VKEngineAddObserver(c, nullptr, record_b, &calls);
  VKEnginePostNotification(c, "N", nullptr);
  EXPECT_EQ(calls.get(), (std::vector<std::string>{"a:N", "a:N", "b:N"}));
  VKEngineRemoveObserver(c, "N", record_a, &calls);
  // The log is cleared without the lock; no other thread posts in this test.
  calls.log.clear();
  VKEnginePostNotification(c, "N", nullptr);
  VKEnginePostNotification(c, "Never", nullptr);
  EXPECT_EQ(calls.get(), (std::vector<std::string>{"a:N", "b:N"}));
}

// SelfEditing carries the centre so that its observer can change the observer list from inside a
// post.
struct SelfEditing {
  VKNotificationCenter *centre;
  Calls calls;
  int round = 0;
};

// Each call appends twenty record_b observers under the posted name and then removes itself, so it
// runs at most once.
void adds_and_removes_itself(const char *name, CXObject *, void *data) {
  auto *s = static_cast<SelfEditing *>(data);
  s->calls.add("self");
  // Growing the list while it is walked, then taking this observer off.
  for (int i = 0; i < 20; i++) VKEngineAddObserver(s->centre, name, record_b, &s->calls);
  VKEngineRemoveObserver(s->centre, name, adds_and_removes_itself, data);
}

TEST_F(NotifyTest, ObserverMayAddAndRemoveObserversDuringAPost) {
  SelfEditing s{VKEngineGetNotificationCenter(), {}, 0};
  VKEngineAddObserver(s.centre, "N", adds_and_removes_itself, &s);
  VKEngineAddObserver(s.centre, "N", record_a, &s.calls);
  VKEnginePostNotification(s.centre, "N", nullptr);
  // This post walks the list as it was when it began.
  EXPECT_EQ(s.calls.get(), (std::vector<std::string>{"self", "a:N"}));
  s.calls.log.clear();
  // The second post sees the edited list: the self-removing observer is gone, and the twenty
  // record_b entries follow record_a.
  VKEnginePostNotification(s.centre, "N", nullptr);
  EXPECT_EQ(s.calls.get().size(), 21u);  // a, then the 20 added
}

// Only notifications whose user info carries a status are logged, so lines from record_b ("b:...")
// are not counted below.
void read_status(const char *, CXObject *info, void *data) {
  int64_t status = 0;
  if (vk_userinfo_get_int(info, kVKKeyStatus, &status)) {
    static_cast<Calls *>(data)->add("status " + std::to_string(status));
  }
}

TEST_F(NotifyTest, PostsFromOtherThreadsReachObserversWithTheirUserInfo) {
  VKNotificationCenter *c = VKEngineGetNotificationCenter();
  Calls calls;
  VKEngineAddObserver(c, kVKEngineScanDidStop, read_status, &calls);
  std::vector<std::thread> threads;
  // Four threads each post 50 notifications tagged with their own negative index as the status,
  // 200 posts in all.
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([c, t] {
      for (int i = 0; i < 50; i++) {
        CXObject *info = vk_userinfo_create();
        vk_userinfo_set_int(info, kVKKeyStatus, -t);
        VKEnginePostNotification(c, kVKEngineScanDidStop, info);
        cx_release(info);
      }
    });
  }
  // Observers come and go while the posts run.
  for (int i = 0; i < 100; i++) {
    VKEngineAddObserver(c, kVKEngineScanDidStop, record_b, &calls);
    VKEngineRemoveObserver(c, kVKEngineScanDidStop, record_b, &calls);
  }
  for (std::thread &t : threads) t.join();
  int statuses = 0;
  for (const std::string &s : calls.get()) statuses += s.rfind("status", 0) == 0;
  // All 200 posts reached read_status, even though other observers of the same name were added and
  // removed meanwhile.
  EXPECT_EQ(statuses, 200);
}

// ===== Internal bus ============================================================================

struct BusRecord {
  // BusRecord keeps the (name, object) pairs the bus delivers; tests read events directly once no
  // other thread posts.
  std::mutex mutex;
  std::vector<std::pair<std::string, void *>> events;
  void add(const char *name, void *object) {
    std::lock_guard<std::mutex> lock(mutex);
    events.emplace_back(name, object);
  }
};

void bus_record(const char *name, void *object, void *data) {
  static_cast<BusRecord *>(data)->add(name, object);
}

// bus_hold nests, and events posted while held wait until the hold count is back at zero, so the
// first of two releases delivers nothing. Repeated posts of the same name and object are merged
// into one, kept in the order of their first post.
TEST_F(NotifyTest, HeldEventsAreMergedAndDeliveredInOrderWhenTheHoldEnds) {
  BusRecord r;
  int a = 0;
  int b = 0;
  bus_observe("scans_changed", bus_record, &r);
  bus_observe("NewMedia", bus_record, &r);
  bus_observe("NewMedia", bus_record, &r);  // not added twice
  bus_hold();
  bus_hold();
  bus_post("scans_changed", nullptr);
  bus_post("NewMedia", &a);
  bus_post("scans_changed", nullptr);
  bus_post("NewMedia", &b);
  bus_post("NewMedia", &a);
  bus_post("scans_changed", nullptr);
  bus_release();
  EXPECT_TRUE(r.events.empty());
  bus_release();
  using E = std::pair<std::string, void *>;
  // Six posts become three: the later scans_changed posts and the second NewMedia with &a merge
  // into the earlier ones.
  EXPECT_EQ(r.events, (std::vector<E>{{"scans_changed", nullptr}, {"NewMedia", &a}, {"NewMedia", &b}}));
  // An unbalanced release is ignored; later posts go straight through.
  bus_release();
  bus_post("scans_changed", nullptr);
  // Four events: the three delivered at the release plus the one posted afterwards.
  EXPECT_EQ(r.events.size(), 4u);
}

struct Reposter {
  BusRecord record;
  int depth = 0;
};

// Records the delivery, then tries to repost the same event (up to four more times) and posts
// "other" each time it runs.
void repost_same(const char *name, void *object, void *data) {
  auto *r = static_cast<Reposter *>(data);
  r->record.add(name, object);
  if (++r->depth < 5) bus_post(name, object);
  bus_post("other", nullptr);
}

// A repost of the name being delivered is dropped, so repost_same runs once and depth stops at 1.
// The "other" it posts is delivered while E is still being delivered.
TEST_F(NotifyTest, ObserverThatPostsItsOwnEventDoesNotGetItAgain) {
  Reposter r;
  bus_observe("E", repost_same, &r);
  bus_observe("other", bus_record, &r.record);
  bus_post("E", nullptr);
  ASSERT_EQ(r.record.events.size(), 2u);
  EXPECT_EQ(r.record.events[0].first, "E");
  EXPECT_EQ(r.record.events[1].first, "other");
}

// inside counts the observer calls that have entered; delivered is atomic because both posting
// threads increment it.
struct Rendezvous {
  std::mutex mutex;
  std::condition_variable cond;
  int inside = 0;
  std::atomic<int> delivered{0};
};

// Each call waits until two calls are inside at once, so this test hangs if the bus delivers one
// name to only one thread at a time.
void wait_for_both(const char *, void *, void *data) {
  auto *r = static_cast<Rendezvous *>(data);
  std::unique_lock<std::mutex> lock(r->mutex);
  r->inside++;
  r->cond.notify_all();
  // Both threads are inside a delivery of the same name at the same time.
  r->cond.wait(lock, [r] { return r->inside >= 2; });
  r->delivered++;
}

TEST_F(NotifyTest, ConcurrentPostsOfOneNameFromTwoThreadsAreBothDelivered) {
  Rendezvous r;
  bus_observe("scans_changed", wait_for_both, &r);
  std::thread one([] { bus_post("scans_changed", nullptr); });
  std::thread two([] { bus_post("scans_changed", nullptr); });
  one.join();
  two.join();
  EXPECT_EQ(r.delivered.load(), 2);
}

// With a null name, bus_unobserve removes the pair from both A and B. The registration under A
// with another data pointer stays and still receives.
TEST_F(NotifyTest, UnobserveWithoutANameRemovesThePairFromEveryEvent) {
  BusRecord r;
  BusRecord other;
  bus_observe("A", bus_record, &r);
  bus_observe("B", bus_record, &r);
  bus_observe("A", bus_record, &other);
  bus_unobserve(nullptr, bus_record, &r);
  bus_post("A", nullptr);
  bus_post("B", nullptr);
  EXPECT_TRUE(r.events.empty());
  EXPECT_EQ(other.events.size(), 1u);
}

// bus_forward_to_centre turns scans_changed into kVKEngineScansChanged on the host's centre and
// logs any other name as unhandled. The log goes to a file in a temporary folder, and belog_reset
// restores logging at the end.
TEST_F(NotifyTest, ForwarderTurnsScansChangedIntoTheHostNotification) {
  TempDir dir;
  belog_set_file((dir / "log.txt").c_str());
  Calls calls;
  VKEngineAddObserver(VKEngineGetNotificationCenter(), kVKEngineScansChanged, record_a, &calls);
  bus_observe("scans_changed", bus_forward_to_centre, nullptr);
  bus_observe("Mystery", bus_forward_to_centre, nullptr);
  bus_post("scans_changed", nullptr);
  bus_post("Mystery", nullptr);
  EXPECT_EQ(calls.get(), (std::vector<std::string>{"a:VKEngineScansChanged"}));
  EXPECT_NE(lvtest::read_file(dir / "log.txt").find("NBTrace Unhandled backend notification \"Mystery\""),
            std::string::npos);
  belog_reset();
}

// ===== Records and keys ========================================================================

TEST(Records, KeysCarrySlotFileSystemAndNode) {
  // Worked: slot 15 gives the top byte 0x0F, file system index 0xAB follows as 0x00AB, and node
  // 0x12345678 fills the low bytes. The three accessors take each part back out.
  uint64_t key = vk_key_make(15, 0xAB, 0x12345678);
  EXPECT_EQ(key, 0x0F00AB0012345678ull);
  EXPECT_EQ(vk_key_slot(key), 15);
  EXPECT_EQ(vk_key_fs_index(key), 0xAB);
  EXPECT_EQ(vk_key_node(key), 0x12345678u);
  // Scan-root and all-nodes keys keep the slot and file system parts and use reserved node values
  // ending in FD and FC; kVKKeyNoScan ends in FE. vk_key_is_scan_root tells a root key from an
  // ordinary node key.
  EXPECT_EQ(vk_key_scan_root(3), 0x030000FFFFFFFFFDull);
  EXPECT_TRUE(vk_key_is_scan_root(vk_key_scan_root(3)));
  EXPECT_FALSE(vk_key_is_scan_root(key));
  EXPECT_EQ(kVKKeyNoScan, 0xFFFFFFFFFFFFFFFEull);
  EXPECT_EQ(vk_key_all_nodes(2, 5), 0x020005FFFFFFFFFCull);
}

// "é" takes two bytes in UTF-8, so a cut on a character boundary falls on an even byte count: 254
// bytes hold 127 whole characters.
TEST(Records, LongNodeNamesAreCutOnACharacterBoundary) {
  VK::NodeInfo info{};
  std::string name;
  for (int i = 0; i < 300; i++) name += "\xC3\xA9";  // 600 bytes of "é"
  VK::node_info_set_name(&info, name.c_str());
  size_t n = std::strlen(info.name);
  EXPECT_EQ(n, 254u);  // 127 whole characters; the 255th byte would split one
  VK::Node node(info);
  EXPECT_EQ(node.name().length(), 127u);
  // A folder node reports size -1 whatever size its info holds.
  info.flags = VK::kVKNodeFolder;
  info.size = 99;
  EXPECT_EQ(VK::Node(info).size(), -1);
}

// Patterns lose their "*." prefix and are lowercased, so "*.JPG" and "*.jpg" become one entry. A
// bare "mov" is taken as it stands, and the result is sorted.
TEST(Records, FileExtensionsAreDistinctLowerCaseAndSorted) {
  EXPECT_EQ(vk_file_extensions({"*.JPG", "*.jpg", "*.Jpeg", "*.cr2", "mov"}),
            (std::vector<std::string>{"cr2", "jpeg", "jpg", "mov"}));
}

// ===== Engine ==================================================================================

// Records callbacks and notifications in order, with the public state seen at each.
class Recorder : public VK::EngineCallbacks {
 public:
  // Disks without a file path are ignored, so the media list holds only the card files and images
  // that the tests add.
  bool ignoresDisk(const VK::Disk &disk) override { return !disk.hasFilePath(); }
  // When blockReload is set, this callback signals reloadBlocked and holds the engine's thread
  // until unblock clears the flag. That lets a test act while a command is in progress.
  void mediaListWillReload() override {
    add("mediaListWillReload");
    if (blockReload) {
      std::unique_lock<std::mutex> lock(mutex);
      reloadBlocked = true;
      cond.notify_all();
      cond.wait(lock, [this] { return !blockReload; });
    }
  }
  void mediaListDidReload() override { add("mediaListDidReload"); }
  void treeInfoWillLoad() override { add("treeInfoWillLoad"); }
  // "zero" needs a non-null info with all three counts at 0; a null info prints "nonzero".
  void treeInfoDidLoad(int status, const TreeInfo *info) override {
    bool zero = info != nullptr && info->numFiles == 0 && info->numFolders == 0 &&
                info->estimatedSize == 0;
    add("treeInfoDidLoad " + std::to_string(status) + (zero ? " zero" : " nonzero"));
  }
  void mediaTestWillStart() override {
    add("mediaTestWillStart");
    std::lock_guard<std::mutex> lock(mutex);
    // VKEngineCanAbort is sampled inside the callback, so canAbort shows the flag as it is at the
    // start and at the end of the test.
    canAbort.push_back(std::string("test start ") + (VKEngineCanAbort(engine) ? "yes" : "no"));
  }
  void mediaTestDidFinish(int status, const CX::String &, uint64_t bad) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      canAbort.push_back(std::string("test end ") + (VKEngineCanAbort(engine) ? "yes" : "no"));
    }
    add("mediaTestDidFinish " + std::to_string(status) + " " + std::to_string(bad));
  }
  // Whether the host could stop the operation, at each start and end (can_abort_at).
  std::vector<std::string> canAbort;

  // A generic observer for the engine's notifications: it records the name, plus the status when
  // the user info carries one.
  static void observe(const char *name, CXObject *info, void *data) {
    auto *r = static_cast<Recorder *>(data);
    std::string line = name;
    int64_t status = 0;
    if (vk_userinfo_get_int(info, kVKKeyStatus, &status)) line += " " + std::to_string(status);
    r->add(line);
  }

  // Each event is stamped with the engine's state at that moment, and every waiter is woken to
  // recount.
  void add(const std::string &event) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(event + " @" + std::to_string(VKEngineGetState(engine)));
    cond.notify_all();
  }
  // Waits (without a time limit: a hang is a failure the test runner reports) for an event.
  void wait_for(const std::string &prefix, size_t count = 1) {
    std::unique_lock<std::mutex> lock(mutex);
    // rfind with position 0 matches only at the start, so this counts events that begin with the
    // prefix.
    cond.wait(lock, [&] {
      size_t n = 0;
      for (const std::string &e : events) n += e.rfind(prefix, 0) == 0;
      return n >= count;
    });
  }
  std::vector<std::string> get() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }
  size_t count(const std::string &prefix) {
    std::lock_guard<std::mutex> lock(mutex);
    size_t n = 0;
    for (const std::string &e : events) n += e.rfind(prefix, 0) == 0;
    return n;
  }
  // Everything posted before has run to its end (brackets closed) once a reload posted now
  // has announced its end; the caller says how many reloads it posted in all, this one
  // included.
  void drain(size_t reloads) {
    VKEngineReloadMediaList(engine);
    wait_for("mediaListDidReload", reloads);
  }
  // Clears the block under the mutex and wakes the callback that is waiting in
  // mediaListWillReload.
  void unblock() {
    std::lock_guard<std::mutex> lock(mutex);
    blockReload = false;
    cond.notify_all();
  }

  // Set by create once VKEngineCreate returns. Until then, add stamps the state of a null engine,
  // which VKEngineGetState reports as 0.
  VKEngine *engine = nullptr;
  bool blockReload = false;
  bool reloadBlocked = false;
  std::mutex mutex;
  std::condition_variable cond;
  std::vector<std::string> events;
};

// The notifications the fixture records in every test. The slow-read notification is not in the
// list; its own test observes it.
const char *const kAllNotifications[] = {
    kVKEngineScanWillStart,     kVKEngineScanDidStop,     kVKEngineRecoverWillStart,
    kVKEngineRecoverDidFinish,  kVKEngineCloneWillStart,  kVKEngineCloneDidFinish,
    kVKEngineMediaPartitionAndFormatWillStart, kVKEngineMediaPartitionAndFormatDidFinish,
    kVKEngineScansChanged,
};

class EngineTest : public testing::Test {
 protected:
  // The recorder is registered after the reset, so it stays for the whole test, including any
  // engine the test creates.
  void SetUp() override {
    lvtest::reset_engine_state();
    for (const char *name : kAllNotifications) {
      VKEngineAddObserver(VKEngineGetNotificationCenter(), name, Recorder::observe, &recorder);
    }
  }
  void TearDown() override {
    // engine is null when creation failed or when the test destroyed its engine and cleared the
    // pointer; the creation test also calls VKEngineDestroy with null.
    VKEngineDestroy(engine);
    lvtest::reset_engine_state();
  }

  // Parameters that pass every creation check: a callbacks object, non-empty paths and program
  // name, the test's temporary folder as workspace parent and the build's resource folder.
  VKEngineInitParams params() {
    VKEngineInitParams p;
    p.exePath = "/opt/lumenvault/bin/lumenvault";
    p.programName = "Lumenvault 2";
    p.homeDir = "/home/tester";
    p.callbacks = &recorder;
    p.workspaceParent = CX::String(dir.path().c_str());
    p.resourceDir = LV_ENGINE_RESOURCES;
    return p;
  }

  // On failure the error text goes into the test's failure message and engine stays null; TearDown
  // still runs.
  VKEngine *create(const VKEngineInitParams &p) {
    CX::String error;
    engine = VKEngineCreate(p, &error);
    EXPECT_NE(engine, nullptr) << error.utf8();
    recorder.engine = engine;
    return engine;
  }

  // The workspace folder that the engine makes inside the parent.
  std::string workspace() const { return dir / "Lumenvault2Workspace"; }
  std::string log() const { return lvtest::read_file(workspace() + "/ScanEngineLog.txt"); }

  TempDir dir;
  Recorder recorder;
  VKEngine *engine = nullptr;
};

// Each case spoils the parameters in one way, and the console line shows which check fired. With
// both the exe path and the program name empty, the exe path is reported, so it is checked first.
TEST_F(EngineTest, CreationChecksItsParametersInOrder) {
  TempDir other;
  lvtest::write_file(other / "plain", "not a folder");
  fs::create_directories(other / "res/en.lproj");  // a resource folder without strings
  struct Case {
    const char *what;
    void (*edit)(VKEngineInitParams &, const TempDir &);
    std::string console;  // the first line on the console
    std::string error;
  };
  // The four missing-parameter failures give the text of strerror(EINVAL) as their error.
  const std::string einval = std::strerror(EINVAL);
  const Case cases[] = {
      {"no callbacks, everything empty",
       [](VKEngineInitParams &p, const TempDir &) { p = VKEngineInitParams(); },
       "Missing callbacks parameter.\n", einval},
      {"empty exe path and program name",
       [](VKEngineInitParams &p, const TempDir &) {
         p.exePath = CX::String();
         p.programName = CX::String();
       },
       "Missing or empty exe path parameter.\n", einval},
      {"empty program name",
       [](VKEngineInitParams &p, const TempDir &) { p.programName = CX::String(); },
       "Missing or empty program name parameter.\n", einval},
      {"empty home dir", [](VKEngineInitParams &p, const TempDir &) { p.homeDir = CX::String(); },
       "Missing or empty home dir parameter.\n", einval},
      {"workspace below a regular file",
       [](VKEngineInitParams &p, const TempDir &t) {
         p.workspaceParent = CX::String((t / "plain").c_str());
       },
       "VKEngineCreate: Can't create directory: ",
       "Can't create directory: " + (other / "plain") + "/Lumenvault2Workspace"},
      {"strings without a usable entry",
       [](VKEngineInitParams &p, const TempDir &) {
         // 16 is the length of the text. Its single-quoted entry gives the loader nothing usable.
         // The object is static so it outlives the lambda.
         static CXObject *bad = cx_data_create("'key' = 'value';", 16);
         p.stringsData = bad;
       },
       "VKEngineCreate: Failed to load strings\n", "Failed to load strings"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    VKEngineInitParams p = params();
    c.edit(p, other);
    // Console logging is switched on only around the call and stderr is captured, so the console
    // line can be searched.
    belog_set_console(true);
    testing::internal::CaptureStderr();
    CX::String error;
    VKEngine *e = VKEngineCreate(p, &error);
    std::string console = testing::internal::GetCapturedStderr();
    belog_set_console(false);
    EXPECT_EQ(e, nullptr);
    // Every case is expected to leave e null, so this destroy is called with null.
    VKEngineDestroy(e);
    EXPECT_NE(console.find(c.console), std::string::npos) << console;
    EXPECT_STREQ(error.utf8(), c.error.c_str());
  }
}

TEST_F(EngineTest, CreationMakesTheWorkspaceAndLogsItsFolders) {
  // 36 is the length of the strings text, whose one entry maps "Found Files" to German.
  CXObject *strings = cx_data_create("\"Found Files\" = \"Gefundene Dateien\";", 36);
  VKEngineInitParams p = params();
  p.stringsData = strings;
  ASSERT_NE(create(p), nullptr);
  cx_release(strings);
  EXPECT_TRUE(fs::is_directory(workspace()));
  EXPECT_STREQ(VKEngineCopyCurrentWorkspace(engine).utf8(), workspace().c_str());
  EXPECT_STREQ(lstr("Found Files"), "Gefundene Dateien");  // the host's strings win
  EXPECT_EQ(vk_workspace_name(), "Lumenvault2Workspace");
  std::string text = log();
  EXPECT_NE(text.find("I exec path: /opt/lumenvault/bin/lumenvault"), std::string::npos);
  EXPECT_NE(text.find(std::string("I resource directory = ") + LV_ENGINE_RESOURCES), std::string::npos);
  EXPECT_NE(text.find("I workspace dir = " + workspace()), std::string::npos);
  EXPECT_NE(text.find("Loaded 0 existing scans from " + workspace()), std::string::npos);
  EXPECT_EQ(VKEngineGetState(engine), kVKStateIdle);
}

// One engine per workspace: a second one is refused at creation, naming the holder, and
// gets the workspace once the first has ended.
TEST_F(EngineTest, ASecondEngineOnTheSameWorkspaceIsRefusedUntilTheFirstEnds) {
  ASSERT_NE(create(params()), nullptr);
  CX::String why;
  // Both engines run in this process, so the holder named in the refusal is this test's own pid.
  VKEngine *second = VKEngineCreate(params(), &why);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(std::string(why.utf8()), "The workspace " + workspace() +
                                          " is in use by another engine (process " +
                                          std::to_string(getpid()) + ")");
  // Once the first engine is destroyed the workspace is free. The pointer is cleared so that
  // TearDown does not destroy it again.
  VKEngineDestroy(engine);
  engine = nullptr;
  second = VKEngineCreate(params(), &why);
  ASSERT_NE(second, nullptr) << why.utf8();
  VKEngineDestroy(second);
}

TEST_F(EngineTest, DataFolderFollowsXdgDataHome) {
  TempDir data;
  // The variable is saved and restored at the end, so later tests see the environment as it was.
  const char *saved = std::getenv("XDG_DATA_HOME");
  std::string keep = saved != nullptr ? saved : "";
  setenv("XDG_DATA_HOME", data.path().c_str(), 1);
  VKEngineInitParams p = params();
  // An empty workspace parent makes the engine place its workspace under the application data
  // folder.
  p.workspaceParent = CX::String();
  ASSERT_NE(create(p), nullptr);
  EXPECT_EQ(vk_app_data_dir(), data / "Lumenvault 2");
  EXPECT_TRUE(fs::is_directory(data / "Lumenvault 2/Lumenvault2Workspace"));
  VKEngineDestroy(engine);
  engine = nullptr;
  if (saved != nullptr) setenv("XDG_DATA_HOME", keep.c_str(), 1); else unsetenv("XDG_DATA_HOME");
}

// Runs on the engine's thread, so it takes the recorder's mutex before appending.
void can_abort_at(const char *name, CXObject *, void *data) {
  auto *r = static_cast<Recorder *>(data);
  std::lock_guard<std::mutex> lock(r->mutex);
  r->canAbort.push_back(std::string(name) + " " + (VKEngineCanAbort(r->engine) ? "yes" : "no"));
}

// Each operation that can be stopped says so from its start to its end and not after: a
// finished scan leaves nothing behind for the card test, which may be stopped at any block; a
// format may be stopped only while it overwrites the card.
TEST_F(EngineTest, TheCanAbortFlagIsSetAndClearedPerOperation) {
  ASSERT_NE(create(params()), nullptr);
  for (const char *name : {kVKEngineScanWillStart, kVKEngineScanDidStop, kVKEngineRecoverWillStart,
                           kVKEngineRecoverDidFinish, kVKEngineMediaPartitionAndFormatWillStart,
                           kVKEngineMediaPartitionAndFormatDidFinish})
    VKEngineAddObserver(VKEngineGetNotificationCenter(), name, can_abort_at, &recorder);
  const std::string image = (dir.path() / "card.img").string();
  // A 1 MiB card file of zeros; drain(1) below waits for the reload that lists it.
  lvtest::write_file(image, std::string(1 << 20, '\0'));
  VKEngineAddCardFile(engine, CX::String(image.c_str()));
  recorder.drain(1);
  VK::DiskList media = VKEngineCopyMediaList(engine);
  ASSERT_EQ(media.size(), 1u);
  VKEngineStartDeepScan(engine, *media[0]);
  recorder.wait_for("VKEngineScanDidStop");
  EXPECT_FALSE(VKEngineCanAbort(engine));
  VK::ScanList scans = VKEngineCopyScans(engine);
  ASSERT_EQ(scans.size(), 1u);
  VKEngineRecoverMarked(engine, *scans[0], CX::String((dir.path() / "out").c_str()));
  // The recovery, format and test run in posting order, so waiting for the test's end also covers
  // the two before it.
  VKEnginePartitionAndFormat(engine, *media[0], 1, 2, CX::String("CARD"), true);
  VKEngineTestMedia(engine, *media[0]);
  recorder.wait_for("mediaTestDidFinish");
  EXPECT_FALSE(VKEngineCanAbort(engine));
  // The lock is held while canAbort is compared; every operation has ended by now.
  std::lock_guard<std::mutex> lock(recorder.mutex);
  EXPECT_EQ(recorder.canAbort, (std::vector<std::string>{
                                   "VKEngineScanWillStart yes",
                                   "VKEngineScanDidStop no",
                                   "VKEngineRecoverWillStart yes",
                                   "VKEngineRecoverDidFinish no",
                                   "VKEngineMediaPartitionAndFormatWillStart no",
                                   "VKEngineMediaPartitionAndFormatDidFinish no",
                                   "test start yes",
                                   "test end no",
                               }));
}

// Each request targets an unlisted medium or an unknown scan and fails. Each still runs its frame:
// the stamps show the state inside each start callback and 0 at each end. The events also come in
// the order the requests were posted.
TEST_F(EngineTest, LongOperationsRunInPostingOrderInsideTheirFrame) {
  ASSERT_NE(create(params()), nullptr);
  VK::Disk missing;
  missing.mediaId = 4242;
  VK::Scan scan;
  scan.key = vk_key_scan_root(1);
  VKEngineReloadMediaList(engine);
  VKEngineStartDeepScan(engine, missing);
  VKEngineLoadTreeInfo(engine, scan);
  VKEngineTestMedia(engine, missing);
  // drain(2): the reload posted at the start is the first of the two.
  recorder.drain(2);
  EXPECT_EQ(recorder.get(), (std::vector<std::string>{
                                "mediaListWillReload @1",
                                "mediaListDidReload @0",
                                "VKEngineScanWillStart @2",
                                "VKEngineScanDidStop -7 @0",
                                "treeInfoWillLoad @4",
                                "treeInfoDidLoad -1 zero @0",
                                "mediaTestWillStart @7",
                                "mediaTestDidFinish -7 0 @0",
                                "mediaListWillReload @1",
                                "mediaListDidReload @0",
                            }));
  // Every bracket has closed, so the depth and the keep-awake count are back at 0.
  EXPECT_EQ(fe_cmd_depth(engine), 0);
  EXPECT_EQ(fe_power_count(engine), 0);

  // The log shows each bracket under the handler's name, the failures with their exit point
  // and the error codes of that operation only.
  std::string text = log();
  EXPECT_NE(text.find("AsyncReloadMediaList FE CMD Enter\n"), std::string::npos);
  EXPECT_NE(text.find("AsyncReloadMediaList FE CMD Exit\n"), std::string::npos);
  EXPECT_TRUE(std::regex_search(
      text, std::regex("AsyncMediaScan FE CMD Exit FAILED \\(-7\\) line [0-9]+ \\[283\\]\n")));
  // The keyref is the scan root of slot 1, 0x010000FFFFFFFFFD, printed in lowercase hex without
  // leading zeros.
  EXPECT_NE(text.find("AsyncLoadTreeInfo Gathering tree info for keyref 10000fffffffffd"),
            std::string::npos);
  EXPECT_TRUE(std::regex_search(
      text, std::regex("AsyncLoadTreeInfo FE CMD Exit FAILED \\(-1\\) line [0-9]+ \\[12\\]\n")));
  // The scan's Enter is logged before the tree-info Enter because handlers run one after another.
  EXPECT_LT(text.find("AsyncMediaScan FE CMD Enter"), text.find("AsyncLoadTreeInfo FE CMD Enter"));
}

// Every handler posts its end notification with a status, even when the request fails at once.
// Both node operations end with -15, the clone of an unlisted medium ends with -7, and the others
// end with -1.
TEST_F(EngineTest, EveryHandlerAnnouncesItsEndWithAStatus) {
  ASSERT_NE(create(params()), nullptr);
  VK::Disk missing;
  missing.mediaId = 77;
  VK::Scan scan;
  scan.key = vk_key_scan_root(2);
  VK::NodeInfo info{};
  info.key = vk_key_make(2, 1, 5);
  VK::Node node(info);
  VKEngineResumeScan(engine, scan);
  VKEngineRecoverMarked(engine, scan, CX::String(dir.path().c_str()));
  VKEngineRecoverMarked(engine, scan, CX::String());
  VKEngineRecoverNode(engine, node, CX::String(dir.path().c_str()));
  VKEnginePreviewNode(engine, node);
  VKEngineCloneMedia(engine, missing, missing);
  VKEnginePartitionAndFormat(engine, missing, 1, 2, CX::String("CARD"), false);
  // The format is posted last, so its end means every earlier request has run.
  recorder.wait_for("VKEngineMediaPartitionAndFormatDidFinish");
  EXPECT_EQ(recorder.get(), (std::vector<std::string>{
                                "VKEngineScanWillStart @2",
                                "VKEngineScanDidStop -1 @0",
                                "VKEngineRecoverWillStart @3",
                                "VKEngineRecoverDidFinish -1 @0",
                                "VKEngineRecoverWillStart @3",
                                "VKEngineRecoverDidFinish -1 @0",
                                "VKEngineRecoverWillStart @3",
                                "VKEngineRecoverDidFinish -15 @0",
                                "VKEngineRecoverWillStart @3",
                                "VKEngineRecoverDidFinish -15 @0",
                                "VKEngineCloneWillStart @0",
                                "VKEngineCloneDidFinish -7 @0",
                                "VKEngineMediaPartitionAndFormatWillStart @6",
                                "VKEngineMediaPartitionAndFormatDidFinish -7 @0",
                            }));
}

struct InfoCheck {
  std::mutex mutex;
  std::vector<std::string> lines;
};

// Records which of the preview flag, the file count and the file path the user info carries.
void check_recover_info(const char *, CXObject *info, void *data) {
  auto *c = static_cast<InfoCheck *>(data);
  int64_t preview = -1;
  int64_t files = -1;
  std::string path;
  std::string line;
  line += vk_userinfo_get_int(info, kVKKeyIsPreview, &preview) ? "preview=" + std::to_string(preview) : "no-preview";
  line += vk_userinfo_get_int(info, kVKKeyRecoverNumFiles, &files) ? " files" : "";
  line += vk_userinfo_get_string(info, kVKKeyFilePath, &path) ? " path" : "";
  std::lock_guard<std::mutex> lock(c->mutex);
  c->lines.push_back(line);
}

// The observer added before creation survives it: the reset in SetUp ran earlier, and creation
// leaves observers in place. A marked recovery's end carries a file count without a preview flag
// or path; a preview's end carries preview=1 alone.
TEST_F(EngineTest, RecoveryEndsCarryTheirKindOfUserInfo) {
  InfoCheck check;
  VKEngineAddObserver(VKEngineGetNotificationCenter(), kVKEngineRecoverDidFinish,
                      check_recover_info, &check);
  ASSERT_NE(create(params()), nullptr);
  VK::Scan scan;
  VK::NodeInfo info{};
  VK::Node node(info);
  VKEngineRecoverMarked(engine, scan, CX::String("/tmp"));
  VKEnginePreviewNode(engine, node);
  // drain(1) waits behind both recoveries because the queue runs in order.
  recorder.drain(1);
  EXPECT_EQ(check.lines, (std::vector<std::string>{"no-preview files", "preview=1"}));
}

// If the info has no message, an empty string is recorded, so each end still adds one line.
void keep_format_message(const char *, CXObject *info, void *data) {
  auto *check = static_cast<InfoCheck *>(data);
  std::string text;
  vk_userinfo_get_string(info, kVKKeyErrorMessage, &text);
  std::lock_guard<std::mutex> lock(check->mutex);
  check->lines.push_back(text);
}

// An image file is never formatted or tested, and a bad label is refused before the medium
// is even looked at; the finish notification says why.
TEST_F(EngineTest, FormatAndTestRefuseWhatIsNotACardWithTheReason) {
  ASSERT_NE(create(params()), nullptr);
  std::string image = (dir.path() / "card.img").string();
  {
    std::ofstream out(image, std::ios::binary);
    // The file is filled with 0x5A bytes, so any write to it would show in the comparison at the
    // end.
    out << std::string(1 << 20, '\x5A');
  }
  VKEngineAddCardFile(engine, CX::String(image.c_str()));
  recorder.drain(1);
  VK::DiskList media = VKEngineCopyMediaList(engine);
  ASSERT_EQ(media.size(), 1u);
  InfoCheck check;
  VKEngineAddObserver(VKEngineGetNotificationCenter(), kVKEngineMediaPartitionAndFormatDidFinish,
                      keep_format_message, &check);
  VKEnginePartitionAndFormat(engine, *media[0], 1, 2, CX::String("CARD"), true);
  // A label with a quote and a line break, which is refused before the medium is looked at.
  VKEnginePartitionAndFormat(engine, *media[0], 1, 2, CX::String("BAD\"\r\nLABEL"), false);
  VKEngineTestMedia(engine, *media[0]);
  recorder.wait_for("mediaTestDidFinish");
  EXPECT_EQ(recorder.count("VKEngineMediaPartitionAndFormatDidFinish -1"), 2u);
  EXPECT_EQ(recorder.count("mediaTestDidFinish -1 0"), 1u);
  ASSERT_EQ(check.lines.size(), 2u);
  // The lines come in posting order: the first format was refused for the image, the second for
  // its label.
  EXPECT_NE(check.lines[0].find("is not a disk"), std::string::npos) << check.lines[0];
  EXPECT_NE(check.lines[1].find("can't be used"), std::string::npos) << check.lines[1];
  EXPECT_EQ(std::string(1 << 20, '\x5A'), lvtest::read_file(image)) << "nothing was written";
}

// Keys the info lacks keep their defaults (-1 for the figures, empty for the texts), which shows
// up in the line.
void keep_clone_end(const char *, CXObject *info, void *data) {
  auto *c = static_cast<InfoCheck *>(data);
  int64_t status = 0, saved = -1, bad = -1, areas = -1;
  std::string summary, error;
  vk_userinfo_get_int(info, kVKKeyStatus, &status);
  vk_userinfo_get_int(info, kVKKeyCloneBytesSaved, &saved);
  vk_userinfo_get_int(info, kVKKeyCloneBytesBad, &bad);
  vk_userinfo_get_int(info, kVKKeyCloneBadAreas, &areas);
  vk_userinfo_get_string(info, kVKKeyCloneSummary, &summary);
  vk_userinfo_get_string(info, kVKKeyErrorMessage, &error);
  std::lock_guard<std::mutex> lock(c->mutex);
  c->lines.push_back(std::to_string(status) + " " + std::to_string(saved) + " " + std::to_string(bad) + " " +
                     std::to_string(areas) + " | " + summary + " | " + error);
}

// A card file saved into an image through the engine: the qualification beforehand, the state
// and the figures of the end; card to card is refused in words.
TEST_F(EngineTest, CloneToFileSavesTheCardAndReportsItsFigures) {
  ASSERT_NE(create(params()), nullptr);
  const std::string card = (dir.path() / "card.raw").string();
  const std::string image = (dir.path() / "card.img").string();
  std::string bytes(2 << 20, '\x5A');
  lvtest::write_file(card, bytes);
  // A fault over the 1024 bytes starting at 1 MiB + 1024; the test later expects exactly these
  // bytes to be missing from the copy.
  file_set_faults(card, {{(1 << 20) + 1024, 1024, true, 0}});
  VKEngineAddCardFile(engine, CX::String(card.c_str()));
  recorder.drain(1);
  VK::DiskList media = VKEngineCopyMediaList(engine);
  ASSERT_EQ(media.size(), 1u);

  // Qualifying a clone into a file reports support, the card's size, a 512-byte sector size and
  // the free bytes where the image will go.
  CXObject *q = VKEngineCopyCloneQualificationToFile(engine, *media[0], CX::String(image.c_str()), CX::String());
  int64_t size = 0, sector = 0, freeBytes = 0, supported = 0;
  EXPECT_TRUE(vk_userinfo_get_int(q, "Supported", &supported) && supported == 1);
  EXPECT_TRUE(vk_userinfo_get_int(q, "Size", &size) && size == 2 << 20);
  EXPECT_TRUE(vk_userinfo_get_int(q, "SectorSize", &sector) && sector == 512);
  EXPECT_TRUE(vk_userinfo_get_int(q, "FreeBytes", &freeBytes) && freeBytes > 0);
  cx_release(q);
  // With true, the card file is qualified as a clone destination, and the answer carries a refusal
  // message.
  CXObject *asDestination = VKEngineCopyDiskCloneQualification(engine, *media[0], true);
  std::string refusal;
  EXPECT_TRUE(vk_userinfo_get_string(asDestination, kVKKeyErrorMessage, &refusal));
  cx_release(asDestination);

  InfoCheck check;
  VKEngineAddObserver(VKEngineGetNotificationCenter(), kVKEngineCloneDidFinish, keep_clone_end, &check);
  VKEngineCloneMediaToFile(engine, *media[0], CX::String(image.c_str()));
  // A clone of the medium onto itself is expected to end -1 with a "not supported" message.
  VKEngineCloneMedia(engine, *media[0], *media[0]);
  recorder.wait_for("VKEngineCloneDidFinish", 2);
  // The recorder hears the end first; this observer right after it, on the engine's thread.
  for (int i = 0; i < 500; i++) {
    {
      std::lock_guard<std::mutex> lock(check.mutex);
      if (check.lines.size() == 2) break;
    }
    // Polls every 10 ms for up to 500 rounds until both clone ends are in the observer's lines.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  VKEngineRemoveObserver(VKEngineGetNotificationCenter(), kVKEngineCloneDidFinish, keep_clone_end, &check);
  EXPECT_EQ(recorder.count("VKEngineCloneWillStart @5"), 2u);
  EXPECT_EQ(recorder.count("VKEngineCloneDidFinish -34 @0"), 1u);
  EXPECT_EQ(recorder.count("VKEngineCloneDidFinish -1 @0"), 1u);
  ASSERT_EQ(check.lines.size(), 2u);
  // Worked: 2097152 bytes on the card minus 1024 unreadable ones gives 2096128 saved, 1024 bad, in
  // 1 bad area, with status -34.
  EXPECT_EQ(check.lines[0].substr(0, check.lines[0].find(" |")), "-34 2096128 1024 1") << check.lines[0];
  EXPECT_NE(check.lines[0].find("could not be read"), std::string::npos) << check.lines[0];
  EXPECT_NE(check.lines[1].find("not supported"), std::string::npos) << check.lines[1];
  std::string copy = lvtest::read_file(image);
  // The expected copy has zeros where the card could not be read.
  std::fill(bytes.begin() + (1 << 20) + 1024, bytes.begin() + (1 << 20) + 2048, '\0');
  EXPECT_TRUE(copy == bytes);
  VKCloneProgress progress;
  // Clone progress stays readable after the end, with the final bad count and running false.
  EXPECT_TRUE(VKEngineGetCloneProgress(engine, &progress));
  EXPECT_EQ(progress.bad, 1024);
  EXPECT_FALSE(progress.running);
  EXPECT_EQ(lvtest::read_file(card), std::string(2 << 20, '\x5A')) << "the card is only read";
  // The log tells a saved image with missing areas from a clone that failed.
  const std::string text = log();
  EXPECT_NE(text.find("Clone: completed; areas of the card that could not be read are missing"), std::string::npos);
  EXPECT_NE(text.find("Clone: failed (-1)"), std::string::npos);
  EXPECT_EQ(text.find("Clone: completed successfully"), std::string::npos);
}

TEST_F(EngineTest, UnknownAndMalformedMessagesAreDroppedAndTheThreadGoesOn) {
  ASSERT_NE(create(params()), nullptr);
  // Three messages with no handler: one whose id 42 names nothing, one that starts with a string
  // instead of an id, and a null message.
  CXObject *unknown = bs_create();
  bs_put_signed(unknown, BS_I32, 42);
  vk_post_message(engine, unknown);
  CXObject *noId = bs_create();
  bs_put_string(noId, "not a message");
  vk_post_message(engine, noId);
  vk_post_message(engine, nullptr);
  // The reload still runs afterwards, so the command thread survived the dropped messages, and no
  // handler ran for them.
  recorder.drain(1);
  EXPECT_EQ(recorder.get(), (std::vector<std::string>{"mediaListWillReload @1",
                                                      "mediaListDidReload @0"}));
  EXPECT_NE(log().find("vk_dispatch: Unknown msgID 42"), std::string::npos);
}

TEST_F(EngineTest, OutOfLineNamesAreReportedAndStillTraced) {
  ASSERT_NE(create(params()), nullptr);
  unsigned exitLine = 0;
  {
    // A bracket whose name the trace table lacks is logged as out of line but traced like the
    // others, raising the depth to 1.
    FeCmdBracket cmd(engine, "CustomStep");
    EXPECT_EQ(fe_cmd_depth(engine), 1);
    // __LINE__ is taken on the same line as close, so the exit line in the log equals exitLine.
    exitLine = __LINE__; EXPECT_EQ(cmd.close(kVKStatusWriteFailed), kVKStatusWriteFailed);
    EXPECT_EQ(fe_cmd_depth(engine), 0);
    // A second close returns the status it is given but logs nothing; the check below finds no
    // (-1) exit.
    EXPECT_EQ(cmd.close(kVKStatusFailed), kVKStatusFailed);  // closes once
  }
  EXPECT_EQ(fe_cmd_depth(engine), 0);
  std::string text = log();
  EXPECT_NE(text.find("NBTrace trace_name: Out of line \"CustomStep\""), std::string::npos);
  EXPECT_NE(text.find("CustomStep FE CMD Enter"), std::string::npos);
  // The exit place is the line of the close that ended the bracket.
  EXPECT_NE(text.find("CustomStep FE CMD Exit FAILED (-3) line " + std::to_string(exitLine) + " "),
            std::string::npos);
  EXPECT_EQ(text.find("CustomStep FE CMD Exit FAILED (-1)"), std::string::npos);
}

// A bracket left open at the end of its scope still closes: the depth and the keep-awake count
// come back, and the exit is logged as a success.
TEST_F(EngineTest, ABracketLeftOpenClosesAtTheEndOfItsScope) {
  ASSERT_NE(create(params()), nullptr);
  {
    // The bracket keeps the depth and the keep-awake count raised until its destructor runs.
    FeCmdBracket cmd(engine, "VKEngineScoped");
    EXPECT_EQ(fe_cmd_depth(engine), 1);
    EXPECT_EQ(fe_power_count(engine), 1);
  }
  EXPECT_EQ(fe_cmd_depth(engine), 0);
  EXPECT_EQ(fe_power_count(engine), 0);
  EXPECT_NE(log().find("Scoped FE CMD Exit\n"), std::string::npos);
}

TEST_F(EngineTest, RequestsLastOnlyUntilTheLastBracketCloses) {
  ASSERT_NE(create(params()), nullptr);
  // Suspend and finish-early are refused while not allowed.
  VKEngineSuspend(engine);
  VKEngineFinishEarly(engine);
  EXPECT_FALSE(be_get_flag(kBeSuspendRequested));
  EXPECT_FALSE(be_get_flag(kBeFinishEarlyRequested));
  be_set_flag(kBeSuspendAllowed, true);
  EXPECT_TRUE(VKEngineCanSuspend(engine));
  VKEngineSuspend(engine);
  EXPECT_TRUE(be_get_flag(kBeSuspendRequested));

  {
    FeCmdBracket outer(engine, "VKEngineOuter");
    VKEngineAbort(engine);
    VKEngineCopyScans(engine);  // a nested bracket closing does not reset
    EXPECT_TRUE(be_get_flag(kBeAbortRequested));
  }
  // Closing the outermost bracket clears the abort request, and also the suspend request made
  // before the bracket opened.
  EXPECT_FALSE(be_get_flag(kBeAbortRequested));
  EXPECT_FALSE(be_get_flag(kBeSuspendRequested));
}

// Host threads run traced short operations while the command thread works: the depth must
// come back to 0 exactly, so that a later abort is cleared and does not stick.
TEST_F(EngineTest, ConcurrentBracketsKeepTheDepthExact) {
  ASSERT_NE(create(params()), nullptr);
  VK::Disk missing;
  missing.mediaId = 5;
  // Twenty quick scans of an unlisted medium queue on the command thread, while three host threads
  // make 1200 short traced calls between them.
  for (int i = 0; i < 20; i++) VKEngineStartQuickScan(engine, missing);
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; t++) {
    threads.emplace_back([this] {
      for (int i = 0; i < 200; i++) {
        VKEngineCopyScans(engine);
        VKEngineGetScanLogPath(engine, 1);
      }
    });
  }
  for (std::thread &t : threads) t.join();
  recorder.wait_for("VKEngineScanDidStop", 20);
  EXPECT_EQ(fe_cmd_depth(engine), 0);
  EXPECT_EQ(fe_power_count(engine), 0);
  // With the depth back at exactly 0, the next closing bracket clears this abort.
  VKEngineAbort(engine);
  VKEngineCopyScans(engine);
  EXPECT_FALSE(be_get_flag(kBeAbortRequested));
}

// Counts the quitting event posted on the engine's bus.
void count_quitting(const char *, void *, void *data) { ++*static_cast<std::atomic<int> *>(data); }

TEST_F(EngineTest, ShutdownDropsWaitingMessagesAndJoinsTheThread) {
  std::atomic<int> quitting{0};
  ASSERT_NE(create(params()), nullptr);
  bus_observe(kEventEngineQuitting, count_quitting, &quitting);  // on the engine's own bus
  // The first reload is held in its callback, so the scans posted next wait in the queue behind
  // it.
  recorder.blockReload = true;
  VKEngineReloadMediaList(engine);
  {
    std::unique_lock<std::mutex> lock(recorder.mutex);
    recorder.cond.wait(lock, [this] { return recorder.reloadBlocked; });
  }
  VK::Disk missing;
  // These five scans are still queued when shutdown begins; none of them may run.
  for (int i = 0; i < 5; i++) VKEngineStartDeepScan(engine, missing);
  // Shutdown waits for the command thread to end, so it runs on its own thread while this one
  // releases the blocked reload.
  std::thread closer([this] { VKEngineShutdown(engine); });
  // Let the reload finish once shutdown has stopped the queue.
  for (;;) {
    {
      // stopping is read under the queue mutex that guards it.
      std::lock_guard<std::mutex> lock(engine->queueMutex);
      if (engine->stopping) break;
    }
    std::this_thread::yield();
  }
  EXPECT_EQ(quitting.load(), 0);  // not before the thread is gone
  recorder.unblock();
  closer.join();
  EXPECT_EQ(quitting.load(), 1);
  EXPECT_FALSE(engine->commandThread.joinable());
  // Only the blocked reload ran; none of the five deep scans started.
  EXPECT_EQ(recorder.get(), (std::vector<std::string>{"mediaListWillReload @1",
                                                      "mediaListDidReload @0"}));
  // Posts after shutdown are dropped.
  VKEngineReloadMediaList(engine);
  EXPECT_TRUE(engine->queue.empty());
  std::string text = log();
  // Shutdown runs in a bracket of its own, which leaves its Exit in the log.
  EXPECT_NE(text.find("Shutdown FE CMD Exit"), std::string::npos);
}

// Recovered Files holds a file and a symlink to a folder outside the workspace. Shutdown deletes
// the folder and the link, but not the files the link points to.
TEST_F(EngineTest, ShutdownRemovesRecoveredFilesInsideTheWorkspaceOnly) {
  ASSERT_NE(create(params()), nullptr);
  TempDir outside;
  lvtest::write_file(outside / "keep.jpg", "x");
  fs::create_directories(workspace() + "/Recovered Files/sub");
  lvtest::write_file(workspace() + "/Recovered Files/a.jpg", "x");
  fs::create_symlink(outside.path(), workspace() + "/Recovered Files/sub/link");
  VKEngineShutdown(engine);
  EXPECT_FALSE(fs::exists(workspace() + "/Recovered Files"));
  EXPECT_TRUE(fs::exists(outside / "keep.jpg"));
}

// The keys of mixed lie in file systems 1 and 2 of slot 1, and those of fine in file system 1
// only. The nested array fails with the third argument at 1 or 2. fine alone with 0 gives
// kVKStatusNoFileSystem, and a null array fails.
TEST_F(EngineTest, MarkingReportsTheFirstFailureOfAnyArray) {
  ASSERT_NE(create(params()), nullptr);
  // Builds an array of number objects, one per key, releasing each number after it is appended.
  auto array_of = [](std::vector<uint64_t> keys) {
    CXObject *a = cx_array_create(&kCXObjectCallbacks, nullptr, 0);
    for (uint64_t k : keys) {
      CXObject *n = cx_number_create_int64(static_cast<int64_t>(k));
      cx_array_append(a, n);
      cx_release(n);
    }
    return a;
  };
  CXObject *mixed = array_of({vk_key_make(1, 1, 5), vk_key_make(1, 2, 6)});
  CXObject *fine = array_of({vk_key_make(1, 1, 5), vk_key_make(1, 1, 7)});
  CXObject *outer = cx_array_create(&kCXObjectCallbacks, nullptr, 0);
  cx_array_append(outer, mixed);
  cx_array_append(outer, fine);
  EXPECT_EQ(VKEngineMarkNodes(engine, outer, 1), kVKStatusFailed);
  EXPECT_EQ(VKEngineMarkNodes(engine, outer, 2), kVKStatusFailed);
  CXObject *only = cx_array_create(&kCXObjectCallbacks, nullptr, 0);
  cx_array_append(only, fine);
  EXPECT_EQ(VKEngineMarkNodes(engine, only, 0), kVKStatusNoFileSystem);
  EXPECT_EQ(VKEngineMarkNodes(engine, nullptr, 0), kVKStatusFailed);
  for (CXObject *o : {mixed, fine, outer, only}) cx_release(o);
}

// Every call taking a null engine returns an empty or failing result, and the void ones return
// without effect.
TEST_F(EngineTest, NullEngineDoesNothing) {
  VK::Disk disk;
  VK::Scan scan;
  EXPECT_TRUE(VKEngineCopyMediaList(nullptr).empty());
  EXPECT_TRUE(VKEngineCopyScans(nullptr).empty());
  EXPECT_EQ(VKEngineDeleteScan(nullptr, scan), kVKStatusFailed);
  EXPECT_FALSE(VKEngineAddDiskImage(nullptr, CX::String("/x")));
  EXPECT_EQ(VKEngineCreateDiskStream(nullptr, disk), nullptr);
  VKEngineReloadMediaList(nullptr);
  VKEngineShutdown(nullptr);
  EXPECT_EQ(VKEngineGetState(nullptr), 0);
}


// ===== Media: card files and disk images ========================================================

bool run(const std::string &command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Reads chunk-sized pieces until a read returns 0 or less, so the end of the stream and a read
// error both end the loop. Chunk sizes that are not multiples of 512 make reads cross sector
// boundaries.
std::string read_stream(CXObject *stream, size_t chunk) {
  std::string out;
  std::vector<char> buf(chunk);
  for (;;) {
    int64_t n = VKDiskStreamRead(stream, buf.data(), static_cast<int64_t>(buf.size()));
    if (n <= 0) break;
    out.append(buf.data(), static_cast<size_t>(n));
  }
  return out;
}

// The same file is added under a relative name, an absolute name and a hard link, followed by two
// files that do not exist.
TEST_F(EngineTest, CardFileIsListedOnceUnderAnyOfItsNames) {
  ASSERT_NE(create(params()), nullptr);
  lvtest::write_file(dir / "card.img", std::string(4096, 'x'));
  fs::create_hard_link(dir / "card.img", dir / "link.img");
  std::string cwd = fs::current_path().string();
  // The relative path is resolved against the current folder at the call, so the folder is changed
  // only around it.
  fs::current_path(dir.path());
  VKEngineAddCardFile(engine, CX::String("./card.img"));
  fs::current_path(cwd);
  VKEngineAddCardFile(engine, CX::String((dir / "card.img").c_str()));
  VKEngineAddCardFile(engine, CX::String((dir / "link.img").c_str()));
  VKEngineAddCardFile(engine, CX::String((dir / "missing1.img").c_str()));
  VKEngineAddCardFile(engine, CX::String((dir / "missing2.img").c_str()));
  {
    std::lock_guard<std::mutex> lock(engine->mediaMutex);
    // The card file appears once under its absolute name, and each missing file is kept under its
    // own name.
    EXPECT_EQ(engine->cardFiles, (std::vector<std::string>{dir / "card.img", dir / "missing1.img",
                                                           dir / "missing2.img"}));
  }
  recorder.drain(1);
  VK::DiskList media = VKEngineCopyMediaList(engine);
  ASSERT_EQ(media.size(), 1u);  // the missing files hold no data
  const VK::Disk &d = *media[0];
  // A card file is listed with bus 12, named "File", block size 1, its file size and no children.
  EXPECT_EQ(d.bus, 12);
  EXPECT_EQ(d.busName(), "File");
  EXPECT_EQ(d.blockSize, 1);
  EXPECT_EQ(d.size, 4096);
  EXPECT_EQ(d.displayName(), "card.img");
  EXPECT_GT(d.mediaId, 0);
  EXPECT_TRUE(d.children.empty());
}

// An empty card file or a folder is refused with its reason and not listed; a missing one is
// listed (it shows once it is there) but the reason is given.
TEST_F(EngineTest, EmptyAndUnreadableCardFilesAreRefusedWithAReason) {
  ASSERT_NE(create(params()), nullptr);
  lvtest::write_file(dir / "good.img", std::string(4096, 'x'));
  lvtest::write_file(dir / "empty.img", "");
  fs::create_directory(dir / "folder.img");
  // A file the user may not open is read through the disk service when scanned.
  lvtest::write_file(dir / "locked.img", std::string(4096, 'x'));
  // With no permissions at all the file is still accepted with status 0 and listed.
  fs::permissions(dir / "locked.img", fs::perms::none);
  const struct {
    const char *name;
    int status;
    bool listed;
  } cases[] = {
      {"good.img", 0, true},
      {"empty.img", kVKStatusEmptyFile, false},
      {"folder.img", kVKStatusFailed, false},
      {"missing.img", kVKStatusCantOpen, true},
      {"locked.img", 0, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const CX::String path((dir / c.name).c_str());
    // Checking and adding give the same status for each path.
    EXPECT_EQ(VKEngineCheckCardFile(path), c.status);
    EXPECT_EQ(VKEngineAddCardFile(engine, path), c.status);
    std::lock_guard<std::mutex> lock(engine->mediaMutex);
    EXPECT_EQ(std::count(engine->cardFiles.begin(), engine->cardFiles.end(), dir / c.name), c.listed ? 1 : 0);
  }
}

TEST_F(EngineTest, PartitionedCardImageIsListedWithItsPartitionAndReadsExactly) {
  const std::string image = dir / "card.img";
  // Builds a 40 MiB image with one MBR partition at sector 2048 and FAT32 in it. 40 MiB is 40960
  // KiB, and 2048 × 512 bytes (1024 KiB) come before the partition, leaving 39936 KiB for
  // mkfs.fat.
  if (!run("truncate -s 40M " + image) ||
      !run("echo 'start=2048, type=c' | sfdisk " + image) ||
      !run("mkfs.fat -F 32 -s 1 -n LVCARD --offset 2048 " + image + " 39936")) {
    GTEST_SKIP() << "sfdisk or mkfs.fat not available";
  }
  ASSERT_NE(create(params()), nullptr);
  VKEngineAddCardFile(engine, CX::String(image.c_str()));
  recorder.drain(1);
  VK::DiskList media = VKEngineCopyMediaList(engine);
  ASSERT_EQ(media.size(), 1u);
  const VK::Disk &d = *media[0];
  EXPECT_EQ(d.mapType, 3);
  EXPECT_EQ(d.partitionSchemeName(), "MBR");
  EXPECT_EQ(d.size, 40 << 20);
  ASSERT_EQ(d.childCount(), 1u);
  const VK::Disk &p = *d.childAt(0);
  EXPECT_EQ(p.fsCode, 0x43);
  EXPECT_EQ(p.fsName(), "FAT32");
  EXPECT_EQ(p.startPos, 2048 * 512);
  // Worked: 41943040 − 1048576 = 40894464 bytes in the partition.
  EXPECT_EQ(p.size, (40 << 20) - 2048 * 512);
  EXPECT_EQ(p.name, "LVCARD");
  EXPECT_NE(p.mediaId, d.mediaId);

  // The stream of the card gives the file's bytes; the partition's its range of them.
  const std::string bytes = lvtest::read_file(image);
  CXObject *stream = VKEngineCreateDiskStream(engine, d);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(VKDiskStreamSize(stream), static_cast<int64_t>(bytes.size()));
  EXPECT_TRUE(read_stream(stream, 100000) == bytes);
  cx_release(stream);
  stream = VKEngineCreateDiskStream(engine, p);
  ASSERT_NE(stream, nullptr);
  // Positions are relative to the partition, so after seeking to 510 the 777-byte reads return the
  // file from byte 1048576 + 510 to its end.
  ASSERT_EQ(VKDiskStreamSeek(stream, 510), 0);
  std::string tail = read_stream(stream, 777);
  EXPECT_TRUE(tail == bytes.substr(2048 * 512 + 510));
  cx_release(stream);

  // A second reload keeps the media ids.
  recorder.drain(2);
  VK::DiskList again = VKEngineCopyMediaList(engine);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0]->mediaId, d.mediaId);
}

TEST_F(EngineTest, DiskImageIsListedWithItsContentSize) {
  const std::string floppy = dir / "floppy.raw";
  if (!run("mkfs.fat -C -n LVFLOPPY " + floppy + " 1440")) GTEST_SKIP() << "mkfs.fat not available";
  // DiskCopy 4.2: an 84-byte header, then the 1440K of data.
  std::string header(84, '\0');
  const uint32_t dataSize = 1474560;
  // The data size goes big-endian into bytes 64 to 67; 1474560 is 1440 × 1024.
  for (int i = 0; i < 4; i++) header[64 + i] = static_cast<char>(dataSize >> (24 - 8 * i));
  header[75] = 1;  // a checksum that is not zero
  header[82] = 1;
  const std::string data = lvtest::read_file(floppy);
  const std::string image = dir / "floppy.image";
  lvtest::write_file(image, header + data);
  lvtest::write_file(dir / "not-an-image.img", std::string(2048, 'z'));

  ASSERT_NE(create(params()), nullptr);
  // A file of 'z' bytes is not recognized as an image, and a file that is not there is refused
  // too.
  EXPECT_FALSE(VKEngineAddDiskImage(engine, CX::String((dir / "not-an-image.img").c_str())));
  EXPECT_FALSE(VKEngineAddDiskImage(engine, CX::String((dir / "absent.dmg").c_str())));
  ASSERT_TRUE(VKEngineAddDiskImage(engine, CX::String(image.c_str())));
  recorder.drain(1);
  VK::DiskList media = VKEngineCopyMediaList(engine);
  ASSERT_EQ(media.size(), 1u);
  const VK::Disk &d = *media[0];
  // The image is listed with bus 13, "Disk Image", 512-byte blocks and the size of its content
  // rather than of the file.
  EXPECT_EQ(d.bus, 13);
  EXPECT_EQ(d.busName(), "Disk Image");
  EXPECT_EQ(d.blockSize, 512);
  EXPECT_EQ(d.size, 1474560);
  EXPECT_EQ(d.mapType, 4);
  EXPECT_EQ(d.fsCode, 0x41);
  EXPECT_EQ(d.partitionSchemeName(), "FAT12");
  CXObject *stream = VKEngineCreateDiskStream(engine, d);
  ASSERT_NE(stream, nullptr);
  EXPECT_TRUE(read_stream(stream, 3000) == data);  // the content, not the image file
  cx_release(stream);
  // drain(2): the reload from adding the image was the first.
  recorder.drain(2);
  VK::DiskList again = VKEngineCopyMediaList(engine);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0]->mediaId, d.mediaId);
}

TEST_F(EngineTest, ScanOfAListedMediumRunsItsFrame) {
  ASSERT_NE(create(params()), nullptr);
  // An 8 KiB card of zeros, which is expected to scan with status 0.
  lvtest::write_file(dir / "card.img", std::string(8192, '\0'));
  VKEngineAddCardFile(engine, CX::String((dir / "card.img").c_str()));
  recorder.drain(1);
  VK::DiskList media = VKEngineCopyMediaList(engine);
  ASSERT_EQ(media.size(), 1u);
  VKEngineStartDeepScan(engine, *media[0]);
  recorder.drain(2);
  std::vector<std::string> events = recorder.get();
  auto will = std::find(events.begin(), events.end(), "VKEngineScanWillStart @2");
  auto did = std::find(events.begin(), events.end(), "VKEngineScanDidStop 0 @0");
  ASSERT_NE(will, events.end());
  ASSERT_NE(did, events.end());  // not -7: the medium is listed, and an empty card scans cleanly
  EXPECT_LT(will, did);
  EXPECT_EQ(VKEngineCopyScans(engine).size(), 1u);
}

// Records the medium's path and the slow-read count from each slow-read notification.
void keep_slow_reads(const char *, CXObject *info, void *data) {
  auto *c = static_cast<InfoCheck *>(data);
  int64_t count = 0;
  std::string path;
  vk_userinfo_get_int(info, kVKKeySlowReads, &count);
  vk_userinfo_get_string(info, kVKKeyFilePath, &path);
  std::lock_guard<std::mutex> lock(c->mutex);
  c->lines.push_back(path + " " + std::to_string(count));
}

// A scan that meets slow reads tells the host once, with the medium, so that the window can
// offer to save the card before reading it further; the scan itself goes on to its end. The
// user's "slow_detection_enabled" switches that off.
TEST_F(EngineTest, ScanThatMeetsSlowReadsTellsTheHostOnce) {
  ASSERT_NE(create(params()), nullptr);
  const std::string card = dir / "slow.img";
  // An 8 MiB card of zeros, with slow stretches set at 1 MiB and 6 MiB.
  lvtest::write_file(card, std::string(8 << 20, '\0'));
  // Two stretches far apart that take longer than the reader's slow-read time.
  file_set_faults(card, {{1 << 20, 4096, false, 1100}, {6 << 20, 4096, false, 1100}});
  // On, whatever settings an earlier run left (it is on unless switched off).
  ASSERT_TRUE(VKEngineSetPropertyIntValue(engine, CX::String("slow_detection_enabled"), 1));
  InfoCheck check;
  VKEngineAddObserver(VKEngineGetNotificationCenter(), kVKEngineScanDidReadSlowly, keep_slow_reads, &check);
  VKEngineAddCardFile(engine, CX::String(card.c_str()));
  recorder.drain(1);
  VK::DiskList media = VKEngineCopyMediaList(engine);
  ASSERT_EQ(media.size(), 1u);
  VKEngineStartDeepScan(engine, *media[0]);
  recorder.wait_for("VKEngineScanDidStop");
  file_clear_all_faults();
  VKEngineRemoveObserver(VKEngineGetNotificationCenter(), kVKEngineScanDidReadSlowly, keep_slow_reads, &check);
  std::vector<std::string> events = recorder.get();
  // The scan reaches its end with status 0 despite the slow stretches.
  EXPECT_NE(std::find(events.begin(), events.end(), "VKEngineScanDidStop 0 @0"), events.end());
  {
    std::lock_guard<std::mutex> lock(check.mutex);
    ASSERT_EQ(check.lines.size(), 1u);
    // Two slow stretches give a single notification, carrying the card's path and a count of 1.
    EXPECT_EQ(check.lines[0], card + " 1");
  }

  // Switched off through the host's setter, the scan says nothing of slow reads.
  ASSERT_TRUE(VKEngineSetPropertyIntValue(engine, CX::String("slow_detection_enabled"), 0));
  // One slow stretch with detection off. The observer is added again so that any notification from
  // this scan would be recorded.
  file_set_faults(card, {{1 << 20, 4096, false, 1100}});
  VKEngineAddObserver(VKEngineGetNotificationCenter(), kVKEngineScanDidReadSlowly, keep_slow_reads, &check);
  VKEngineStartDeepScan(engine, *media[0]);
  recorder.wait_for("VKEngineScanDidStop", 2);
  file_clear_all_faults();
  VKEngineRemoveObserver(VKEngineGetNotificationCenter(), kVKEngineScanDidReadSlowly, keep_slow_reads, &check);
  // Detection is switched back on, so a later run starts with it enabled.
  EXPECT_TRUE(VKEngineSetPropertyIntValue(engine, CX::String("slow_detection_enabled"), 1));
  std::lock_guard<std::mutex> lock(check.mutex);
  // Still one line: the second scan posted nothing about slow reads.
  EXPECT_EQ(check.lines.size(), 1u);
}

// With the German strings file of the resources, the engine speaks German where the window
// shows it: the scan's progress while it reads the card, and the names of what it found.
TEST_F(EngineTest, GermanStringsNameTheScansPhasesAndItsFindings) {
  const std::string german = lvtest::read_file(fs::path(LV_ENGINE_RESOURCES) / "de.lproj/Localizable.strings");
  CXObject *strings = cx_data_create(german.data(), german.size());
  VKEngineInitParams p = params();
  p.stringsData = strings;
  ASSERT_NE(create(p), nullptr);
  cx_release(strings);
  const std::string card = dir / "card.img";
  std::string bytes(8 << 20, '\0');
  const std::string photo =
      lvtest::read_file(fs::path(LV_ENGINE_RESOURCES) / "../../tests/data/jpeg/baseline.jpg");
  ASSERT_FALSE(photo.empty());
  // The photo is placed 64 KiB into the card, inside the zeros, for the scan to find.
  bytes.replace(64 << 10, photo.size(), photo);
  lvtest::write_file(card, bytes);
  // A slow stretch keeps the block scan on the screen long enough to be seen.
  file_set_faults(card, {{4 << 20, 4096, false, 800}});
  VKEngineAddCardFile(engine, CX::String(card.c_str()));
  recorder.drain(1);
  VK::DiskList media = VKEngineCopyMediaList(engine);
  ASSERT_EQ(media.size(), 1u);
  VKEngineStartDeepScan(engine, *media[0]);
  std::set<std::string> summaries;
  // Polls the progress every 5 ms for up to 3000 rounds, until the scan stops, and keeps each
  // distinct summary text.
  for (int i = 0; i < 3000 && recorder.count("VKEngineScanDidStop") == 0; i++) {
    BeProgressReport report;
    VKEngineGetProgress(engine, &report);
    if (!report.summary.empty()) summaries.insert(report.summary);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  recorder.wait_for("VKEngineScanDidStop");
  file_clear_all_faults();
  std::string seen;
  for (const std::string &s : summaries) seen += s + "\n";
  EXPECT_NE(seen.find(" durchsucht (Phase 1 von 3).\n"), std::string::npos) << seen;
  // No English summary appeared at any point of the scan.
  EXPECT_EQ(seen.find("Scanned"), std::string::npos) << seen;

  VK::ScanList scans = VKEngineCopyScans(engine);
  ASSERT_EQ(scans.size(), 1u);
  std::vector<std::string> names;
  for (const auto &fsNode : VKEngineCopyScanChildren(engine, *scans[0])) {
    names.push_back(fsNode->name().utf8());
    for (const auto &kind : VKEngineCopyNodeChildren(engine, *fsNode)) names.push_back(kind->name().utf8());
  }
  // The scan found one file system holding one kind folder, both named in German.
  EXPECT_EQ(names, (std::vector<std::string>{"Rekonstruierte Dateien", "Bilder"}));

  // The scan, kept in the workspace, loads in an English engine: the found file system is
  // named in the engine's language, the kind folders keep the names the scan gave them.
  VKEngineDestroy(engine);
  engine = nullptr;
  // The state is reset, and the second engine is created without strings data, so it runs in
  // English.
  lvtest::reset_engine_state();
  ASSERT_NE(create(params()), nullptr);
  scans = VKEngineCopyScans(engine);
  ASSERT_EQ(scans.size(), 1u);
  names.clear();
  for (const auto &fsNode : VKEngineCopyScanChildren(engine, *scans[0])) {
    names.push_back(fsNode->name().utf8());
    for (const auto &kind : VKEngineCopyNodeChildren(engine, *fsNode)) names.push_back(kind->name().utf8());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Reconstructed Files", "Bilder"}));
}

struct RemovalEvents {
  std::mutex mutex;
  std::vector<std::string> paths;
};

TEST_F(EngineTest, DeviceRemovalMarksTheMediumAbsentAndReloads) {
  VKEngineInitParams p = params();
  p.watchDevices = true;
  ASSERT_NE(create(p), nullptr);
  const std::string image = dir / "card.img";
  lvtest::write_file(image, std::string(8192, '\0'));
  VKEngineAddCardFile(engine, CX::String(image.c_str()));
  recorder.drain(1);
  ASSERT_EQ(VKEngineCopyMediaList(engine).size(), 1u);
  // The removed device's path is passed as the event's object; bus_post takes a non-const pointer.
  bus_post(kEventDeviceRemoved, const_cast<char *>(image.c_str()));
  // The second reload is the one triggered by the removal.
  recorder.wait_for("mediaListDidReload", 2);
  EXPECT_NE(log().find("Device removed: " + image), std::string::npos);
}

// A card pulled and put back (before the reload runs): its scan is detached at the reload
// and attached again only because the card matches its description.
TEST_F(EngineTest, DeviceRemovalDetachesTheScansOfTheMediumUntilItMatchesAgain) {
  VKEngineInitParams p = params();
  p.watchDevices = true;
  ASSERT_NE(create(p), nullptr);
  const std::string image = dir / "card.img";
  lvtest::write_file(image, std::string(1 << 20, '\0'));
  VKEngineAddCardFile(engine, CX::String(image.c_str()));
  recorder.drain(1);
  VK::DiskList media = VKEngineCopyMediaList(engine);
  ASSERT_EQ(media.size(), 1u);
  VKEngineStartDeepScan(engine, *media[0]);
  recorder.drain(2);
  VK::ScanList scans = VKEngineCopyScans(engine);
  ASSERT_EQ(scans.size(), 1u);
  ASSERT_TRUE(scans[0]->isReady());
  bus_post(kEventDeviceRemoved, const_cast<char *>(image.c_str()));
  // The third reload: the first came from adding the card, the second from the drain after the
  // scan, and this one from the removal.
  recorder.wait_for("mediaListDidReload", 3);
  std::string text = log();
  size_t detached = text.find("Scan.01 CBR.1 detached media");
  size_t attached = text.find("Scan.01 CBR.1 attached media");
  ASSERT_NE(detached, std::string::npos) << text;
  ASSERT_NE(attached, std::string::npos) << text;
  EXPECT_LT(detached, attached);
  scans = VKEngineCopyScans(engine);
  ASSERT_EQ(scans.size(), 1u);
  EXPECT_TRUE(scans[0]->isReady());
  // The scan is ready again, with a positive match score against the card it was attached to.
  EXPECT_GT(scans[0]->matchScore, 0);
}

// The resource folder of a program: "Resources" beside it in a build tree, share/lumenvault
// beside its bin folder in an installation; the build tree's wins when both are there.
TEST(EngineResources, FolderBesideTheProgramOrInItsInstallation) {
  struct Case {
    const char *name;
    std::vector<std::string> folders;
    std::string want;
  };
  // With neither folder present, the build-tree path is still the answer.
  const std::vector<Case> cases = {
      {"build tree", {"bin/Resources"}, "bin/Resources"},
      {"installation", {"share/lumenvault"}, "share/lumenvault"},
      {"both", {"bin/Resources", "share/lumenvault"}, "bin/Resources"},
      {"neither", {}, "bin/Resources"},
  };
  for (const Case &c : cases) {
    // Each case gets a fresh root, so the folders made for one case are not seen by the next.
    TempDir root("lv-resources");
    fs::create_directories(root.path() / "bin");
    for (const std::string &folder : c.folders) fs::create_directories(root.path() / folder);
    // The folder is worked out from the path alone; the program file itself is never created.
    EXPECT_EQ(VKEngineResourceFolder(root / "bin/lumenvault-cli"), root / c.want) << c.name;
  }
}

}  // namespace
