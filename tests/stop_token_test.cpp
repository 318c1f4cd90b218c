#include "stop_token.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace kestrune {
namespace {

using namespace std::chrono_literals;

TEST(StopFlag, TimesOutUntilRequestedThenWakesAWaiterAtOnceAndStaysSet) {
  StopFlag stop;
  EXPECT_FALSE(stop.stop_requested());
  EXPECT_FALSE(stop.wait_for(10ms));

  const auto started = std::chrono::steady_clock::now();
  std::thread requester([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  EXPECT_TRUE(stop.wait_for(std::chrono::hours(24 * 365 * 10)));
  requester.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_TRUE(stop.stop_requested());
  EXPECT_TRUE(stop.wait_for(0ms));
}

}  // namespace
}  // namespace kestrune
