#pragma once

namespace hushwave {

// The program's name: window title, tray tooltip, About texts.
inline constexpr const char* APP_NAME = "Hushwave";

}  // namespace hushwave
