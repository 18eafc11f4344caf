#pragma once

struct ImFont;

namespace hushwave {

// The faces the window uses, all DejaVu Sans (embedded) at the sizes the panel names, in pixels.
struct Fonts {
    ImFont* body = nullptr;     // default text, buttons, pickers
    ImFont* small = nullptr;    // hints, status line, meter labels
    ImFont* heading = nullptr;  // About window heading
    ImFont* title = nullptr;    // the panel's "Hushwave" (30)
    ImFont* button = nullptr;   // the Start/Stop caption (22)
};

inline constexpr float BODY_SIZE = 14.0f;
inline constexpr float SMALL_SIZE = 12.0f;
inline constexpr float HEADING_SIZE = 19.0f;
inline constexpr float TITLE_SIZE = 30.0f;
inline constexpr float BUTTON_SIZE = 22.0f;

// Adds the faces to the current ImGui context's font atlas (body first, so it is the default).
// The atlas still has to be built (by the renderer, or GetTexDataAsRGBA32). GUI thread.
Fonts load_fonts();

// Code points every face covers, as ImGui glyph ranges (pairs, zero-terminated): Latin (device
// names), the punctuation and symbols of the program's texts.
const unsigned short* text_glyph_ranges();

}  // namespace hushwave
