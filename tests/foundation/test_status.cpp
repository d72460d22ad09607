// The status and error-code tables: the numbers that leave the engine stay put, and every
// code has its text.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "foundation/status.h"

namespace {

// Numbers that saved scans, catalogs, the command-line tool's JSON and users' logs carry.
// A failure here means a stored number moved: give the new meaning a new number instead.
TEST(StatusTable, StoredNumbersStay) {
  struct Pinned {
    int code;
    int number;
  };
  const Pinned statuses[] = {
      {kVKStatusOK, 0},           {kVKStatusFailed, -1},         {kVKStatusWriteFailed, -3},
      {kVKStatusAborted, -5},     {kVKStatusNoMedia, -7},        {kVKStatusNoFileSystem, -15},
      {kVKStatusBeyondEnd, -18},  {kVKStatusSuspended, -21},     {kVKStatusArchiveTooOld, -24},
      {kVKStatusArchiveTooNew, -25}, {kVKStatusAbortedMediaRemoved, -30},
      {kVKStatusSuspendedMediaRemoved, -31}, {kVKStatusPartlyUnreadable, -34},
      {kVKStatusNoFreeName, -37}, {kVKStatusNoFileSystemFound, -38},
      {kVKStatusCantTakeOffline, -41},
  };
  for (const Pinned &p : statuses) EXPECT_EQ(p.code, p.number);
  const Pinned errors[] = {
      {kErrWriteFile, 13},         {kErrWorkspaceWriteFile, 28}, {kErrRecoverRead, 197},
      {kErrApplyDepth, 512},       {kErrFolderTooDeep, 520},     {kErrImageChecksum, 522},
      {kErrResumeArchive, 623},    {kErrScanOpen, 700},
  };
  for (const Pinned &p : errors) EXPECT_EQ(p.code, p.number);
}

TEST(StatusTable, EveryCodeHasItsOwnText) {
  std::set<std::string> texts;
#define LV_COLLECT(name, number, text)                           \
  EXPECT_STREQ(vk_status_text(number), text) << #name;           \
  EXPECT_TRUE(texts.insert(text).second) << #name " repeats a text"; \

  LV_STATUS_TABLE(LV_COLLECT)
#undef LV_COLLECT
  texts.clear();
#define LV_COLLECT(name, number, text)                           \
  EXPECT_STREQ(vk_error_text(number), text) << #name;            \
  EXPECT_TRUE(texts.insert(text).second) << #name " repeats a text";
  LV_ERROR_TABLE(LV_COLLECT)
#undef LV_COLLECT
}

TEST(StatusTable, TextsOfUnknownAndErrnoCodes) {
  EXPECT_STREQ(vk_status_text(-9999), "unknown status");
  EXPECT_STREQ(vk_status_text(5), "unknown status");
  EXPECT_STREQ(vk_error_text(999), "unknown error");
  EXPECT_STREQ(vk_error_text(-3), "unknown error");
  // add_error_errno adds errno * 1000: the text is the code's own.
  EXPECT_STREQ(vk_error_text(kErrReadErrno + 5 * 1000), vk_error_text(kErrReadErrno));
  static_assert(vk_status_text(kVKStatusSuspended)[0] == 's', "texts are known at compile time");
}

}  // namespace
