#include "stop_signal.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace kestrune {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

void custom_handler(int) {}

sighandler_t current_handler(int signal_number) {
  struct sigaction action {};
  sigaction(signal_number, nullptr, &action);
  return action.sa_handler;
}

TEST(StopSignal, SignalWakesThePauseAtOnce) {
  for (const int signal_number : {SIGINT, SIGTERM}) {
    const StopSignal stop;
    EXPECT_FALSE(stop.stop_requested());
    std::thread sender([signal_number] {
      std::this_thread::sleep_for(milliseconds(100));
      ::kill(::getpid(), signal_number);
    });
    const auto start = Clock::now();
    EXPECT_TRUE(stop.wait_for(std::chrono::minutes(1)));
    sender.join();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    // A request is not used up by being seen.
    EXPECT_TRUE(stop.stop_requested());
    EXPECT_TRUE(stop.wait_for(milliseconds(0)));
  }
}

TEST(StopSignal, PauseRunsItsTimeWithoutASignal) {
  const StopSignal stop;
  const auto start = Clock::now();
  EXPECT_FALSE(stop.wait_for(milliseconds(120)));
  EXPECT_GE(Clock::now() - start, milliseconds(120));
}

TEST(StopSignal, RestoresThePreviousHandlers) {
  struct sigaction custom {};
  custom.sa_handler = custom_handler;
  struct sigaction saved_int {
  }, saved_term{};
  sigaction(SIGINT, &custom, &saved_int);
  sigaction(SIGTERM, &custom, &saved_term);
  {
    const StopSignal stop;
    EXPECT_NE(current_handler(SIGINT), custom_handler);
    EXPECT_THROW(StopSignal second, std::system_error);
  }
  EXPECT_EQ(current_handler(SIGINT), custom_handler);
  EXPECT_EQ(current_handler(SIGTERM), custom_handler);
  sigaction(SIGINT, &saved_int, nullptr);
  sigaction(SIGTERM, &saved_term, nullptr);
}

}  // namespace
}  // namespace kestrune
