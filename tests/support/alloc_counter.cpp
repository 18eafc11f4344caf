#include "support/alloc_counter.h"

#include <cerrno>
#include <cstddef>

namespace hushwave::test {
thread_local bool counting_allocations = false;
thread_local long allocation_count = 0;
thread_local long free_count = 0;
}  // namespace hushwave::test

#if defined(__GLIBC__)

// glibc's own entry points, which the replacements below forward to.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void* __libc_valloc(std::size_t size);
void* __libc_pvalloc(std::size_t size);
void __libc_free(void* p);
}

namespace {
// Trivial thread_locals of the executable live in static TLS: reading them never allocates.
inline void count_allocation() {
    if (hushwave::test::counting_allocations) ++hushwave::test::allocation_count;
}
}  // namespace

extern "C" {

void* malloc(std::size_t size) {
    count_allocation();
    return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size) {
    count_allocation();
    return __libc_calloc(count, size);
}

void* realloc(void* p, std::size_t size) {
    count_allocation();
    // Resizing an existing block gives that block back: a free as well, so that allocations
    // and frees balance over work that keeps nothing.
    if (p && hushwave::test::counting_allocations) ++hushwave::test::free_count;
    return __libc_realloc(p, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
    count_allocation();
    return __libc_memalign(alignment, size);
}

void* memalign(std::size_t alignment, std::size_t size) {
    count_allocation();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
    count_allocation();
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
    void* p = __libc_memalign(alignment, size);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}

void* valloc(std::size_t size) {
    count_allocation();
    return __libc_valloc(size);
}

void* pvalloc(std::size_t size) {
    count_allocation();
    return __libc_pvalloc(size);
}

void free(void* p) {
    if (p && hushwave::test::counting_allocations) ++hushwave::test::free_count;
    __libc_free(p);
}

}  // extern "C"

#else  // Windows: the C runtime's malloc cannot be replaced in a static link, so count operator new.

#include <cstdlib>
#include <new>

void* operator new(std::size_t n) {
    if (hushwave::test::counting_allocations) ++hushwave::test::allocation_count;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
    if (p && hushwave::test::counting_allocations) ++hushwave::test::free_count;
    std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

#endif
