#pragma once
#include <imgui.h>

namespace hushwave {

// Text colours of the dark theme: plain, strong (brighter) and weak (dimmed).
inline const ImVec4 PLAIN_TEXT{0.80f, 0.80f, 0.80f, 1.0f};
inline const ImVec4 STRONG_TEXT{1.0f, 1.0f, 1.0f, 1.0f};
inline const ImVec4 WEAK_TEXT{0.55f, 0.55f, 0.55f, 1.0f};

// An opaque sRGB colour from 8-bit components.
inline ImVec4 rgb(int r, int g, int b) { return {r / 255.0f, g / 255.0f, b / 255.0f, 1.0f}; }

// Installs the dark theme into the current ImGui context: ImGui's dark colours and metrics with the
// text colours above and a little rounding. GUI thread.
void apply_dark_theme();

}  // namespace hushwave
