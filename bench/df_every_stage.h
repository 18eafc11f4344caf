#pragma once
// The program's DeepFilterNet settings with both lsnr ranges opened, so that every frame runs the
// encoder, the ERB decoder and the DF decoder: what the DeepFilterNet benchmarks time.
#include <limits>

#include "deepfilter/deepfilter_denoiser.h"

namespace hushwave::bench {

inline deepfilter::DfRuntimeSettings df_every_stage_settings() {
    auto settings = deepfilter::program_settings();
    settings.min_lsnr_db = -std::numeric_limits<float>::infinity();
    settings.max_erb_lsnr_db = std::numeric_limits<float>::infinity();
    settings.max_df_lsnr_db = std::numeric_limits<float>::infinity();
    return settings;
}

}  // namespace hushwave::bench
