// What korvelin-job says of a log, beside the reader of job/job_log.h: why
// a log lacks its closing line (killed, crashed, stopped by a signal or a
// failure report, cut short on a full disk), as far as the log, the machine
// and `run` can tell, and the log read as `log` reads it (under --json each
// statement written out as its finish line is read). Used by log and run.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "job/job_history.h"
#include "job/job_log.h"
#include "job/job_report.h"
#include "job/running.h"
#include "platform/format_settings.h"
#include "platform/text_file.h"

namespace korvelin::job {

// How the program ended, as far as it is known: by `run`, which started it.
std::string EndedText(const TProgramEnd* ended);

// Why a log lacks its closing line, as far as it, the machine and `run`
// (`ended`) can tell.
std::string IncompleteText(const TLogReport& r, bool running, const std::string& dir,
                           const TProgramEnd* ended);

// A log read as `log` reads it: on one reader with a second one for the
// statements' first lines; under --json each statement is written out as
// its finish line is read.
class TLogRead {
 public:
  // `times`, when given, gets each statement too (for the summary).
  TLogRead(const std::string& path, bool json, TRunTimes* times = nullptr)
      : log_(OpenLogForReading(path)),
        listing_(OpenLogForReading(path)),
        reader_(*log_, listing_.get(), FormatSettings(),
                json || times != nullptr
                    ? TStatementSink([this, json, times](const TLoggedStatement& s) {
                        if (json) Write(s);
                        if (times != nullptr) times->Add(s);
                      })
                    : TStatementSink()) {}

  TLogReader& Reader() { return reader_; }
  // True once statements were written: the JSON object is open.
  bool Streamed() const { return streamed_; }

  // The JSON object of `r`, the statements not written yet (the last one,
  // whose finish was not read) among them.
  void WriteJson(const TLogReport& r, bool running, const TProgramEnd* ended) {
    if (r.state == TLogState::kNotALog && !streamed_) {
      std::printf("{%s}\n", LogReportJsonMembers(r, running).c_str());
      return;
    }
    for (const TLoggedStatement& s : r.statements) {
      if (s.number > written_) Write(s);
    }
    std::string text = streamed_ ? "]," : "{\"statements\":[],";
    text += LogReportJsonMembers(r, running);
    // Said where a text of the log was not UTF-8 and is U+FFFD in the JSON.
    not_utf8_ = not_utf8_ || !IsUtf8(r.loaded.date + r.loaded.time + r.crash_signal) ||
                (r.finished && !IsUtf8(r.finished->date + r.finished->time));
    if (not_utf8_) text += ",\"not_utf8_replaced\":true";
    if (ended != nullptr) {
      text += ",\"program\":{\"exit_code\":" +
              (ended->signalled ? std::string("null") : std::to_string(ended->code)) +
              ",\"signal\":" + (ended->signalled ? "\"" + ended->signal + "\"" : "null") + "}";
    }
    text += "}\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }

 private:
  void Write(const TLoggedStatement& s) {
    std::string text = (streamed_ ? "," : "{\"statements\":[") + StatementJson(s);
    std::fwrite(text.data(), 1, text.size(), stdout);
    not_utf8_ = not_utf8_ || !StatementIsUtf8(s);
    streamed_ = true;
    written_ = s.number;
  }

  std::unique_ptr<TByteSource> log_, listing_;
  TLogReader reader_;
  bool streamed_ = false;
  bool not_utf8_ = false;
  size_t written_ = 0;
};

}  // namespace korvelin::job
