// For tests: a source that gives its bytes a few at a time (1 to 7), as a
// file still being written or a pipe does, so that a reader meets every
// place where a piece may end.
#pragma once

#include <algorithm>
#include <string_view>

#include "platform/text_file.h"

namespace korvelin::job {

class TDribble final : public TByteSource {
 public:
  explicit TDribble(std::string_view bytes) : bytes_(bytes) {}
  size_t Read(char* buffer, size_t size) override {
    const size_t n = std::min({size, bytes_.size() - pos_, size_t{1} + pos_ % 7});
    std::copy_n(bytes_.data() + pos_, n, buffer);
    pos_ += n;
    return n;
  }

 private:
  std::string_view bytes_;
  size_t pos_ = 0;
};

}  // namespace korvelin::job
