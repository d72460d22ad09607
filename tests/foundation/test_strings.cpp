// The object layer and strings: ownership, the class registry, collections, encodings,
// case-insensitive search, paths, size texts, Base64, SHA-1 and the machine identifier.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/belog.h"
#include "foundation/cx_base64.h"
#include "foundation/cx_format.h"
#include "foundation/cx_machine_id.h"
#include "foundation/cx_object.h"
#include "foundation/cx_path.h"
#include "foundation/cx_printf.h"
#include "foundation/cx_sha1.h"
#include "foundation/cx_string.h"
#include "foundation/cx_util.h"

namespace fs = std::filesystem;

namespace {

// Builds a byte string from int values, each cut to a char, so tables can spell raw sequences with
// 0x00 and high bytes that would end or confuse a C string literal.
std::string bytes_of(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s += static_cast<char>(b);
  return s;
}

// Renders each byte as two uppercase hex digits, high nibble first; for example, byte 0xAC gives
// "AC". Comparing hex texts makes a byte mismatch readable in the failure output, and it matches
// the uppercase form of the SHA-1 expectations.
std::string hex(const std::string &bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Scratch directory for one test, named after the process id and the running test's name so that
// concurrent runs and different tests never share it. It must be constructed while a test is
// running, since the name comes from gtest's current test info. The destructor deletes the whole
// tree.
class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() /
            ("lv_strings_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears leftovers from an interrupted earlier run with the same name. Without this, the
    // directory-entry count checked in FilesRoundTripAndFailedWritesLeaveNothing could be off.
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  // With an empty name this yields the directory itself followed by a separator, which the entry
  // count in the file round-trip test relies on.
  std::string file(const char *name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

void write_file(const std::string &path, const std::string &bytes) {
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before any later read. Binary mode keeps the bytes untranslated.
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file as raw bytes; a missing file gives an empty string because the stream
  // starts out failed.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---- Object layer ----

std::atomic<int> g_finalised{0};
// Counts finaliser calls; kCountingOps places it in the third slot and leaves the others null, and
// the release test shows that slot runs when the last reference goes.
void count_finalise(CXObject *) { g_finalised++; }
const CXClassOps kCountingOps = {nullptr, nullptr, count_finalise, nullptr, nullptr};

TEST(CXObject, ReleaseFromCountOneRunsFinaliserOnce) {
  int cls = cx_register_class(&kCountingOps);
  ASSERT_GT(cls, 0);
  EXPECT_EQ(cx_register_class(&kCountingOps), cls);  // registering again gives the same id
  g_finalised = 0;
  // Creates an object with 32 payload bytes and one reference; the loop below checks that the
  // payload starts zeroed.
  CXObject *o = cx_create(cls, 32);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(cx_retain_count(o), 1);
  EXPECT_EQ(cx_class_of(o), cls);
  const auto *payload = static_cast<const unsigned char *>(cx_payload(o));
  for (int i = 0; i < 32; i++) EXPECT_EQ(payload[i], 0);
  EXPECT_EQ(cx_retain(o), o);
  EXPECT_EQ(cx_retain_count(o), 2);
  // Dropping from two references to one must not finalise; only the release that takes the count
  // from one to zero runs the finaliser, and it runs exactly once.
  cx_release(o);
  EXPECT_EQ(g_finalised, 0);
  cx_release(o);
  EXPECT_EQ(g_finalised, 1);
  // Null retain and release must be harmless no-ops.
  cx_retain(nullptr);
  cx_release(nullptr);
  // Class ids start at 1, so 0 and anything above CX_MAX_CLASSES name no class and give no object.
  EXPECT_EQ(cx_create(0, 8), nullptr);
  EXPECT_EQ(cx_create(CX_MAX_CLASSES + 1, 8), nullptr);
}

// Two threads each do a million retain/release pairs on one object. Any lost update in the count
// would leave it other than 2, or free the object while still in use.
TEST(CXObject, CrossThreadRetainReleasePairsLeaveCountUnchanged) {
  CXObject *o = cx_number_create_int32(7);
  auto work = [o] {
    for (int i = 0; i < 1000000; i++) {
      cx_retain(o);
      cx_release(o);
    }
  };
  cx_retain(o);  // one reference held across the threads, as a handed-over object would be
  std::thread a(work), b(work);
  a.join();
  b.join();
  // One reference from creation plus the extra retain gives 2; the two releases below then free
  // the object.
  EXPECT_EQ(cx_retain_count(o), 2);
  cx_release(o);
  cx_release(o);
}

// Fills the registry after a reset. Ids are handed out consecutively, so each new class gets the
// current count plus one and the last fills CX_MAX_CLASSES exactly.
TEST(CXObject, RegistryHoldsAtMost49Classes) {
  cx_class_registry_reset();
  // Each registration uses a distinct ops address, because registering the same address again
  // returns its existing id rather than a new one.
  static CXClassOps ops[CX_MAX_CLASSES + 1] = {};
  // The count starts above zero when the engine's own classes remain registered after the reset,
  // so the loop fills only the slots that are left.
  int registered = cx_class_count();
  int last = 0;
  for (int i = 0; registered < CX_MAX_CLASSES; i++, registered++) {
    last = cx_register_class(&ops[i]);
    EXPECT_EQ(last, registered + 1);
  }
  EXPECT_EQ(last, CX_MAX_CLASSES);
  // The registry is full, so one more class is refused with -1.
  EXPECT_EQ(cx_register_class(&ops[CX_MAX_CLASSES]), -1);
  EXPECT_EQ(cx_create(-1, 8), nullptr);
  EXPECT_EQ(cx_register_class(nullptr), -1);
  cx_class_registry_reset();
  EXPECT_GT(cx_register_class(&ops[CX_MAX_CLASSES]), 0);  // room again after the reset
  // Resets again so the filler classes don't take up room for tests that run afterwards.
  cx_class_registry_reset();
  // The engine's own classes survive a reset.
  CXObject *s = cx_string_create_utf8("still here");
  EXPECT_EQ(cx_class_of(s), cx_string_class());
  cx_release(s);
}

TEST(CXObject, NonCXObjectIsReportedAndLeftAlone) {
  belog_reset();
  // A header whose class id is outside the registry, as a freed or foreign block would show.
  alignas(16) unsigned char fake[32] = {};
  // Bytes 0 to 3 stay zero; the check at the end confirms none of the calls wrote to them.
  fake[4] = 0xEE;
  fake[5] = 0xEE;
  auto *bad = reinterpret_cast<CXObject *>(fake);
  CXObject *good = cx_number_create_int32(1);
  struct Case {
    std::function<void()> call;
    const char *message;
  } cases[] = {
      {[&] { EXPECT_EQ(cx_retain(bad), bad); }, "Attempt to retain a non-CX object"},
      {[&] { cx_release(bad); }, "Attempt to release a non-CX object"},
      {[&] { EXPECT_EQ(cx_equal(bad, good), 0); },
       "Attempt to compare equality of non-CX object 1"},
      {[&] { EXPECT_EQ(cx_equal(good, bad), 0); },
       "Attempt to compare equality of non-CX object 2"},
      {[&] { EXPECT_EQ(cx_hash(bad), 0); }, "Attempt to calculate hash of non-CX object"},
      {[&] { EXPECT_EQ(cx_retain_count(bad), 0); },
       "Attempt to obtain retain count of a non-CX object"},
  };
  // Stderr is captured separately for each call, so every message is matched only against the
  // output of its own call.
  for (const Case &c : cases) {
    testing::internal::CaptureStderr();
    c.call();
    std::string err = testing::internal::GetCapturedStderr();
    // Searches rather than comparing the whole text, so any prefix the logger adds doesn't matter.
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }
  // Asking the class of an unknown header gives -1 instead of a stray id.
  EXPECT_EQ(cx_class_of(bad), -1);
  EXPECT_EQ(fake[0] | fake[1] | fake[2] | fake[3], 0);  // the count was never touched
  cx_release(good);
  belog_reset();
}

TEST(CXObject, EqualityNeedsSameClass) {
  CXObject *d1 = cx_data_create("abc", 3);
  CXObject *d2 = cx_data_create("abc", 3);
  CXObject *d3 = cx_data_create("abd", 3);
  CXObject *s = cx_string_create_utf8("abc");
  CXObject *n1 = cx_number_create_int32(5);
  CXObject *n2 = cx_number_create_int32(5);
  EXPECT_EQ(cx_equal(d1, d2), 1);
  EXPECT_EQ(cx_equal(d1, d3), 0);
  // Data and a string holding the same three bytes are still unequal because their classes differ;
  // a null argument is likewise unequal.
  EXPECT_EQ(cx_equal(d1, s), 0);
  EXPECT_EQ(cx_equal(d1, nullptr), 0);
  EXPECT_EQ(cx_equal(n1, n2), 0);  // numbers compare by identity
  EXPECT_EQ(cx_equal(n1, n1), 1);
  for (CXObject *o : {d1, d2, d3, s, n1, n2}) cx_release(o);
}

// ---- Data ----

TEST(CXData, EditingKeepsBytesAndRejectsBadRanges) {
  CXObject *d = cx_data_create("hello", 5);
  ASSERT_EQ(cx_data_append(d, " world", 6), 0);
  // Grow appends two zero bytes: 5 + 6 + 2 = 13.
  ASSERT_EQ(cx_data_grow(d, 2), 0);
  ASSERT_EQ(cx_data_length(d), 13u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(cx_data_bytes(d)), 13),
            std::string("hello world\0\0", 13));
  // Ranges are (start, length). Replacing the 5 bytes at 0 with 7 gives "goodbye world\0\0", which
  // is 15 bytes.
  ASSERT_EQ(cx_data_replace_range(d, 0, 5, "goodbye", 7), 0);  // growing
  // Replacing the 8 bytes from index 7, " world\0\0", with "!" leaves "goodbye!", which is 8
  // bytes; deleting the first 4 then leaves "bye!".
  ASSERT_EQ(cx_data_replace_range(d, 7, 8, "!", 1), 0);        // shrinking
  ASSERT_EQ(cx_data_delete_range(d, 0, 4), 0);
  char out[8] = {};
  // Get copies bytes without a terminator; the zero-filled buffer supplies it.
  ASSERT_EQ(cx_data_get_range(d, 0, 4, out), 0);
  EXPECT_STREQ(out, "bye!");

  // Ranges past the end change nothing.
  EXPECT_EQ(cx_data_get_range(d, 2, 3, out), -1);
  // A start past the end is refused even when the length is zero.
  EXPECT_EQ(cx_data_delete_range(d, 5, 0), -1);
  // SIZE_MAX + 2 would wrap to 1 and look in range; -1 here shows the bound check doesn't wrap.
  EXPECT_EQ(cx_data_get_range(d, SIZE_MAX, 2, out), -1);
  // Likewise, 3 + SIZE_MAX would wrap to 2.
  EXPECT_EQ(cx_data_replace_range(d, 3, SIZE_MAX, "x", 1), -1);
  EXPECT_EQ(cx_data_length(d), 4u);

  // Appending the object's own bytes must not read freed memory on reallocation.
  ASSERT_EQ(cx_data_append(d, cx_data_bytes(d), cx_data_length(d)), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(cx_data_bytes(d)), 8), "bye!bye!");
  // After truncation the data has no buffer at all, so the bytes pointer is null rather than
  // pointing at an empty block.
  ASSERT_EQ(cx_data_truncate(d), 0);
  EXPECT_EQ(cx_data_length(d), 0u);
  EXPECT_EQ(cx_data_bytes(d), nullptr);

  // Data functions refuse objects of another class.
  CXObject *s = cx_string_create_utf8("x");
  // A string object is refused by data calls: append fails and its length reads as 0.
  EXPECT_EQ(cx_data_append(s, "a", 1), -1);
  EXPECT_EQ(cx_data_length(s), 0u);
  cx_release(s);
  cx_release(d);
}

TEST(CXData, BorrowedBytesAreNeverWritten) {
  char source[] = "borrowed";
  CXObject *d = cx_data_create_borrowed(source, 8);
  // Creating borrowed data makes no copy; the object points straight at the caller's array.
  EXPECT_EQ(cx_data_bytes(d), reinterpret_cast<const uint8_t *>(source));
  CXObject *copy = cx_data_copy(d);
  // Editing borrowed data makes it take its own copy first; the caller's array keeps "borrowed"
  // while the object shows "Borrowed".
  ASSERT_EQ(cx_data_replace_range(d, 0, 1, "B", 1), 0);
  EXPECT_STREQ(source, "borrowed");
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(cx_data_bytes(d)), 8), "Borrowed");
  // A copy of borrowed data always owns its bytes.
  EXPECT_NE(cx_data_bytes(copy), reinterpret_cast<const uint8_t *>(source));
  cx_release(copy);
  cx_release(d);
}

TEST(CXData, ReadsWholeFileAcrossChunks) {
  TempDir dir;
  std::string bytes;
  // 3000 bytes of cycling values, with zero bytes wherever i is a multiple of 256; the memcmp
  // below catches a short read or a stop at a zero byte.
  for (int i = 0; i < 3000; i++) bytes += static_cast<char>(i * 7);
  write_file(dir.file("blob"), bytes);
  CXObject *d = cx_data_create_from_file(dir.file("blob").c_str());
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(cx_data_length(d), bytes.size());
  EXPECT_EQ(std::memcmp(cx_data_bytes(d), bytes.data(), bytes.size()), 0);
  cx_release(d);
  // A missing file gives null instead of empty data.
  EXPECT_EQ(cx_data_create_from_file(dir.file("missing").c_str()), nullptr);
}

// ---- Numbers ----

TEST(CXNumber, ReadsConvertAndClamp) {
  struct Case {
    CXObject *number;
    int32_t i32;
    int64_t i64;
    double d;
  } cases[] = {
      {cx_number_create_int32(-5), -5, -5, -5.0},
      {cx_number_create_int64(int64_t(1) << 40), INT32_MAX, int64_t(1) << 40, 1099511627776.0},
      {cx_number_create_double(3.9), 3, 3, 3.9},
      {cx_number_create_double(-3.9), -3, -3, -3.9},
      {cx_number_create_double(1e300), INT32_MAX, INT64_MAX, 1e300},
      {cx_number_create_double(-1e300), INT32_MIN, INT64_MIN, -1e300},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(cx_number_int32(c.number), c.i32);
    EXPECT_EQ(cx_number_int64(c.number), c.i64);
    EXPECT_DOUBLE_EQ(cx_number_double(c.number), c.d);
    cx_release(c.number);
  }
  // NaN has no integer value and reads as 0 through int64, while its kind stays double.
  CXObject *nan = cx_number_create_double(std::nan(""));
  EXPECT_EQ(cx_number_int64(nan), 0);
  EXPECT_EQ(cx_number_kind(nan), CX_NUMBER_DOUBLE);
  cx_release(nan);
}

// ---- Arrays and dictionaries ----

TEST(CXArray, HoldsReferencesOfItsElements) {
  CX::String a("a"), b("b"), c("c");
  const void *initial[] = {b.object(), a.object()};
  // The object callbacks make the array retain each element, so a goes from one reference to two.
  CXObject *array = cx_array_create(&kCXObjectCallbacks, initial, 2);
  EXPECT_EQ(cx_retain_count(a.object()), 2);
  ASSERT_EQ(cx_array_append(array, c.object()), 0);
  // c is now held at index 0 and at the end, giving three references and the order [c, b, a, c].
  ASSERT_EQ(cx_array_insert(array, 0, c.object()), 0);
  // Inserting is allowed up to index count (4) only; 9 is refused.
  EXPECT_EQ(cx_array_insert(array, 9, c.object()), -1);
  EXPECT_EQ(cx_array_count(array), 4u);
  EXPECT_EQ(cx_array_get(array, 4), nullptr);
  CX::String needle("b");  // another object with equal text
  // index_of matches by equality, not identity, so a separate string "b" is found at index 1.
  EXPECT_EQ(cx_array_index_of(array, needle.object()), 1);
  cx_array_sort(
      array,
      [](const void *x, const void *y, void *) {
        // Each wrapper takes its own reference and drops it at the end of the expression, so
        // sorting leaves every retain count as it was. The result is [a, b, c, c].
        return CX::String::retain(const_cast<CXObject *>(static_cast<const CXObject *>(x)))
            .compare(CX::String::retain(const_cast<CXObject *>(static_cast<const CXObject *>(y))));
      },
      nullptr);
  EXPECT_EQ(cx_array_get(array, 0), a.object());
  EXPECT_EQ(cx_array_get(array, 3), c.object());
  // Removing index 3 releases that c (3 to 2); a second remove at 3 fails because only 3 elements
  // remain.
  EXPECT_EQ(cx_array_remove(array, 3), 0);
  EXPECT_EQ(cx_array_remove(array, 3), -1);
  EXPECT_EQ(cx_retain_count(c.object()), 2);
  // Releasing the array releases every element it still holds, returning a and c to the single
  // reference held by their CX::String.
  cx_release(array);
  EXPECT_EQ(cx_retain_count(a.object()), 1);
  EXPECT_EQ(cx_retain_count(c.object()), 1);
}

TEST(CXDictionary, StringKeysMatchByTextAndValuesAreReplaced) {
  CXObject *dict = cx_dictionary_create(&kCXObjectCallbacks, &kCXObjectCallbacks);
  CX::String key("name"), other("other"), v1("first"), v2("second");
  // v1 is stored under two keys, so its count becomes 3.
  ASSERT_EQ(cx_dictionary_set(dict, key.object(), v1.object()), 0);
  ASSERT_EQ(cx_dictionary_set(dict, other.object(), v1.object()), 0);
  CX::String sameKey("name");  // a different object with the same text
  // "name" already exists by text, so this replaces the value rather than adding a third entry; v1
  // drops to 2 and v2 rises to 2.
  ASSERT_EQ(cx_dictionary_set(dict, sameKey.object(), v2.object()), 0);
  EXPECT_EQ(cx_dictionary_count(dict), 2u);
  EXPECT_EQ(cx_retain_count(v1.object()), 2);  // the replaced value was released
  const void *found = nullptr;
  ASSERT_EQ(cx_dictionary_get(dict, CX::String("name").object(), &found), 1);
  EXPECT_EQ(found, v2.object());
  // A miss returns 0 and also resets found to null, overwriting v2 from the previous lookup.
  EXPECT_EQ(cx_dictionary_get(dict, CX::String("nope").object(), &found), 0);
  EXPECT_EQ(found, nullptr);

  // Distinct texts hash apart, so string keys spread over buckets.
  EXPECT_NE(cx_hash(key.object()), cx_hash(other.object()));
  EXPECT_EQ(cx_hash(key.object()), cx_hash(sameKey.object()));

  // The copy retains every value it holds, so v2 reaches 3. Removing "name" from the original
  // below leaves the copy's two entries untouched.
  CXObject *copy = cx_dictionary_copy(dict);
  EXPECT_EQ(cx_retain_count(v2.object()), 3);
  EXPECT_EQ(cx_dictionary_remove(dict, key.object()), 1);
  // Removing a key that is gone returns 0.
  EXPECT_EQ(cx_dictionary_remove(dict, key.object()), 0);
  std::vector<const void *> keys, values;
  cx_dictionary_get_all(copy, &keys, &values);
  EXPECT_EQ(keys.size(), 2u);
  EXPECT_EQ(values.size(), 2u);
  cx_release(copy);
  cx_release(dict);
  // Once both dictionaries are released, only the CX::String holders remain: one reference each.
  EXPECT_EQ(cx_retain_count(key.object()), 1);
  EXPECT_EQ(cx_retain_count(v1.object()), 1);
  EXPECT_EQ(cx_retain_count(v2.object()), 1);
}

// ---- Strings: ownership ----

TEST(CXStringOwnership, InternedStringsAreImmortalAndUnique) {
  CX::String s = cx_string_intern("VKEngineScanDidStop");
  CXObject *o = s.object();
  // Interning the same text twice yields the same object.
  EXPECT_EQ(cx_string_intern("VKEngineScanDidStop").object(), o);
  EXPECT_NE(cx_string_intern("VKEngineScanWillStart").object(), o);
  int before = cx_retain_count(o);
  // Ten releases and three retains leave the count as it was: interned strings ignore reference
  // counting and are never freed.
  for (int i = 0; i < 10; i++) cx_release(o);
  for (int i = 0; i < 3; i++) cx_retain(o);
  EXPECT_EQ(cx_retain_count(o), before);
  EXPECT_STREQ(s.utf8(), "VKEngineScanDidStop");
}

TEST(CXStringOwnership, TextViewsAreStableAndShared) {
  CX::String s("Grüße");
  const char *first = s.utf8();
  const char *second = cx_string_utf8(s);
  // The UTF-8 view is made once and kept, so repeated requests return the same pointer; the wide
  // view below behaves the same way.
  EXPECT_EQ(first, second);
  EXPECT_STREQ(first, "Grüße");
  EXPECT_EQ(s.wide(), s.wide());
  EXPECT_EQ(std::u16string(s.wide()), u"Grüße");
  // An empty CX::String gives "" rather than null for both views.
  EXPECT_STREQ(CX::String().utf8(), "");
  EXPECT_EQ(std::u16string(CX::String().wide()), u"");

  // Threads asking for the views of one shared string get the same text.
  CX::String shared = cx_string_intern("shared across threads ☃");
  std::vector<const char *> seen(4);
  std::vector<std::thread> threads;
  // Four threads ask for the view concurrently; every thread getting one pointer shows the view is
  // not built more than once.
  for (int t = 0; t < 4; t++) threads.emplace_back([&, t] { seen[t] = shared.utf8(); });
  for (auto &t : threads) t.join();
  for (const char *p : seen) EXPECT_EQ(p, seen[0]);
}

TEST(CXStringOwnership, ValueSemantics) {
  CX::String a("one");
  // Copying shares the object without duplicating it.
  CX::String b = a;
  EXPECT_EQ(b.object(), a.object());  // shared, the object never changes
  // Appending gives b a new object, so a still reads "one".
  b.append("two");
  EXPECT_STREQ(a.utf8(), "one");
  EXPECT_STREQ(b.utf8(), "onetwo");
  // A moved-from String holds null and reports itself empty.
  CX::String c = std::move(b);
  EXPECT_EQ(b.object(), nullptr);
  EXPECT_TRUE(b.isEmpty());
  c = a;  // releases "onetwo"
  // Self-assignment must keep the object alive.
  c = c;
  EXPECT_EQ(c.object(), a.object());
  // a and c each hold one reference: 2.
  EXPECT_EQ(cx_retain_count(a.object()), 2);
  // copyObject hands the caller an extra reference (3), which adopt then takes over without
  // retaining again, so the count stays 3.
  CXObject *handed = a.copyObject();
  EXPECT_EQ(cx_retain_count(a.object()), 3);
  CX::String adopted = CX::String::adopt(handed);
  EXPECT_EQ(cx_retain_count(a.object()), 3);
  // adopt refuses an object that isn't a string and yields an empty String.
  EXPECT_TRUE(CX::String::adopt(cx_number_create_int32(3)).isEmpty());  // not a string
}

// ---- Strings: encodings ----

struct EncodingCase {
  const char *name;
  int encoding;
  std::string bytes;
  std::u16string text;
};

// Parameterised fixture; each EncodingCase from the instantiation below runs DecodeAndRoundTrip
// once.
class Encodings : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(Encodings, DecodeAndRoundTrip) {
  const EncodingCase &c = GetParam();
  CX::String s = CX::String::fromBytes(c.bytes.data(), c.bytes.size(), c.encoding);
  EXPECT_EQ(std::u16string(s.wide()), c.text);
  // length counts UTF-16 units; for example, "A" plus one surrogate pair is 3.
  EXPECT_EQ(s.length(), c.text.size());
  // Encoding the text and decoding it again gives the same text.
  std::string encoded = s.toBytes(c.encoding);
  EXPECT_EQ(std::u16string(CX::String::fromBytes(encoded.data(), encoded.size(), c.encoding).wide()),
            c.text);
}

// Encoding ids 1 to 7 map to the seven names in the cases; id 4 is covered with both byte-order
// marks and with none. Id 99 is no encoding and falls back to a default that keeps plain ASCII.
// The final lambda names each instance after its name field.
INSTANTIATE_TEST_SUITE_P(
    AllSeven, Encodings,
    ::testing::Values(
        EncodingCase{"usascii", 1, "Card 1", u"Card 1"},
        EncodingCase{"macroman_high", 2, bytes_of({0x80, 0xA5, 0x8A, 0xDB}), u"\u00C4\u2022\u00E4\u20AC"},
        EncodingCase{"utf8", 3, "h\xC3\xA9 \xE2\x82\xAC", u"h\u00E9 \u20AC"},
        EncodingCase{"utf16_bom_be", 4, bytes_of({0xFE, 0xFF, 0x00, 0x41, 0x00, 0xE9}), u"A\u00E9"},
        EncodingCase{"utf16_bom_le", 4, bytes_of({0xFF, 0xFE, 0x41, 0x00, 0xE9, 0x00}), u"A\u00E9"},
        EncodingCase{"utf16_no_bom", 4, bytes_of({0x00, 0x41, 0x00, 0xE9}), u"A\u00E9"},
        EncodingCase{"utf16be", 5, bytes_of({0x00, 0x41, 0xD8, 0x3D, 0xDE, 0x00}), u"A\U0001F600"},
        EncodingCase{"utf16le", 6, bytes_of({0x41, 0x00, 0x3D, 0xD8, 0x00, 0xDE}), u"A\U0001F600"},
        EncodingCase{"latin1", 7, bytes_of({0x4D, 0xFC, 0x6C, 0x6C, 0xE9, 0xFE, 0xFF}),
                     u"M\u00FCll\u00E9\u00FE\u00FF"},
        EncodingCase{"invalid_id_uses_default", 99, "plain", u"plain"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(CXStringEncoding, BadInputIsSubstitutedNotTrusted) {
  // A high byte is no ASCII and an invalid sequence no UTF-8: each becomes a substitute,
  // the rest is kept.
  struct Case {
    int encoding;
    std::string bytes;
  } cases[] = {{1, "A\xE9" "B"}, {3, "A\xC3" "B"}, {3, "A\xFF" "B"}};
  for (const Case &c : cases) {
    CX::String s = CX::String::fromBytes(c.bytes.data(), c.bytes.size(), c.encoding);
    std::u16string w = s.wide();
    // The bad byte becomes exactly one unit; it is neither dropped nor expanded.
    ASSERT_EQ(w.size(), 3u) << c.encoding;
    EXPECT_EQ(w[0], u'A');
    EXPECT_TRUE(w[1] == 0xFFFD || w[1] == 0x1A) << std::hex << int(w[1]);
    EXPECT_EQ(w[2], u'B');
  }
  // An odd trailing byte of UTF-16 is not silently dropped into a valid character.
  std::string odd = bytes_of({0x00, 0x41, 0x00});
  // Id 5 with an odd length: the test only requires that the whole pair still decodes and that any
  // extra unit is the substitute character.
  std::u16string w = CX::String::fromBytes(odd.data(), odd.size(), 5).wide();
  ASSERT_GE(w.size(), 1u);
  EXPECT_EQ(w[0], u'A');
  if (w.size() > 1) {
    EXPECT_EQ(w[1], 0xFFFD);
  }
}

TEST(CXStringEncoding, UnknownConverterIsReportedAndYieldsNothing) {
  testing::internal::CaptureStderr();
  // An unknown converter name gives null and logs the converter error, which is checked below.
  EXPECT_EQ(cx_string_create_bytes_named("abc", 3, "no-such-codepage"), nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Can't open converter for codepage 'no-such-codepage': U_FILE_ACCESS_ERROR"),
            std::string::npos)
      << err;
  CXObject *sjis = cx_string_create_bytes_named("\x83\x4A", 2, "Shift_JIS");
  EXPECT_EQ(std::u16string(cx_string_wide(sjis)), u"\u30AB");  // katakana KA
  cx_release(sjis);
}

TEST(CXStringEncoding, ExtractStripsByteOrderMarkAndCutsAtCharacters) {
  CX::String s(u"a\u00E9\u20AC\U0001F600");  // 1, 2, 3 and 4 bytes in UTF-8
  char buf[32];
  struct Case {
    int encoding;
    size_t bufSize;
    std::string expected;
  } cases[] = {
      // "utf16" writes the machine's byte order behind its byte-order mark.
      {CX_ENCODING_UTF16, 32, bytes_of({0x61, 0x00, 0xE9, 0x00, 0xAC, 0x20, 0x3D, 0xD8, 0x00, 0xDE})},
      {CX_ENCODING_UTF16LE, 32, bytes_of({0x61, 0x00, 0xE9, 0x00, 0xAC, 0x20, 0x3D, 0xD8, 0x00, 0xDE})},
      {CX_ENCODING_UTF8, 32, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {CX_ENCODING_UTF8, 5, "a\xC3\xA9"},                // not into the euro sign
      {CX_ENCODING_UTF8, 9, "a\xC3\xA9\xE2\x82\xAC"},    // not into the emoji
      {CX_ENCODING_UTF16BE, 9, bytes_of({0x00, 0x61, 0x00, 0xE9, 0x20, 0xAC})},  // no half pair
      {CX_ENCODING_UTF16, 7, bytes_of({0x61, 0x00, 0xE9, 0x00, 0xAC, 0x20})},
      {CX_ENCODING_MACROMAN, 2, bytes_of({0x61, 0x8E})},
      {CX_ENCODING_UTF8, 0, ""},
  };
  for (const Case &c : cases) {
    // extract returns the number of bytes written and never splits a character: UTF-8 with 5 bytes
    // holds a and é (1 + 2 = 3), since € would need 6. With 9 bytes it holds 6, since the emoji
    // would need 10. UTF-16 with 9 bytes holds 6 because the surrogate pair needs 10. No case
    // writes a byte-order mark.
    size_t n = s.extract(0, s.length(), c.encoding, buf, c.bufSize);
    EXPECT_EQ(hex(std::string(buf, n)), hex(c.expected)) << c.encoding << "/" << c.bufSize;
  }
  // A range inside the string, and ranges outside it.
  EXPECT_EQ(std::string(buf, s.extract(1, 2, CX_ENCODING_UTF8, buf, 32)), "\xC3\xA9\xE2\x82\xAC");
  // Start 5 equals the length, so a length of 1 runs past the end and nothing is written.
  EXPECT_EQ(s.extract(5, 1, CX_ENCODING_UTF8, buf, 32), 0u);
  // A start beyond the end writes nothing even with length 0.
  EXPECT_EQ(s.extract(6, 0, CX_ENCODING_UTF8, buf, 32), 0u);
  // FE FF is a byte-order mark only in UTF-16: Latin-1 "þÿ" keeps its bytes.
  CX::String thorn(u"\u00FE\u00FFx");
  EXPECT_EQ(hex(std::string(buf, thorn.extract(0, 3, CX_ENCODING_LATIN1, buf, 32))), "FEFF78");
}

TEST(CXStringEncoding, ConvertNameIntoFixedBuffer) {
  char out[8];
  // The two MacRoman bytes become 5 UTF-8 bytes plus a terminator, which fits in 8.
  EXPECT_EQ(cs_cvt_macroman_to_utf8("\x80\xA5", 2, out, sizeof out), 0);
  EXPECT_STREQ(out, "\xC3\x84\xE2\x80\xA2");  // Ä•
  // Three bytes hold "Ä" but not the bullet's three bytes: the cut falls between them.
  EXPECT_EQ(cs_cvt_to_utf8("\x80\xA5", 2, CX_ENCODING_MACROMAN, out, 4), 0);
  EXPECT_STREQ(out, "\xC3\x84");
  // The byte after the terminator is also zero, so the unused tail is cleared.
  EXPECT_EQ(out[3], 0);
  std::memset(out, 'x', sizeof out);
  // Zero input length is refused with -1.
  EXPECT_EQ(cs_cvt_to_utf8("abc", 0, CX_ENCODING_UTF8, out, sizeof out), -1);
  EXPECT_EQ(out[0], 0);  // zero-filled even when nothing was converted
}

TEST(CXStringEncoding, FilesRoundTripAndFailedWritesLeaveNothing) {
  TempDir dir;
  CX::String s(u"Caf\u00E9 \u2022 line");
  for (int enc : {CX_ENCODING_UTF8, CX_ENCODING_UTF16, CX_ENCODING_UTF16LE, CX_ENCODING_MACROMAN}) {
    std::string path = dir.file("text");
    // Every encoding writes to the same path, so each pass overwrites the last, and reading back
    // must give an equal string.
    ASSERT_EQ(s.writeToFile(path.c_str(), enc), 0) << enc;
    CX::String back;
    ASSERT_TRUE(CX::String::readFromFile(path.c_str(), enc, back)) << enc;
    EXPECT_EQ(back, s) << enc;
  }
  // The last pass wrote MacRoman, so the file now holds its bytes.
  EXPECT_EQ(hex(read_file(dir.file("text")).substr(0, 4)), "436166" "8E");  // MacRoman é
  // A path below a regular file cannot be written; the file above it is untouched.
  std::string below = dir.file("text") + "/child";
  // Writing below a regular file fails with -1.
  EXPECT_EQ(s.writeToFile(below.c_str(), CX_ENCODING_UTF8), -1);
  CX::String kept("kept");
  // A failed read leaves the output String untouched.
  EXPECT_FALSE(CX::String::readFromFile(dir.file("missing").c_str(), CX_ENCODING_UTF8, kept));
  EXPECT_STREQ(kept.utf8(), "kept");
  // Exactly one entry remains, showing the failed write left no partial or temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.file("")), fs::directory_iterator()), 1);
}

// ---- Strings: comparison, search and editing ----

TEST(CXStringCase, FullCaseFoldingInCompareAndFind) {
  CX::String strasse("Straße"), upper("STRASSE");
  EXPECT_NE(strasse.compare(upper), 0);
  // With case folding, ß folds to "ss", so "Straße" and "STRASSE" compare equal.
  EXPECT_EQ(strasse.compare(upper, true), 0);
  EXPECT_LT(CX::String("abc").compare(CX::String("abd")), 0);
  EXPECT_GT(CX::String("b").compare(CX::String("A"), true), 0);

  struct Case {
    const char *hay;
    const char *needle;
    bool fromBack;
    bool ignoreCase;
    long index;
  } cases[] = {
      {"Die Straße und die STRASSE", "strasse", false, true, 4},
      {"Die Straße und die STRASSE", "strasse", true, true, 19},
      {"Die Straße und die STRASSE", "STRASSE", false, false, 19},
      {"Die Straße und die STRASSE", "strasse", false, false, -1},
      {"ÄRGER ärger", "ärger", false, true, 0},
      {"ÄRGER ärger", "ärger", true, true, 6},
      {"Maße", "s", false, true, -1},  // half of a folded ß is not a match
      {"x\U0001F600y", "Y", false, true, 3},  // indexes count UTF-16 units
      {"abc", "", false, false, -1},
      {"abcabc", "bc", true, false, 4},
  };
  // find returns a UTF-16 index or -1. An empty needle is never found, and searching from the back
  // gives the last match, for example 4 in "abcabc".
  for (const Case &c : cases)
    EXPECT_EQ(CX::String(c.hay).find(CX::String(c.needle), c.fromBack, c.ignoreCase), c.index)
        << c.hay << " / " << c.needle;
}

TEST(CXStringEdit, EditsGiveNewTextAndRejectBadRanges) {
  CX::String s("  Hello wide World \t\n");
  // Trim removes leading and trailing spaces, tabs and newlines.
  s.trim();
  EXPECT_STREQ(s.utf8(), "Hello wide World");
  EXPECT_STREQ(s.substring(6, 4).utf8(), "wide");
  // 14 + 5 = 19 runs past the length of 16, so the result is empty rather than clipped.
  EXPECT_TRUE(s.substring(14, 5).isEmpty());
  // Inserting "," at 5 gives "Hello, wide World"; an index past the end is refused.
  EXPECT_TRUE(s.insert(5, CX::String(",")));
  EXPECT_FALSE(s.insert(99, CX::String("x")));
  // Deleting 6 units at 6 removes " wide " and leaves "Hello,World"; a range running past the end
  // is refused.
  EXPECT_TRUE(s.deleteRange(6, 6));
  EXPECT_FALSE(s.deleteRange(10, 99));
  EXPECT_STREQ(s.utf8(), "Hello,World");
  // Works on a temporary copy, so s keeps its case for appendFormat below.
  EXPECT_STREQ(CX::String(s).toUpper().utf8(), "HELLO,WORLD");
  EXPECT_STREQ(CX::String("grüße aus köln").toTitle().utf8(), "Grüße Aus Köln");
  // Full case mappings: İ lowercases to i plus a combining dot, and ß uppercases to "SS", so the
  // length changes.
  EXPECT_STREQ(CX::String("STRASSE İ").toLower().utf8(), "strasse i̇");
  EXPECT_STREQ(CX::String("straße").toUpper().utf8(), "STRASSE");
  EXPECT_STREQ(CX::String("a.b.c").replaceAll(CX::String("."), CX::String("::")).utf8(), "a::b::c");
  // An empty pattern leaves the text unchanged instead of matching everywhere.
  EXPECT_STREQ(CX::String("abc").replaceAll(CX::String(""), CX::String("x")).utf8(), "abc");
  s.appendFormat(" %d%s", 42, "!");
  EXPECT_STREQ(s.utf8(), "Hello,World 42!");
  s.clear();
  EXPECT_TRUE(s.isEmpty());
}

TEST(CXStringEdit, SplitKeepsEmptyPieces) {
  struct Case {
    const char *text;
    const char *sep;
    std::vector<std::string> pieces;
  } cases[] = {
      {"a,,b,", ",", {"a", "", "b", ""}},
      {"", ",", {""}},
      {"no separator", ",", {"no separator"}},
      {"a::b", "::", {"a", "b"}},
      {"abc", "", {"abc"}},
  };
  for (const Case &c : cases) {
    // Empty pieces are kept: "a,,b," gives 4 pieces including a trailing empty one, "" gives one
    // empty piece, and an empty separator leaves the whole text as a single piece.
    CXObject *array = CX::String(c.text).split(CX::String(c.sep));
    ASSERT_EQ(cx_array_count(array), c.pieces.size()) << c.text;
    for (size_t i = 0; i < c.pieces.size(); i++)
      EXPECT_STREQ(cx_string_utf8(static_cast<const CXObject *>(cx_array_get(array, i))),
                   c.pieces[i].c_str());
    cx_release(array);
  }
}

TEST(CXStringFormat, LongTextsHaveNoCap) {
  std::string long5000(5000, 'x');
  char *out = nullptr;
  // Returns the length written: 5000 + "|" + "7" = 5002. The buffer is released with std::free.
  ASSERT_EQ(cx_asprintf(&out, "%s|%d", long5000.c_str(), 7), 5002);
  EXPECT_EQ(std::string(out), long5000 + "|7");
  std::free(out);
  CX::String s = cx_string_format("%s: Cannot remove '%s' (%d)", "fn", long5000.c_str(), 2);
  // The fixed text around the long argument is 24 characters: "fn: Cannot remove '" is 19, and "'
  // (2)" is 5.
  EXPECT_EQ(s.length(), 5000u + 24);
}

// ---- Paths ----

struct PathCase {
  // Styles 0 and 2 use backslash separators and style 1 uses slash, as the cases show.
  int style;
  const char *path;
  const char *joinWith;
  const char *joined;
  const char *parent;
  std::vector<std::string> components;
};

TEST(CXPath, JoinDeleteLastAndComponents) {
  // A trailing separator doesn't add an empty component; the parent of "/" is "/" itself, while
  // the parent of a single relative component is "". In "a//b/" the doubled separator gives no
  // empty component.
  const PathCase cases[] = {
      {0, "C:\\dir", "file", "C:\\dir\\file", "C:", {"C:", "dir"}},
      {0, "C:\\dir\\", "file", "C:\\dir\\file", "C:", {"C:", "dir"}},
      {0, "", "file", "file", "", {}},
      {0, "C:\\a\\b\\", "c", "C:\\a\\b\\c", "C:\\a", {"C:", "a", "b"}},
      {0, "file", "x", "file\\x", "", {"file"}},
      {2, "\\\\?\\C:\\a\\b", "c", "\\\\?\\C:\\a\\b\\c", "\\\\?\\C:\\a", {"\\\\?\\C:", "a", "b"}},
      {2, "\\\\?\\C:", "a", "\\\\?\\C:\\a", "", {"\\\\?\\C:"}},
      {2, "\\\\server\\share\\x", "y", "\\\\server\\share\\x\\y", "\\\\server\\share",
       {"\\\\server", "share", "x"}},
      {1, "/", "a", "/a", "/", {"/"}},
      {1, "/a/", "b", "/a/b", "/", {"/", "a"}},
      {1, "/a", "b", "/a/b", "/", {"/", "a"}},
      {1, "a", "b", "a/b", "", {"a"}},
      {1, "a//b/", "c", "a//b/c", "a/", {"a", "b"}},
      {1, "Modules/JPEG/Enabled", "x", "Modules/JPEG/Enabled/x", "Modules/JPEG",
       {"Modules", "JPEG", "Enabled"}},
  };
  for (const PathCase &c : cases) {
    // Labels every failure inside the loop with the path and style being checked.
    SCOPED_TRACE(std::string(c.path) + " style " + std::to_string(c.style));
    EXPECT_EQ(cx_path_join(c.path, c.joinWith, c.style), c.joined);
    EXPECT_EQ(cx_path_delete_last_component(c.path, c.style), c.parent);
    EXPECT_EQ(cx_path_components(c.path, c.style), c.components);
    auto last = cx_path_last_component(c.path, c.style);
    // A path with no components has no last component, so the optional is empty.
    if (c.components.empty())
      EXPECT_FALSE(last.has_value());
    else
      EXPECT_EQ(last.value_or("<none>"), c.components.back());
  }
}

// ---- Size texts ----

TEST(CXFormat, ByteCountTexts) {
  // Style 0 counts plain bytes. Style 1 uses base 1000, style 3 base 1024 with KiB, and style 2
  // base 1024 with "KB" and digit grouping below it. The locale picks the decimal mark.
  struct Case {
    uint64_t count;
    int style;
    const char *locale;
    const char *text;  // null: the style is refused
  } cases[] = {
      {0, 0, "en_US", "0 bytes"},
      {1, 0, "en_US", "1 byte"},
      {1, 3, "en_US", "1 byte"},
      {1023, 2, "en_US", "1,023 bytes"},
      {1024, 2, "en_US", "1 KB"},
      {1024, 3, "en_US", "1 KiB"},
      {1536, 3, "en_US", "1.5 KiB"},
      {1536, 3, "de_DE", "1,5 KiB"},
      {1500000, 1, "en_US", "1.5 MB"},
      {1500000, 1, "de_DE", "1,5 MB"},
      {1000, 1, "en_US", "1 KB"},
      {UINT64_MAX, 3, "en_US", "16 EiB"},
      {UINT64_MAX, 1, "en_US", "18.45 EB"},
      {5, 4, "en_US", nullptr},
      {5, -1, "en_US", nullptr},
  };
  for (const Case &c : cases) {
    // Pre-filled so the refused styles prove the output is cleared to "", not left as it was.
    std::string out = "stale";
    bool ok = cx_format_byte_count(c.count, c.style, out, c.locale);
    if (c.text == nullptr) {
      EXPECT_FALSE(ok) << c.style;
      EXPECT_EQ(out, "");
    } else {
      EXPECT_TRUE(ok);
      EXPECT_EQ(out, c.text) << c.count << " style " << c.style << " " << c.locale;
    }
  }
}

// ---- Base64 ----

TEST(CXBase64, RFC4648VectorsRoundTrip) {
  const std::pair<const char *, const char *> vectors[] = {
      {"f", "Zg=="},     {"fo", "Zm8="},         {"foo", "Zm9v"},     {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"abc", "YWJj"},
  };
  for (auto [plain, encoded] : vectors) {
    EXPECT_EQ(cx_base64_encode(plain, std::strlen(plain)).value_or("<null>"), encoded);
    auto back = cx_base64_decode(encoded);
    ASSERT_TRUE(back.has_value()) << encoded;
    EXPECT_EQ(std::string(back->begin(), back->end()), plain);
  }
  // Empty input or a null pointer gives no value at all, not an empty text.
  EXPECT_FALSE(cx_base64_encode("", 0).has_value());
  EXPECT_FALSE(cx_base64_encode(nullptr, 3).has_value());
  std::string binary = bytes_of({0x00, 0xFF, 0xFB, 0xEF, 0x80});
  // 5 bytes make two groups of 4 characters, and 5 mod 3 = 2 leaves one "=" pad.
  EXPECT_EQ(cx_base64_encode(binary.data(), binary.size()).value_or(""), "AP/774A=");
}

TEST(CXBase64, DecodeSkipsWhiteSpaceAndRefusesGarbage) {
  // Spaces, CR, LF and tabs are skipped anywhere in the input.
  auto spaced = cx_base64_decode(" Zm9v\r\nYmFy\t");
  ASSERT_TRUE(spaced.has_value());
  EXPECT_EQ(std::string(spaced->begin(), spaced->end()), "foobar");
  // A length that leaves a lone character ("Y", "Zm9vY") is refused, as is any character outside
  // the standard alphabet, including "-" and a high byte.
  for (const char *bad : {"Y", "Zm9vY", "Zm9v!", "Zm-9", "Zm9v\x80"})
    EXPECT_FALSE(cx_base64_decode(bad).has_value()) << bad;
  // Unlike encoding, decoding empty input succeeds with an empty result.
  auto empty = cx_base64_decode("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

// ---- SHA-1 and the machine identifier ----

std::string sha1_hex(const std::string &data) {
  uint8_t digest[CC_SHA1_DIGEST_LENGTH];
  // A failed digest shows as "<failed>", so a mismatch makes the failure visible.
  if (cx_sha1(data.data(), data.size(), digest) != 0) return "<failed>";
  return hex(std::string(reinterpret_cast<char *>(digest), sizeof digest));
}

TEST(CXSha1, FIPS180Vectors) {
  EXPECT_EQ(sha1_hex("abc"), "A9993E364706816ABA3E25717850C26C9CD0D89D");
  EXPECT_EQ(sha1_hex(""), "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");
  EXPECT_EQ(sha1_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "84983E441C3BD26EBAAE4AA1F95129E5E54670F1");
  CC_SHA1_CTX ctx;
  ASSERT_EQ(CC_SHA1_Init(&ctx), 0);
  std::string thousand(1000, 'a');
  // 1000 updates of 1000 'a' hash one million 'a', exercising the streaming path across many
  // blocks.
  for (int i = 0; i < 1000; i++) ASSERT_EQ(CC_SHA1_Update(&ctx, thousand.data(), 1000), 0);
  uint8_t digest[CC_SHA1_DIGEST_LENGTH];
  ASSERT_EQ(CC_SHA1_Final(digest, &ctx), 0);
  EXPECT_EQ(hex(std::string(reinterpret_cast<char *>(digest), 20)),
            "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F");
}

TEST(CXSha1, StepsOutOfOrderFailInsteadOfGivingGarbage) {
  uint8_t digest[CC_SHA1_DIGEST_LENGTH];
  std::memset(digest, 0xAA, sizeof digest);
  CC_SHA1_CTX never;
  // A context never passed to Init is refused by Update and Final.
  EXPECT_EQ(CC_SHA1_Update(&never, "x", 1), -1);
  EXPECT_EQ(CC_SHA1_Final(digest, &never), -1);
  // A refused Final zeroes the digest instead of leaving the 0xAA fill.
  for (uint8_t b : digest) EXPECT_EQ(b, 0);
  CC_SHA1_CTX used;
  ASSERT_EQ(CC_SHA1_Init(&used), 0);
  ASSERT_EQ(CC_SHA1_Final(digest, &used), 0);
  EXPECT_EQ(CC_SHA1_Final(digest, &used), -1);  // a finished context gives no second digest
  // Null data with a nonzero length is refused.
  EXPECT_EQ(CC_SHA1_Update(&used, nullptr, 4), -1);
}

TEST(CXMachineId, FormatStabilityAndMissingFiles) {
  TempDir dir;
  // Six uppercase hex groups of 8-4-4-4-12-8 characters.
  const std::regex shape("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}-[0-9A-F]{8}$");
  write_file(dir.file("machine-id"), "0123456789abcdef0123456789abcdef\n");
  write_file(dir.file("bare"), "0123456789abcdef0123456789abcdef");
  write_file(dir.file("other"), "fedcba9876543210fedcba9876543210\n");
  write_file(dir.file("empty"), "\n");

  std::string id = cx_machine_id_from_files({dir.file("machine-id")});
  EXPECT_TRUE(std::regex_match(id, shape)) << id;
  // Reading the same file twice gives the same identifier.
  EXPECT_EQ(cx_machine_id_from_files({dir.file("machine-id")}), id);
  EXPECT_EQ(cx_machine_id_from_files({dir.file("bare")}), id);  // newline stripped
  // A different machine id gives a different identifier.
  EXPECT_NE(cx_machine_id_from_files({dir.file("other")}), id);
  // The identifier is salted, not the plain digest of the machine id.
  EXPECT_NE(id.substr(0, 8), sha1_hex("0123456789abcdef0123456789abcdef").substr(0, 8));
  // The first file missing or empty: the second one is used.
  EXPECT_EQ(cx_machine_id_from_files({dir.file("missing"), dir.file("machine-id")}), id);
  // An empty file is skipped, and the next file in the list is used.
  EXPECT_EQ(cx_machine_id_from_files({dir.file("empty"), dir.file("machine-id")}), id);

  belog_reset();
  testing::internal::CaptureStderr();
  // When no file in the list can be read, the result is "" and the log names the first file that
  // couldn't be opened.
  EXPECT_EQ(cx_machine_id_from_files({dir.file("missing"), dir.file("gone")}), "");
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "cx_machine_id_from_files: Couldn't open " + dir.file("missing")),
            std::string::npos);
  testing::internal::CaptureStderr();
  // A file that holds only a newline yields "" and logs "Couldn't find".
  EXPECT_EQ(cx_machine_id_from_files({dir.file("empty")}), "");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Couldn't find"), std::string::npos);
  belog_reset();

  std::string real = cx_machine_id();
  // This machine may have no identifier, so the real value is checked only when there is one.
  if (!real.empty()) {
    EXPECT_TRUE(std::regex_match(real, shape)) << real;
    EXPECT_EQ(cx_machine_id(), real);
  }
}

TEST(CXClock, NowIsTheWallClock) {
  CXClockTime t{};
  ASSERT_EQ(cx_clock_now(&t), 0);
  // Allows 2 seconds of drift from time(), since the two reads can fall on either side of a second
  // boundary.
  EXPECT_LE(std::llabs(t.seconds - static_cast<int64_t>(std::time(nullptr))), 2);
  EXPECT_GE(t.microseconds, 0);
  // Microseconds stay within [0, 1000000).
  EXPECT_LT(t.microseconds, 1000000);
  // A null output is refused with -1.
  EXPECT_EQ(cx_clock_now(nullptr), -1);
}

}  // namespace
