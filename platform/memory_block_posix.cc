#include <sys/mman.h>

#include <new>

#include "platform/memory_block.h"

namespace korvelin {

char* AllocateBlock(size_t size) {
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  if (size >= kLargePage) madvise(p, size, MADV_HUGEPAGE);
  return static_cast<char*>(p);
}

void FreeBlock(char* block, size_t size) {
  munmap(block, size);
}

}  // namespace korvelin
