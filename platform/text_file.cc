#include "platform/text_file.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>

namespace korvelin {
namespace {

constexpr char kCtrlZ = 26;
constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";

// The first LF, CR or Ctrl-Z in [from, to), or `to`. Sixteen bytes at a
// time: the scan is most of the work of reading a statement file.
const char* FindLineByte(const char* from, const char* to) {
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i ctrl_z = _mm_set1_epi8(kCtrlZ);
  while (to - from >= 16) {
    __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, lf), _mm_cmpeq_epi8(chunk, cr)),
                               _mm_cmpeq_epi8(chunk, ctrl_z));
    int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return from + __builtin_ctz(static_cast<unsigned>(mask));
    from += 16;
  }
  while (from < to && *from != '\n' && *from != '\r' && *from != kCtrlZ) ++from;
  return from;
}

// Appends [from, to) to `line`, growing it no further than the source can
// still deliver when the line goes on past this buffer.
void Append(std::string& line, const char* from, const char* to, std::uint64_t more) {
  size_t needed = line.size() + static_cast<size_t>(to - from);
  if (needed > line.capacity() && more > 0) {
    size_t grown = std::max(needed, line.capacity() * 2);
    line.reserve(std::min<std::uint64_t>(grown, needed + more));
  }
  line.append(from, to);
}

}  // namespace

size_t TMemorySource::Read(char* buffer, size_t size) {
  size_t n = std::min(size, bytes_.size() - pos_);
  std::memcpy(buffer, bytes_.data() + pos_, n);
  pos_ += n;
  return n;
}

TTextReader::TTextReader(TByteSource& source, size_t buffer_size)
    : source_(source), buffer_(std::max<size_t>(buffer_size, 1)) {}

void TTextReader::StartOnce() {
  started_ = true;
  char head[3];
  size_t n = 0;
  while (n < sizeof head) {
    size_t got = source_.Read(head + n, sizeof head - n);
    if (got == 0) break;
    n += got;
  }
  if (n == sizeof head && std::memcmp(head, kByteOrderMark, sizeof head) == 0) {
    utf8_ = true;
    convert_ = Utf8NeedsConversion();
    return;
  }
  head_.assign(head, n);
}

bool TTextReader::Fill() {
  if (ended_) return false;
  pos_ = 0;
  if (!head_.empty()) {
    end_ = std::min(head_.size(), buffer_.size());
    std::memcpy(buffer_.data(), head_.data(), end_);
    head_.erase(0, end_);
    return true;
  }
  end_ = source_.Read(buffer_.data(), buffer_.size());
  if (end_ == 0) ended_ = true;
  return end_ > 0;
}

bool TTextReader::Eof() {
  Start();
  if (pos_ == end_ && !Fill()) return true;
  if (buffer_[pos_] == kCtrlZ) ended_ = true;
  return ended_;
}

void TTextReader::ReadLine(std::string& line) {
  line.clear();
  AppendLine(line);
}

size_t TTextReader::AppendLine(std::string& into) {
  Start();
  const size_t before = into.size();
  for (;;) {
    if (pos_ == end_) {
      if (!Fill()) break;
    } else if (ended_) {
      break;  // stopped at a Ctrl-Z
    }
    const char* from = buffer_.data() + pos_;
    const char* to = buffer_.data() + end_;
    const char* stop = FindLineByte(from, to);
    Append(into, from, stop, stop == to ? source_.Remaining() + head_.size() : 0);
    if (stop == to) {
      pos_ = end_;
      continue;
    }
    pos_ = static_cast<size_t>(stop - buffer_.data()) + 1;
    if (*stop == '\n') break;
    if (*stop == kCtrlZ) {
      pos_ -= 1;
      ended_ = true;
      break;
    }
    // A carriage return: dropped, and the line goes on.
  }
  // Line ends are single bytes in UTF-8, so a line is whole UTF-8 text.
  if (convert_ && into.size() > before) {
    std::string text = TextFromUtf8(std::string_view(into).substr(before));
    into.resize(before);
    into += text;
  }
  return into.size() - before;
}

}  // namespace korvelin
