#include "job/log_echo.h"

#include "job/running.h"
#include "platform/errors.h"

namespace korvelin::job {

void TLogEcho::Read(bool last) {
  const TFileStamp stamp = StampOf(log_);
  if (!stamp.exists) return;
  // Until the first line is there, the file may still be made anew: it is
  // read from its start each time. A log that shrank was made anew too.
  if (!started_ || stamp.size < consumed_) {
    file_.reset();
    consumed_ = 0;
    pending_.clear();
    started_ = false;
  }
  try {
    if (!file_) file_ = OpenLogForReading(log_);
    char buffer[1 << 16];
    for (size_t got; (got = file_->Read(buffer, sizeof buffer)) > 0;) {
      consumed_ += got;
      pending_.append(buffer, got);
      size_t from = 0;
      for (size_t end; (end = pending_.find('\n', from)) != std::string::npos; from = end + 1) {
        std::string line = pending_.substr(from, end - from);
        if (!started_ && (line.empty() || line == "\r")) {
          // The run's first making of the file, which the second replaces.
          file_.reset();
          pending_.clear();
          return;
        }
        started_ = true;
        Write(std::move(line));
      }
      pending_.erase(0, from);
    }
  } catch (const Exception&) {
    return;  // tried again at the next call
  }
  if (last && !pending_.empty() && pending_ != "\r") {
    Write(std::move(pending_));
    pending_.clear();
  }
}

void TLogEcho::Write(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

}  // namespace korvelin::job
