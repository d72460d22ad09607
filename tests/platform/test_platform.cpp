#include <gtest/gtest.h>
#include "platform/linux/disks.h"
TEST(Platform, Builds) { EXPECT_FALSE(disk_enumerate().empty()); }
