#include "support/alloc_counter.h"

#include <cstdlib>
#include <new>

namespace hushwave::test {
thread_local bool counting_allocations = false;
thread_local long allocation_count = 0;
}  // namespace hushwave::test

void* operator new(std::size_t n) {
    if (hushwave::test::counting_allocations) ++hushwave::test::allocation_count;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
