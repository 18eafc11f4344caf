#pragma once
#include <cstdint>
#include <span>

namespace hushwave {

// Width and height of the application icon, in pixels.
inline constexpr int APP_ICON_SIZE = 256;

// APP_ICON_RGBA: the 256x256 application icon, 4 bytes per pixel (red, green, blue, straight alpha),
// rows top to bottom; 262,144 bytes. Window icon and tray picture.
std::span<const std::uint8_t, APP_ICON_SIZE * APP_ICON_SIZE * 4> app_icon_rgba();

}  // namespace hushwave
