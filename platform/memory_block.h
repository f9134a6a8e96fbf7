// Large blocks of memory straight from the system, for the statement list.
// Filling many megabytes of statements then costs a few page faults, not one
// per 4 KiB, and a cleared list gives its memory back at once.
#pragma once

#include <cstddef>

namespace korvelin {

// Blocks of at least this size are rounded up to it and backed by huge pages
// where the system allows them.
constexpr size_t kLargePage = 2u << 20;

// A zero-filled block of `size` bytes; raises std::bad_alloc when the
// system refuses.
char* AllocateBlock(size_t size);
// Returns a block that AllocateBlock gave, with the same size.
void FreeBlock(char* block, size_t size);

}  // namespace korvelin
