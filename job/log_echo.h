// `run --log-to-stdout`: the run's log, line by line, on standard output as
// the run writes it, for a container's log (kubectl logs, journald). The
// log file stays the record; this is a copy of its lines, each ended by a
// line feed alone (the file's CR LF become LF), its bytes as they are.
//
// A caller may rely on this: each line is written once, whole, in the
// order of the file, and flushed as it is read; nothing is written before
// the log holds its first line (the run makes the file twice as it starts,
// first with an empty line); a last line without its line end is written
// by Finish. The log is only read, never locked or held open between polls
// longer than the echo lives.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "platform/text_file.h"

namespace korvelin::job {

class TLogEcho {
 public:
  TLogEcho(std::string log, std::FILE* out) : log_(std::move(log)), out_(out) {}
  // Writes the whole lines the log has gained since the last call.
  void Poll() { Read(false); }
  // Once the run has ended: the rest, a last line without its end too.
  void Finish() { Read(true); }

 private:
  void Read(bool last);
  void Write(std::string line);

  std::string log_;
  std::FILE* out_;
  std::unique_ptr<TByteSource> file_;
  std::uint64_t consumed_ = 0;  // bytes of the log read so far
  bool started_ = false;        // its first line has been seen
  std::string pending_;         // a line whose end has not been read yet
};

}  // namespace korvelin::job
