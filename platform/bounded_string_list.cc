/*
 * Texts stay in a TStringList until their bytes plus a per-text cost would pass the bound. Each
 * later text goes to a spill file as an eight-byte length followed by its bytes, batched through a
 * write buffer. At reads the file part in order through a read buffer into current_, and rereads
 * from the file's start when asked for an earlier index.
 */
#include "platform/bounded_string_list.h"

#include <algorithm>
#include <cstring>

#include "platform/errors.h"

namespace korvelin {
namespace {

constexpr size_t kBufferSize = 1u << 20;
// What a text costs in memory besides its bytes: its view in the list.
constexpr size_t kPerText = sizeof(std::string_view);

}  // namespace

TBoundedStringList::TBoundedStringList(std::string folder, size_t memory_bound)
    : folder_(std::move(folder)), bound_(memory_bound) {}

void TBoundedStringList::clear() {
  memory_.clear();
  memory_bytes_ = 0;
  file_.reset();
  spilled_ = 0;
  write_buffer_.clear();
  next_ = 0;
  read_at_ = 0;
  buffer_pos_ = buffer_end_ = 0;
  current_.clear();
  current_index_ = static_cast<size_t>(-1);
}

void TBoundedStringList::Add(std::string&& text) {
  // Once a file exists, even a small text goes there, so memory texts always come before file
  // texts. For example, with bound 1000 and 990 bytes used, a 10-byte text spills, because 990 +
  // 10 + kPerText passes 1000.
  if (!file_ && memory_bytes_ + text.size() + kPerText <= bound_) {
    memory_bytes_ += text.size() + kPerText;
    memory_.Add(std::move(text));
    return;
  }
  Add(std::string_view(text));
}

void TBoundedStringList::Add(std::string_view text) {
  if (!file_ && memory_bytes_ + text.size() + kPerText <= bound_) {
    memory_bytes_ += text.size() + kPerText;
    memory_.Add(text);
    return;
  }
  if (!file_) {
    file_ = std::make_unique<TSpillFile>(folder_);
    write_buffer_.reserve(kBufferSize);
  }
  // Each text as its length and its bytes.
  const std::uint64_t length = text.size();
  write_buffer_.append(reinterpret_cast<const char*>(&length), sizeof length);
  // A text of kBufferSize or more always triggers this flush, because its length is already
  // buffered; that puts the length in the file before the bytes appended directly below.
  if (write_buffer_.size() + text.size() > kBufferSize) Flush();
  if (text.size() >= kBufferSize) {
    file_->Append(text.data(), text.size());
  } else {
    write_buffer_.append(text);
  }
  ++spilled_;
}

void TBoundedStringList::Flush() {
  if (!write_buffer_.empty()) file_->Append(write_buffer_.data(), write_buffer_.size());
  write_buffer_.clear();
}

std::uint64_t TBoundedStringList::SpilledBytes() const {
  return file_ ? file_->Size() + write_buffer_.size() : 0;
}

void TBoundedStringList::ReadFromFile(char* out, size_t size) {
  while (size > 0) {
    if (buffer_pos_ == buffer_end_) {
      if (size >= kBufferSize) {
        // A large text goes straight into its place.
        const size_t got = file_->ReadAt(read_at_, out, size);
        if (got != size) throw EInOutError(100);
        read_at_ += got;
        return;
      }
      if (read_buffer_.empty()) read_buffer_.resize(kBufferSize);
      buffer_pos_ = 0;
      buffer_end_ = file_->ReadAt(read_at_, read_buffer_.data(), read_buffer_.size());
      read_at_ += buffer_end_;
      // No bytes left means the file ended inside a text.
      if (buffer_end_ == 0) throw EInOutError(100);
    }
    const size_t n = std::min(size, buffer_end_ - buffer_pos_);
    std::memcpy(out, read_buffer_.data() + buffer_pos_, n);
    buffer_pos_ += n;
    out += n;
    size -= n;
  }
}

std::string_view TBoundedStringList::At(size_t i) {
  if (i < memory_.size()) return memory_[i];
  if (i == current_index_) return current_;
  // Texts still in the write buffer must reach the file before they can be read.
  Flush();
  size_t k = i - memory_.size();
  if (k < next_) {
    // Back to an earlier text: read the file from its start again.
    next_ = 0;
    read_at_ = 0;
    buffer_pos_ = buffer_end_ = 0;
  }
  // Every text between the read position and k is read into current_ and overwritten by the next
  // one.
  for (; next_ <= k; ++next_) {
    std::uint64_t length = 0;
    ReadFromFile(reinterpret_cast<char*>(&length), sizeof length);
    current_.resize(static_cast<size_t>(length));
    ReadFromFile(current_.data(), current_.size());
  }
  current_index_ = i;
  return current_;
}

}  // namespace korvelin
