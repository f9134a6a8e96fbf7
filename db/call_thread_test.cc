#include "db/call_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace korvelin {
namespace {

using namespace std::chrono_literals;
using TOutcome = TCallThread::TOutcome;

TEST(CallThread, RunsEachCallOnItsThreadAndWaitsForIt) {
  TCallThread calls;
  const auto soon = TCallThread::TClock::now() + 60s;
  std::thread::id where;
  int runs = 0;
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(calls.Run([&] { where = std::this_thread::get_id(), ++runs; }, soon, nullptr, soon),
              TOutcome::kReturned);
  }
  EXPECT_EQ(runs, 100);
  EXPECT_NE(where, std::this_thread::get_id());
}

TEST(CallThread, CancelsACallAtItsDeadline) {
  TCallThread calls;
  std::promise<void> cancelled;
  std::atomic<int> cancels{0};
  const auto now = TCallThread::TClock::now();
  TOutcome outcome = calls.Run([f = cancelled.get_future().share()] { f.wait(); }, now + 50ms,
                               [&] { ++cancels, cancelled.set_value(); }, now + 60s);
  EXPECT_EQ(outcome, TOutcome::kReturnedAfterCancel);
  EXPECT_EQ(cancels, 1);
  EXPECT_FALSE(calls.GivenUp());
  // The thread takes the next call.
  EXPECT_EQ(calls.Run([] {}, std::nullopt, nullptr, std::nullopt), TOutcome::kReturned);
}

TEST(CallThread, GivesUpACallThatIgnoresItsCancel) {
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  std::atomic<bool> ended{false};
  {
    TCallThread calls;
    const auto now = TCallThread::TClock::now();
    TOutcome outcome = calls.Run([released, &ended] { released.wait(), ended = true; }, now + 20ms,
                                 [] {}, now + 100ms);
    EXPECT_EQ(outcome, TOutcome::kGivenUp);
    EXPECT_TRUE(calls.GivenUp());
  }  // destroyed without waiting for the call
  EXPECT_FALSE(ended);
  release->set_value();
  for (int i = 0; i < 500 && !ended; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace korvelin
