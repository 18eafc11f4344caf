#pragma once
// Counts heap calls made on the calling thread at the C library's level: malloc, calloc, realloc,
// the aligned allocations (aligned_alloc, posix_memalign, memalign, valloc) and free. Every
// allocation reaches one of them, operator new as well as C libraries (the FFT, SDL, libarchive).
// Linking support/alloc_counter.cpp replaces those functions for the whole process, so a test
// that uses it is an executable of its own (and cannot run under a sanitizer, which replaces them
// too). On Windows, whose C runtime cannot be replaced in a static link, it counts operator new
// and delete only.

namespace hushwave::test {

extern thread_local bool counting_allocations;  // count while true
extern thread_local long allocation_count;      // allocations counted on this thread
extern thread_local long free_count;            // frees of a non-null pointer counted on this thread
                                                // (a realloc of one counts as a free and an allocation)

}  // namespace hushwave::test
