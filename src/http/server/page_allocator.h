#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <new>

namespace sunup::http {

// An allocator whose large blocks come straight from the kernel and go back
// to it when freed, whatever malloc keeps of what it is given back: a burst
// of 1 MiB request heads otherwise left the process that much larger after
// their connections had gone. Pages of a block that are never written take
// no memory. Small blocks, the usual case, use operator new.
template <class T>
struct PageAllocator {
  using value_type = T;
  static constexpr std::size_t kMinMappedBytes = 64 << 10;

  PageAllocator() = default;
  template <class U>
  PageAllocator(const PageAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    std::size_t bytes = n * sizeof(T);
    if (bytes < kMinMappedBytes) return static_cast<T*>(::operator new(bytes));
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(p);
  }

  void deallocate(T* p, std::size_t n) noexcept {
    std::size_t bytes = n * sizeof(T);
    if (bytes < kMinMappedBytes) {
      ::operator delete(p);
      return;
    }
    ::munmap(p, bytes);
  }

  template <class U>
  bool operator==(const PageAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace sunup::http
