#pragma once
#include <atomic>

namespace hushwave::audio {

// The values the GUI, the hot-key handler and the audio threads exchange. Each field is an
// independent atomic, read and written with std::memory_order_relaxed; no ordering between fields
// is needed. Shared through std::shared_ptr; lives as long as its last holder.
struct SharedControls {
    // Blend of denoised and raw audio, 0..1 (the panel clamps it). Written by the GUI, read by the worker.
    std::atomic<float> strength{1.0f};
    // Linear RMS (±1.0 full scale) of the capture callback's latest buffer, down-mixed.
    std::atomic<float> input_level{0.0f};
    // Linear RMS of the worker's latest 480-sample output frame.
    std::atomic<float> output_level{0.0f};
    // Pass the raw microphone through. Written by the GUI thread only, read by the worker per frame.
    std::atomic<bool> bypass{false};
    // What the drift correction saw at the worker's latest frame: the smoothed backlog, in samples,
    // and the step it set. Written by the worker, read for measurement.
    std::atomic<float> drift_backlog{0.0f};
    std::atomic<float> drift_step{1.0f};

    static_assert(std::atomic<float>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);
};

}  // namespace hushwave::audio
