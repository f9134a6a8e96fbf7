#include <windows.h>

#include <new>

#include "platform/memory_block.h"

namespace korvelin {

// Plain pages: large pages need a privilege that a scheduled task seldom has.
char* AllocateBlock(size_t size) {
  void* p = VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (p == nullptr) throw std::bad_alloc();
  return static_cast<char*>(p);
}

void FreeBlock(char* block, size_t) {
  VirtualFree(block, 0, MEM_RELEASE);
}

}  // namespace korvelin
