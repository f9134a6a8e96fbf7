#include "log/logger.h"

#include "platform/program_path.h"

namespace korvelin {

std::string DefaultLogName() {
  return ChangeFileExt(ProgramPath(), ".LOG");
}

TLogger::TLogger(TComponent* owner) : TComponent(owner), clock_(Now) {
  // "?" can never be the trimmed name, so the empty name below always counts
  // as a change and selects the default.
  FFileName = "?";
  TLogger::SetFileName("");
}

TLogger::~TLogger() = default;

void TLogger::SetFileName(std::string_view name) {
  auto blank = [](char c) { return static_cast<unsigned char>(c) <= 32; };
  while (!name.empty() && blank(name.front())) name.remove_prefix(1);
  while (!name.empty() && blank(name.back())) name.remove_suffix(1);
  if (name == FFileName) return;
  FFileName = name;
  if (FFileName.empty()) FFileName = DefaultLogName();
}

void TLogger::SetLabel(std::string_view text) {
  FLabel = text;
}

void TLogger::AddPrefix(std::string_view text) {
  FPrefix += text;
  FPrefix += ' ';
}

void TLogger::Open() {
  FFile.error = 0;
  FFile.name = FFileName;
  if (FFile.file.IsOpen()) FFile.file.Close();
  bool create = FOverWrite;
  if (!FOverWrite) {
    FFile.error = FFile.file.OpenAppend(FFile.name);
    // Only a file that is not there is created. One that is there but
    // refuses the append (a folder, a pipe that nobody reads, a file held by
    // another writer or read-only) is left as it is, and the line is lost.
    create = FFile.error != 0 && TLogFile::IsMissing(FFile.error);
    if (FFile.error != 0 && !create) Notify(FOnLogError);
  }
  if (create) {
    // Appending, the creation never truncates what another writer may have
    // created meanwhile.
    FFile.error = FOverWrite ? FFile.file.Create(FFile.name) : FFile.file.CreateMissing(FFile.name);
    Notify(FOnLogCreate);
    if (FFile.error != 0) Notify(FOnLogError);
  }
  FFile.error = 0;
}

void TLogger::Close() {
  if (FFile.file.Close() != 0) Notify(FOnLogError);
}

void TLogger::Log(std::string_view text) {
  if (!FActive) return;
  Open();

  // Do not keep the room of a huge line once it has been written.
  if (FLine.capacity() > (1u << 20) && FLine.capacity() > 2 * text.size()) {
    std::string().swap(FLine);
  }
  if (FMaxLength > 0) {
    FLine.assign(text.substr(0, FMaxLength));
    FLine.resize(FMaxLength, ' ');
  } else {
    FLine.assign(text);
  }

  if (FStampDate != ltNone) {
    std::string date = FormatShortDate(Settings(), clock_());
    FLine = FStampDate == ltBefore ? "[" + date + "] " + FLine : FLine + " [" + date + "]";
  }
  if (FStampTime != ltNone) {
    std::string time = FormatLongTime(Settings(), clock_());
    FLine = FStampTime == ltBefore ? "(" + FLabel + ") [" + time + "] " + FLine
                                   : FLine + " [" + time + "]";
  }

  static const char kLineEnd[2] = {'\r', '\n'};
  FFile.error = FFile.file.Write(FPrefix, FLine, std::string_view(kLineEnd, 2));
  if (FFile.error != 0) Notify(FOnLogError);
  Notify(FOnLogging);
  Close();
}

}  // namespace korvelin
