// The live line of `run` and `log --follow` on standard error: drawn only
// on a terminal, redrawn at most a few times a second from the log as it
// grows (the statement going on, how long it has run, the run's time), and
// cleared when it goes out of scope.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "job/job_history.h"
#include "job/log_texts.h"
#include "job/running.h"
#include "platform/errors.h"

namespace korvelin::job {

using TSteady = std::chrono::steady_clock;

inline double SecondsSince(TSteady::time_point t) {
  return std::chrono::duration<double>(TSteady::now() - t).count();
}

// The live line on standard error, drawn only on a terminal: redrawn at
// most a few times a second from the log as it grows.
class TProgress {
 public:
  // `start`: when the run started, or none to take it from the log.
  TProgress(std::string log, std::optional<TSteady::time_point> start, bool shown)
      : log_(std::move(log)),
        start_(start.value_or(TSteady::now())),
        by_log_(!start),
        shown_(shown) {}
  ~TProgress() { Clear(); }

  // Reads what the log has gained and draws the line anew.
  void Update() {
    if (!shown_) return;
    // A log made anew (the run creates it twice as it starts) is read again
    // from its start.
    if (read_ && StampOf(log_).size < read_->Reader().Consumed()) read_.reset();
    try {
      if (!read_) read_ = std::make_unique<TLogRead>(log_, false);
      read_->Reader().Read();
    } catch (const Exception&) {
      read_.reset();
      return;
    }
    const TLogReport r = read_->Reader().Report();
    if (r.state == TLogState::kNotALog) {
      read_.reset();
      return;
    }
    const size_t current = r.ran > 0 && !r.statements.back().finished ? r.ran : 0;
    if (current != current_) {
      current_ = current;
      current_since_ = TSteady::now();
    }
    // Room at the end for the "^C" that the terminal echoes at the cursor:
    // a line that wrapped would stay on the screen when it is cleared.
    const size_t width = static_cast<size_t>(std::max(20, TerminalWidth() - 3));
    // A run that another process started: its time since the loaded line.
    double elapsed = SecondsSince(start_);
    if (by_log_ && r.loaded.when) elapsed = std::max(0.0, SecondsBetween(*r.loaded.when, Now()));
    std::string line = ProgressLine(r, SecondsSince(current_since_), elapsed, width);
    Draw(line + std::string(width > line.size() ? width - line.size() : 0, ' '));
  }
  void Clear() {
    if (!drawn_) return;
    Draw(std::string(static_cast<size_t>(std::max(20, TerminalWidth() - 1)), ' '));
    std::fputs("\r", stderr);
    drawn_ = false;
  }

 private:
  void Draw(const std::string& text) {
    std::fprintf(stderr, "\r%s", text.c_str());
    std::fflush(stderr);
    drawn_ = true;
  }

  std::string log_;
  TSteady::time_point start_;
  bool by_log_;
  bool shown_;
  bool drawn_ = false;
  std::unique_ptr<TLogRead> read_;
  size_t current_ = 0;
  TSteady::time_point current_since_ = TSteady::now();
};

// How often the line is redrawn, and a run waited on.
constexpr int kRedrawMilliseconds = 250;

}  // namespace korvelin::job
