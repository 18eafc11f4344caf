#pragma once
// Run-time choice among kernel variants built for different x86-64 instruction-set levels. One
// mechanism for Linux and Windows: each variant is an ordinary function compiled with a target
// attribute, and a table of function pointers is chosen once (no ifunc, which only ELF loaders
// offer). Header only; the executor's kernels and the RNNoise kernels both use it.
#include <cstdlib>
#include <span>
#include <string_view>

namespace hushwave::nn {

// Instruction-set levels, lowest first. x86_64_v3 is the psABI level of the same name (AVX, AVX2,
// FMA, BMI1/2, F16C, LZCNT, MOVBE): what `target("arch=x86-64-v3")` lets the compiler use.
enum class CpuLevel { baseline, x86_64_v3 };

// Whether this processor, with the system's saving of the AVX registers, runs code built for `level`.
// Any thread.
inline bool cpu_supports(CpuLevel level) {
    if (level == CpuLevel::baseline) return true;
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    __builtin_cpu_init();  // a caller may run before the compiler's own initialiser
#if defined(__clang__)
    // Clang 16 names no psABI levels here; every processor with these also has F16C, LZCNT and MOVBE.
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("bmi") &&
           __builtin_cpu_supports("bmi2");
#else
    return __builtin_cpu_supports("x86-64-v3");
#endif
#else
    return false;
#endif
}

// The highest level the kernels use in this process: the best the processor supports, or the
// baseline when the environment has HUSHWAVE_CPU_LEVEL=baseline (so tests and measurements can
// run the baseline variants on any machine). Read once per process; any thread.
inline CpuLevel cpu_level() {
    static const CpuLevel level = [] {
        const char* forced = std::getenv("HUSHWAVE_CPU_LEVEL");
        if (forced != nullptr && std::string_view(forced) == "baseline") return CpuLevel::baseline;
        return cpu_supports(CpuLevel::x86_64_v3) ? CpuLevel::x86_64_v3 : CpuLevel::baseline;
    }();
    return level;
}

inline const char* cpu_level_name(CpuLevel level) {
    return level == CpuLevel::x86_64_v3 ? "x86-64-v3" : "baseline";
}

// The first of `variants` (best first, the last a baseline one) whose level cpu_level() allows.
// Every Variant has a `CpuLevel level` member.
template <class Variant>
const Variant& choose_variant(std::span<const Variant> variants) {
    for (const Variant& v : variants)
        if (v.level <= cpu_level()) return v;
    return variants.back();
}

}  // namespace hushwave::nn
