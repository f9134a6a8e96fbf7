// A run stopped from outside, by the signals with which cron's kill,
// systemd, Kubernetes and a terminal end a program: SIGTERM, SIGINT (Ctrl+C)
// and SIGHUP (the terminal went away). On Windows the console's events in
// their place: Ctrl+C is SIGINT, Ctrl+Break SIGBREAK, the console's closing
// SIGHUP, a logoff or shutdown SIGTERM; a program of the GUI subsystem hears
// them from the console of the process that started it, which it attaches
// to where it has none of its own.
//
// What a caller may rely on:
// - While a TStopSignal lives, the first such signal does not end the
//   process: it is recorded, and `on_stop` runs once, on a thread of the
//   object's own (never inside a signal handler), so that it may cancel
//   what the program is doing; the program then ends on its own way.
// - A second signal ends the process at once, with exit code 128 + its
//   number, whatever the program is doing.
// - When the object goes, the signals' earlier handling comes back; a
//   signal that came stays recorded in the object's Stopped() until then.
// One TStopSignal at a time.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace korvelin {

struct TStopReason {
  int number = 0;    // the exit code of a stopped program is 128 + number
  std::string name;  // "SIGTERM"
};

class TStopSignal {
 public:
  explicit TStopSignal(std::function<void()> on_stop);
  ~TStopSignal();
  TStopSignal(const TStopSignal&) = delete;
  TStopSignal& operator=(const TStopSignal&) = delete;

  // The signal that came, if one did; from any thread.
  std::optional<TStopReason> Stopped() const;

 private:
  std::function<void()> on_stop_;
};

}  // namespace korvelin
