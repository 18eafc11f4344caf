/*
 * Gives callers a fixed-size view of the icon pixels linked into the program, without copying
 * them, once their length has been checked.
 */
#include "app_icon.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>

namespace hushwave::assets {
extern const unsigned char app_icon_rgba[];
extern const std::size_t app_icon_rgba_size;
}  // namespace hushwave::assets

namespace hushwave {

std::span<const std::uint8_t, APP_ICON_SIZE * APP_ICON_SIZE * 4> app_icon_rgba() {
    constexpr std::size_t bytes = APP_ICON_SIZE * APP_ICON_SIZE * 4;
    // The array is declared without a bound, so only this run-time check ties its length to the
    // span's.
    if (assets::app_icon_rgba_size != bytes) {
        std::fprintf(stderr, "embedded icon has %zu bytes, expected %zu\n", assets::app_icon_rgba_size, bytes);
        std::abort();
    }
    return std::span<const std::uint8_t, bytes>(assets::app_icon_rgba, bytes);
}

}  // namespace hushwave
