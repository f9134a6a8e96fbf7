#include "job/run_archive.h"

#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include "job/job_folder.h"
#include "job/running.h"
#include "platform/errors.h"
#include "platform/format_settings.h"
#include "platform/replaced_file.h"
#include "platform/text_file.h"

namespace korvelin::job {
namespace {

// The whole file, read by the run's own file reader.
std::string ReadBytes(const std::string& path) {
  TReadOnlyFile file(path);
  std::string bytes;
  bytes.resize(static_cast<size_t>(file.Remaining()));
  size_t done = 0;
  for (;;) {
    size_t got;
    if (done == bytes.size()) {
      // A file that grew since: only then is the buffer grown (a large log
      // is not copied for a read that finds its end).
      char more[1 << 16];
      got = file.Read(more, sizeof more);
      bytes.append(more, got);
    } else {
      got = file.Read(bytes.data() + done, bytes.size() - done);
    }
    if (got == 0) break;
    done += got;
  }
  bytes.resize(done);
  file.Close();
  return bytes;
}

}  // namespace

// Copies the log to the archive, which takes its name only once complete;
// "" or why it failed, said once.
std::string Archive(const std::string& log, const std::string& archive) {
  TReplacingFile out(archive);
  try {
    std::unique_ptr<TByteSource> in = OpenLogForReading(log);
    std::vector<char> buffer(1u << 20);
    for (size_t got; out.Error().empty() && (got = in->Read(buffer.data(), buffer.size())) > 0;) {
      out.Write(std::string_view(buffer.data(), got));
    }
  } catch (const Exception& e) {
    return e.Message();
  }
  return out.Commit();
}

void RemoveArchivesPast(const std::string& runs, size_t keep) {
  for (const std::string& old : ArchivesToRemove(FolderEntries(runs), keep)) {
    std::remove(JoinPath(runs, (old + ".log").c_str()).c_str());
    std::remove(JoinPath(runs, (old + ".summary").c_str()).c_str());
  }
}

// The summary of the archived log at `path`, read from the log itself (a
// run archived without a summary, or by a `run` that kept no times in it);
// `times`, when given, gets its statements. None when it cannot be read.
std::optional<TRunSummary> SummaryFromLog(const std::string& path, std::int64_t start,
                                          TRunTimes* times, TLogReport* report) {
  try {
    std::unique_ptr<TByteSource> log = OpenLogForReading(path);
    std::unique_ptr<TByteSource> listing;
    if (times != nullptr) listing = OpenLogForReading(path);
    TLogReader reader(*log, listing.get(), FormatSettings(),
                      times != nullptr
                          ? TStatementSink([times](const TLoggedStatement& s) { times->Add(s); })
                          : TStatementSink());
    reader.Read();
    TLogReport r = reader.Report();
    TRunSummary s = SummaryOf(r, start, LoggedSeconds(r), std::nullopt);
    if (times != nullptr) {
      // The statement that did not finish, which the reader keeps last.
      if (r.ran > 0 && !r.statements.back().finished) times->Add(r.statements.back());
      times->SetLoaded(r.loaded);
      s.listing = times->Listing();
      s.timed = times->Timed();
    }
    if (report != nullptr) *report = std::move(r);
    return s;
  } catch (const Exception&) {
    return std::nullopt;
  }
}

std::optional<TRunSummary> ReadSummaryFile(const std::string& runs, const std::string& stem) {
  try {
    return ParseSummary(ReadBytes(JoinPath(runs, (stem + ".summary").c_str())));
  } catch (const Exception&) {
    return std::nullopt;
  }
}

}  // namespace korvelin::job
