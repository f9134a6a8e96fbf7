// TBoundedStringList: an ordered list of texts that only grows, for lists
// of any length in bounded memory. The first texts are kept in memory (a
// TStringList) up to a bound of bytes; every later one goes into a private
// temporary file (spill_file.h), made in the list's folder when the bound
// is first passed. Either way each text is kept as it was added: reading
// the list gives back the texts added, in order, however often it is read.
//
// Reading is in order: At(i) for i = 0, 1, 2, ... costs one copy per text
// beyond the bound, out of a buffer of its own. A text read is valid until
// the next At; going back to an earlier index of the file part rereads from
// its start. Memory stays near the bound plus a few times the largest text,
// whatever the number of texts. A failure of the file raises EInOutError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/spill_file.h"
#include "platform/string_list.h"

namespace korvelin {

class TBoundedStringList {
 public:
  // Bytes of text, and of the list's own bookkeeping, kept in memory.
  static constexpr size_t kDefaultMemoryBound = 16u << 20;

  // `folder` (ending in its separator) is where the file is made.
  explicit TBoundedStringList(std::string folder, size_t memory_bound = kDefaultMemoryBound);

  size_t size() const { return memory_.size() + spilled_; }
  bool empty() const { return size() == 0; }
  void clear();
  void Add(std::string&& text);
  void Add(std::string_view text);
  std::string_view At(size_t i);

  // Bytes in the temporary file, 0 while there is none; and its folder.
  std::uint64_t SpilledBytes() const;
  std::string SpillFolder() const { return file_ ? file_->Folder() : std::string(); }

 private:
  void Flush();
  // Fills `out` from the file at the read position.
  void ReadFromFile(char* out, size_t size);

  std::string folder_;
  size_t bound_;
  size_t memory_bytes_ = 0;
  TStringList memory_;
  std::unique_ptr<TSpillFile> file_;
  size_t spilled_ = 0;
  std::string write_buffer_;
  // The reader of the file part.
  size_t next_ = 0;  // index (among the spilled texts) of the next text to read
  std::uint64_t read_at_ = 0;
  std::vector<char> read_buffer_;
  size_t buffer_pos_ = 0, buffer_end_ = 0;
  std::string current_;
  size_t current_index_ = static_cast<size_t>(-1);
};

}  // namespace korvelin
