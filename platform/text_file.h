// Reading text files line by line, byte for byte.
//
// The rules: a line ends at a line feed; every carriage return is dropped
// wherever it stands; lines have no length limit; a last line without a line
// end is read whole; a Ctrl-Z byte (26) ends the input, and nothing after it
// is read. A NUL byte is an ordinary character. Reading at the end gives an
// empty line.
//
// A UTF-8 byte-order mark at the very start of the input is dropped (editors
// write it by default, and a database would take it for part of the first
// word), and it says that the text is UTF-8: each line is then converted to
// the program's text, the ANSI code page on Windows and the locale's
// character set on POSIX, where these are not UTF-8 already. Without the
// mark nothing is converted, and a mark anywhere else is ordinary bytes.
//
// TTextReader applies these rules to any TByteSource through a buffer of its
// own; TReadOnlyFile is the source for a file on disk, whose failures raise
// EInOutError with the classic codes (2 not found, 3 bad folder or name,
// 4 too many open files, 5 access denied or a folder, 101 disk full), the
// error naming the file's path (EInOutError::Path). An input that is a
// device (a character or block device such as /dev/zero, a terminal, a
// disk) is refused when it is opened, with EInOutError::DeviceInput: it
// could be read for ever. A pipe (FIFO) is read as any file. On Windows the
// file is opened by its wide name with read sharing, and the system's error
// numbers are the codes themselves; every file type but a disk file or a
// pipe counts as a device there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvelin {

class TByteSource {
 public:
  virtual ~TByteSource() = default;
  // Reads up to `size` bytes; 0 only at the end. Raises on failure.
  virtual size_t Read(char* buffer, size_t size) = 0;
  // Bytes left to read, when the source knows; 0 otherwise.
  virtual std::uint64_t Remaining() const { return 0; }
};

class TMemorySource final : public TByteSource {
 public:
  explicit TMemorySource(std::string_view bytes) : bytes_(bytes) {}
  size_t Read(char* buffer, size_t size) override;
  std::uint64_t Remaining() const override { return bytes_.size() - pos_; }

 private:
  std::string_view bytes_;
  size_t pos_ = 0;
};

// A file opened for reading only; closed by Close (checked) or, failing
// that, by the destructor.
class TReadOnlyFile final : public TByteSource {
 public:
  explicit TReadOnlyFile(const std::string& path);
  ~TReadOnlyFile() override;
  TReadOnlyFile(const TReadOnlyFile&) = delete;
  TReadOnlyFile& operator=(const TReadOnlyFile&) = delete;

  size_t Read(char* buffer, size_t size) override;
  std::uint64_t Remaining() const override;
  void Close();

 private:
  std::intptr_t handle_ = -1;  // a file descriptor, or a Windows HANDLE
  std::string path_;           // for the errors
  std::uint64_t size_ = 0;
  std::uint64_t consumed_ = 0;
};

class TTextReader {
 public:
  explicit TTextReader(TByteSource& source, size_t buffer_size = 1 << 16);

  // True once the input was found to start with the UTF-8 byte-order mark.
  bool Utf8() {
    Start();
    return utf8_;
  }

  // True at the physical end and when the next byte is a Ctrl-Z.
  bool Eof();
  // Reads the next line into `line` (replacing its content).
  void ReadLine(std::string& line);
  // Appends the next line to `into`; returns how many bytes it added.
  size_t AppendLine(std::string& into);
  std::string ReadLine() {
    std::string line;
    ReadLine(line);
    return line;
  }

 private:
  // Looks at the first bytes for the byte-order mark, once.
  void Start() {
    if (!started_) StartOnce();
  }
  void StartOnce();
  bool Fill();

  TByteSource& source_;
  std::vector<char> buffer_;
  size_t pos_ = 0;
  size_t end_ = 0;
  bool ended_ = false;  // a Ctrl-Z or the physical end was reached
  bool started_ = false;
  bool utf8_ = false;     // the input began with the byte-order mark
  bool convert_ = false;  // and its lines are converted
  std::string head_;      // bytes read to look for the mark, given back first
};

// False only when the system says that nothing by this name exists (neither
// the file nor the folder it would be in); true for anything else, also when
// the system cannot tell (a folder that may not be searched).
bool InputFileMayExist(const std::string& path);

// Whether UTF-8 text differs from the program's text on this system, and
// the program's text for it. On Windows a character that the ANSI code page
// lacks becomes "?" (never a look-alike of another letter); on POSIX the
// locale's character set is reached as codepage.h converts.
bool Utf8NeedsConversion();
std::string TextFromUtf8(std::string_view utf8);

// The classic code for a platform error number (errno, or GetLastError on
// Windows) met while opening `path`; -1 for an error that has none.
int InOutCodeForError(int platform_error, const std::string& path);

}  // namespace korvelin
