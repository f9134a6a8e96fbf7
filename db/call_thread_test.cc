#include "db/call_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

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

// The calls a watched work makes run where the work runs, and are still
// cancelled at their deadline, from the thread that waits for the work.
TEST(CallThread, WatchedWorkMakesItsCallsInPlaceAndCancelsThemAtTheirDeadline) {
  TCallThread calls;
  const std::thread::id caller = std::this_thread::get_id();
  std::thread::id work_thread, call_thread, cancel_thread;
  int in_place = 0;
  TOutcome cancelled_outcome = TOutcome::kReturned;
  std::promise<void> cancelled;
  EXPECT_EQ(calls.RunWatched([&] {
    work_thread = std::this_thread::get_id();
    const auto far = TCallThread::TClock::now() + 60s;
    for (int i = 0; i < 100; ++i) {
      calls.Run(
          [&] { call_thread = std::this_thread::get_id(), in_place += call_thread == work_thread; },
          far, [] {}, far);
    }
    const auto now = TCallThread::TClock::now();
    cancelled_outcome = calls.Run(
        [f = cancelled.get_future().share()] { f.wait(); }, now + 50ms,
        [&] { cancel_thread = std::this_thread::get_id(), cancelled.set_value(); }, now + 60s);
  }),
            TOutcome::kReturned);
  EXPECT_NE(work_thread, caller);
  EXPECT_EQ(in_place, 100);
  EXPECT_EQ(cancelled_outcome, TOutcome::kReturnedAfterCancel);
  EXPECT_NE(cancel_thread, caller);
  EXPECT_NE(cancel_thread, work_thread);
  EXPECT_THROW(calls.RunWatched([] { throw std::runtime_error("raised by the work"); }),
               std::runtime_error);
  EXPECT_EQ(calls.Run([] {}, std::nullopt, nullptr, std::nullopt), TOutcome::kReturned);
}

// StopNow from another thread cancels the watched call under way at once,
// far before its own deadline, and gives up one that ignores the cancel
// at the stop's grace.
TEST(CallThread, StopNowCancelsTheWatchedCallAtOnceAndGivesItUpAfterTheGrace) {
  {
    TCallThread calls;
    std::promise<void> cancelled, started;
    TOutcome outcome = TOutcome::kReturned;
    std::thread stopper([&, f = started.get_future().share()] {
      f.wait();
      calls.StopNow(60s);
    });
    EXPECT_EQ(calls.RunWatched([&] {
      const auto far = TCallThread::TClock::now() + 600s;
      outcome = calls.Run(
          [&, f = cancelled.get_future().share()] {
            started.set_value();
            f.wait();
          },
          far, [&] { cancelled.set_value(); }, far);
    }),
              TOutcome::kReturned);
    stopper.join();
    EXPECT_EQ(outcome, TOutcome::kReturnedAfterCancel);
  }
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  TCallThread calls;
  std::promise<void> started;
  std::thread stopper([&, f = started.get_future().share()] {
    f.wait();
    calls.StopNow(100ms);
  });
  EXPECT_EQ(calls.RunWatched([&, released] {
    const auto far = TCallThread::TClock::now() + 600s;
    calls.Run(
        [&, released] {
          started.set_value();
          released.wait();
        },
        far, [] {}, far);
  }),
            TOutcome::kGivenUp);
  stopper.join();
  release->set_value();
}

// A watched call that ignores its cancel is given up: the caller goes on,
// and once the call returns, not one more line of its work runs.
TEST(CallThread, WatchedCallThatIgnoresItsCancelEndsItsWorkThere) {
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  auto returned = std::make_shared<std::atomic<bool>>(false);
  auto went_on = std::make_shared<std::atomic<bool>>(false);
  {
    TCallThread calls;
    const auto start = TCallThread::TClock::now();
    TOutcome outcome = calls.RunWatched([&calls, released, returned, went_on] {
      const auto now = TCallThread::TClock::now();
      calls.Run([=] { released.wait(), *returned = true; }, now + 20ms, [] {}, now + 100ms);
      *went_on = true;
    });
    EXPECT_EQ(outcome, TOutcome::kGivenUp);
    EXPECT_LT(TCallThread::TClock::now() - start, 5s);
    EXPECT_TRUE(calls.GivenUp());
    EXPECT_EQ(calls.RunWatched([] {}), TOutcome::kGivenUp);
  }  // destroyed without waiting for the call
  release->set_value();
  for (int i = 0; i < 500 && !*returned; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(*returned);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(*went_on);
}

// A cancel that does not return (a driver waiting for a frozen server's
// answer) holds up neither the give-up nor the caller: whether the call
// itself never returns or returns while its cancel still runs, the call is
// given up at its give-up time, directly and within a watched work.
TEST(CallThread, GiveUpTimeHoldsWhateverTheCancelDoes) {
  for (bool watched : {false, true}) {
    for (bool call_returns : {false, true}) {
      SCOPED_TRACE(std::string(watched ? "watched" : "direct") +
                   (call_returns ? ", the call returns" : ", the call never returns"));
      auto release = std::make_shared<std::promise<void>>();
      std::shared_future<void> released = release->get_future().share();
      auto went_on = std::make_shared<std::atomic<bool>>(false);
      TOutcome outcome = TOutcome::kReturned;
      const auto start = TCallThread::TClock::now();
      {
        TCallThread calls;
        auto run = [&calls, released, call_returns] {
          const auto now = TCallThread::TClock::now();
          return calls.Run(
              [released, call_returns] {
                if (call_returns) {
                  std::this_thread::sleep_for(100ms);
                } else {
                  released.wait();
                }
              },
              now + 20ms, [released] { released.wait_for(10s); }, now + 300ms);
        };
        if (watched) {
          outcome = calls.RunWatched([run, went_on] { run(), *went_on = true; });
        } else {
          outcome = run();
        }
        EXPECT_TRUE(calls.GivenUp());
      }  // destroyed without waiting for the call or its cancel
      EXPECT_EQ(outcome, TOutcome::kGivenUp);
      EXPECT_LT(TCallThread::TClock::now() - start, 5s);
      release->set_value();
      std::this_thread::sleep_for(50ms);
      EXPECT_FALSE(*went_on);
    }
  }
}

}  // namespace
}  // namespace korvelin
