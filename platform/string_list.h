// TStringList: an ordered list of texts that only grows (or is cleared),
// built for statement files of any size. The texts live in large blocks of
// memory rather than one allocation each, so that a list costs little more
// than its bytes and filling it is a copy; a text of its own large buffer is
// adopted without a copy. Items are read as string views, valid until the
// list is cleared or destroyed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace korvelin {

class TStringList {
 public:
  TStringList() = default;
  TStringList(std::initializer_list<std::string_view> items);
  ~TStringList();
  TStringList(TStringList&& other) noexcept;
  TStringList& operator=(TStringList&& other) noexcept;
  TStringList(const TStringList&) = delete;
  TStringList& operator=(const TStringList&) = delete;

  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  std::string_view operator[](size_t i) const { return items_[i]; }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

  void clear();
  // Adds a copy of `text`.
  void Add(std::string_view text);
  // Adds `text`, taking over its buffer when it is large.
  void Add(std::string&& text);

 private:
  struct TBlock {
    char* data;
    size_t capacity;
    size_t used;
  };
  char* Reserve(size_t size);
  void Release();

  std::vector<TBlock> blocks_;
  std::vector<std::string> adopted_;
  std::vector<std::string_view> items_;
};

}  // namespace korvelin
