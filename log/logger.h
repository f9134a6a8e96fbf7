// The unit Logger: TLogger writes a text log one line at a time.
//
// Every Log call opens the file, writes exactly one line (prefix, text,
// optional date and time stamps, CR LF) and closes it again, so the file on
// disk is complete after every line and others may read it meanwhile. A
// failed open, write or close never raises: it is reported through
// OnLogError, if set, and the line is lost. With OverWrite set every line
// creates the file anew; without it a line is appended, with write access
// alone, and only a file that does not exist is created: one that is there
// but refuses the append (a folder, a file held or read-only) is never
// replaced. OnLogCreate follows every creation of the file (also a failed
// one), OnLogging every line (also a failed one). Opening never waits: a
// named pipe that nobody reads fails like any other open, one with a reader
// gets every line whole, and a reader that leaves costs the lines from then
// on, never the caller. The stamps use the clock and regional settings in
// force, which a caller may replace.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/component.h"
#include "platform/date_time.h"
#include "platform/format_settings.h"
#include "platform/log_file.h"

namespace korvelin {

enum class TLogTimeStamp : std::uint8_t { ltNone = 0, ltBefore = 1, ltAfter = 2 };
using enum TLogTimeStamp;

class TLogger : public TComponent {
 public:
  explicit TLogger(TComponent* owner);
  ~TLogger() override;

  bool Active() const { return FActive; }
  void SetActive(bool value) { FActive = value; }
  bool OverWrite() const { return FOverWrite; }
  void SetOverWrite(bool value) { FOverWrite = value; }
  TLogTimeStamp StampTime() const { return FStampTime; }
  void SetStampTime(TLogTimeStamp value) { FStampTime = value; }
  TLogTimeStamp StampDate() const { return FStampDate; }
  void SetStampDate(TLogTimeStamp value) { FStampDate = value; }
  std::uint8_t MaxLength() const { return FMaxLength; }
  void SetMaxLength(std::uint8_t value) { FMaxLength = value; }
  const TNotifyEvent& OnLogError() const { return FOnLogError; }
  void SetOnLogError(TNotifyEvent handler) { FOnLogError = std::move(handler); }
  const TNotifyEvent& OnLogCreate() const { return FOnLogCreate; }
  void SetOnLogCreate(TNotifyEvent handler) { FOnLogCreate = std::move(handler); }
  const TNotifyEvent& OnLogging() const { return FOnLogging; }
  void SetOnLogging(TNotifyEvent handler) { FOnLogging = std::move(handler); }

  const std::string& FileName() const { return FFileName; }
  const std::string& Label() const { return FLabel; }
  const std::string& Prefix() const { return FPrefix; }
  // The last line as Log composed it, without the prefix.
  const std::string& Line() const { return FLine; }

  virtual void Open();
  virtual void Close();
  virtual void Log(std::string_view text);
  virtual void SetFileName(std::string_view name);
  virtual void SetLabel(std::string_view text);
  virtual void AddPrefix(std::string_view text);

  // Where the stamps come from; the platform clock and the settings in force
  // unless replaced. `settings` must outlive the logger.
  void SetClock(TClock clock) { clock_ = std::move(clock); }
  void SetFormatSettings(const TFormatSettings* settings) { settings_ = settings; }

 protected:
  // The file handle and its pending error, as a text-file variable keeps them.
  struct TTextFile {
    std::string name;
    TLogFile file;
    int error = 0;
  };

  TTextFile FFile;
  std::string FFileName;
  std::string FLabel;
  std::string FLine;
  std::string FPrefix;
  bool FOverWrite = false;
  std::uint8_t FMaxLength = 0;
  TLogTimeStamp FStampTime = ltNone;
  TLogTimeStamp FStampDate = ltNone;
  bool FActive = false;
  TNotifyEvent FOnLogCreate;
  TNotifyEvent FOnLogError;
  TNotifyEvent FOnLogging;

 private:
  void Notify(const TNotifyEvent& event) {
    if (event) event(this);
  }
  const TFormatSettings& Settings() const { return settings_ ? *settings_ : FormatSettings(); }

  TClock clock_;
  const TFormatSettings* settings_ = nullptr;
};

// The log name used when none is given: the program's full path with its
// extension replaced by ".LOG".
std::string DefaultLogName();

}  // namespace korvelin
