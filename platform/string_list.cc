/*
 * TStringList copies each text into the last block of a growing chain and keeps a view of it in
 * items_. Texts of 1 MiB or more passed by rvalue are moved into adopted_ instead of copied.
 * Blocks are never moved or resized, so earlier views stay valid as the list grows, and Release
 * frees every block and drops all views at once.
 */
#include "platform/string_list.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/memory_block.h"

namespace korvelin {
namespace {

constexpr size_t kFirstBlock = 64u << 10;
constexpr size_t kLargestBlock = 8u << 20;
// A text at least this large is kept in a buffer of its own.
constexpr size_t kAdoptAt = 1u << 20;

}  // namespace

TStringList::TStringList(std::initializer_list<std::string_view> items) {
  for (std::string_view item : items) Add(item);
}

TStringList::~TStringList() {
  Release();
}

TStringList::TStringList(TStringList&& other) noexcept {
  *this = std::move(other);
}

TStringList& TStringList::operator=(TStringList&& other) noexcept {
  if (this != &other) {
    // Frees this list's own blocks first, then takes the other's and empties it, so the other's
    // destructor frees nothing a second time.
    Release();
    blocks_ = std::move(other.blocks_);
    adopted_ = std::move(other.adopted_);
    items_ = std::move(other.items_);
    other.blocks_.clear();
    other.adopted_.clear();
    other.items_.clear();
  }
  return *this;
}

void TStringList::Release() {
  for (const TBlock& b : blocks_) FreeBlock(b.data, b.capacity);
  blocks_.clear();
  adopted_.clear();
  items_.clear();
}

void TStringList::clear() {
  Release();
}

char* TStringList::Reserve(size_t size) {
  // A new block is made only when the last one lacks room; the unused tail of the old block is
  // simply left.
  if (blocks_.empty() || blocks_.back().capacity - blocks_.back().used < size) {
    // Sizes double from 64 KiB up to 8 MiB (64, 128, 256 KiB and so on). A 20 MiB text gets a
    // block of at least 20 MiB, rounded up to whole large pages.
    size_t next =
        blocks_.empty() ? kFirstBlock : std::min(blocks_.back().capacity * 2, kLargestBlock);
    next = std::max(next, size);
    if (next >= kLargePage) next = (next + kLargePage - 1) / kLargePage * kLargePage;
    blocks_.push_back({AllocateBlock(next), next, 0});
  }
  TBlock& block = blocks_.back();
  char* at = block.data + block.used;
  block.used += size;
  return at;
}

void TStringList::Add(std::string_view text) {
  if (text.empty()) {
    // An empty text reserves nothing and gets an empty view.
    items_.emplace_back();
    return;
  }
  char* at = Reserve(text.size());
  std::memcpy(at, text.data(), text.size());
  items_.emplace_back(at, text.size());
}

void TStringList::Add(std::string&& text) {
  if (text.size() < kAdoptAt) {
    Add(std::string_view(text));
    return;
  }
  // A moved std::string keeps its heap buffer, so the view stays valid when
  // adopted_ grows.
  adopted_.push_back(std::move(text));
  items_.emplace_back(adopted_.back());
}

}  // namespace korvelin
