#pragma once
// Counts heap allocations made on the calling thread. Linking support/alloc_counter.cpp replaces
// the global operator new, so a test that uses it is an executable of its own.

namespace hushwave::test {

extern thread_local bool counting_allocations;  // count while true
extern thread_local long allocation_count;      // allocations counted on this thread

}  // namespace hushwave::test
