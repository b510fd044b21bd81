// The global allocation functions: a failed allocation is reported and ends
// the process at once, instead of throwing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "notify/notify_internal.h"

namespace {

using qv::fail_fast;
using qv::write_stderr_raw;

// Runs when the heap is exhausted, so it must stay clear of std::string and the buffered console
// functions: their allocations could fail and lead straight back here. Callers rely on it not
// returning and use their pointer without a further null check.
[[noreturn]] void allocation_failed(std::size_t size) noexcept {
  // Nothing here may allocate: the report is assembled on the stack.
  constexpr char kPrefix[] = "memory allocation of ";
  constexpr char kSuffix[] = " bytes failed\n";
  // The largest 64-bit size has 20 decimal digits, so 24 characters are enough.
  char digits[24];
  std::size_t count = 0;
  // Digits come out lowest first: 120 is stored as '0', '2', '1' and read backwards below. Testing
  // at the end makes size 0 print as "0".
  do {
    digits[count++] = static_cast<char>('0' + size % 10);
    size /= 10;
  } while (size != 0);
  char line[sizeof kPrefix + sizeof digits + sizeof kSuffix];
  std::size_t length = 0;
  for (std::size_t i = 0; i + 1 < sizeof kPrefix; ++i) line[length++] = kPrefix[i];
  while (count > 0) line[length++] = digits[--count];
  for (std::size_t i = 0; i + 1 < sizeof kSuffix; ++i) line[length++] = kSuffix[i];
  write_stderr_raw(line, length);
  fail_fast();
}

void* allocate(std::size_t size) noexcept {
  // malloc(0) may return null, which the next line would take for a failure; asking for one byte
  // avoids that.
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) allocation_failed(size);
  return block;
}

// Over-aligned blocks come from malloc with room to align and, just below the
// aligned address, the pointer malloc returned; no system-specific aligned
// allocator is involved.
bool needs_alignment(std::align_val_t alignment) {
  return static_cast<std::size_t>(alignment) > alignof(std::max_align_t);
}

// The block must go back through release_aligned with the same alignment, because the alignment
// alone decides whether a pointer is stored in front of it.
void* allocate_aligned(std::size_t size, std::align_val_t alignment) noexcept {
  if (!needs_alignment(alignment)) return allocate(size);
  const std::size_t align = static_cast<std::size_t>(alignment);
  const std::size_t extra = align + sizeof(void*);
  // Without this check the sum could wrap around and malloc would return a block far too small.
  if (size > SIZE_MAX - extra) allocation_failed(size);
  void* raw = std::malloc(size + extra);
  if (raw == nullptr) allocation_failed(size);
  // Skips room for the stored pointer, then rounds up; the mask needs a power of two. With 8-byte
  // pointers, alignment 64 and raw 0x1010, the sum 0x1057 becomes 0x1040, leaving the slot at
  // 0x1038 inside the block.
  std::uintptr_t aligned = (reinterpret_cast<std::uintptr_t>(raw) + sizeof(void*) + align - 1) & ~(align - 1);
  reinterpret_cast<void**>(aligned)[-1] = raw;
  return reinterpret_cast<void*>(aligned);
}

void release_aligned(void* block, std::align_val_t alignment) noexcept {
  // Deleting null is allowed, and the slot in front of a null pointer must not be read.
  if (block == nullptr) return;
  std::free(needs_alignment(alignment) ? static_cast<void**>(block)[-1] : block);
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
// The nothrow forms do not return null on failure either: they end the process like the others.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t alignment) { return allocate_aligned(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return allocate_aligned(size, alignment); }
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate_aligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate_aligned(size, alignment);
}

// Blocks from the forms without an alignment are exactly what malloc returned, so they go straight
// to free, which accepts null.
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t alignment) noexcept { release_aligned(block, alignment); }
void operator delete[](void* block, std::align_val_t alignment) noexcept { release_aligned(block, alignment); }
void operator delete(void* block, std::size_t, std::align_val_t alignment) noexcept {
  release_aligned(block, alignment);
}
void operator delete[](void* block, std::size_t, std::align_val_t alignment) noexcept {
  release_aligned(block, alignment);
}
void operator delete(void* block, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  release_aligned(block, alignment);
}
void operator delete[](void* block, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  release_aligned(block, alignment);
}
