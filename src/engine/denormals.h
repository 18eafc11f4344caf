#pragma once
// Subnormal floats (below ~1.2e-38) cost tens of cycles per operation on x86. The engines' filter
// memories decay into that range after sound followed by exact silence (a muted microphone) and
// would stay there; real-time threads therefore flush them to zero.
#if defined(__x86_64__) || defined(_M_X64)
#include <xmmintrin.h>
#endif

namespace hushwave {

// While it lives, the calling thread's SSE arithmetic flushes subnormal results to zero and reads
// subnormal operands as zero (FTZ and DAZ); the previous mode comes back when it is destroyed.
// Affects no other thread. On processors without these modes it does nothing.
class FlushDenormals {
public:
#if defined(__x86_64__) || defined(_M_X64)
    FlushDenormals() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | 0x8040u); }  // FTZ bit 15, DAZ bit 6
    ~FlushDenormals() { _mm_setcsr(saved_); }
#else
    FlushDenormals() = default;
#endif
    FlushDenormals(const FlushDenormals&) = delete;
    FlushDenormals& operator=(const FlushDenormals&) = delete;

private:
    [[maybe_unused]] unsigned saved_ = 0;
};

}  // namespace hushwave
