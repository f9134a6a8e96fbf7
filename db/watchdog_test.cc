#include "db/watchdog.h"

#include <gtest/gtest.h>

#include <atomic>

namespace korvelin {
namespace {

using namespace std::chrono_literals;

TEST(Watchdog, FiresOnlyWhenNotDisarmedInTime) {
  TWatchdog watchdog;
  std::atomic<int> fired{0};
  for (int i = 0; i < 100; ++i) {
    watchdog.Arm(10s, [&] { ++fired; });
    EXPECT_FALSE(watchdog.Disarm());
  }
  watchdog.Arm(20ms, [&] { ++fired; });
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(watchdog.Disarm());
  EXPECT_EQ(fired, 1);
  // Armed again after a long deadline was left behind, it still fires.
  watchdog.Arm(20ms, [&] { ++fired; });
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(watchdog.Disarm());
  EXPECT_EQ(fired, 2);
}

}  // namespace
}  // namespace korvelin
