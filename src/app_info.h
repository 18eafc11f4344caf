#pragma once

namespace hushwave {

// The program's name: window title, tray tooltip, About texts.
inline constexpr const char* APP_NAME = "Hushwave";

// The About window's title.
inline constexpr const char* ABOUT_TITLE = "About Hushwave";

}  // namespace hushwave
