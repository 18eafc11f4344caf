#include "fonts.h"

#include <imgui.h>

#include <cstddef>

namespace hushwave::assets {
extern const unsigned char font_dejavu_sans[];
extern const std::size_t font_dejavu_sans_size;
}  // namespace hushwave::assets

namespace hushwave {
namespace {

// ImWchar is 16 bits in this build of Dear ImGui.
constexpr ImWchar TEXT_RANGES[] = {
    0x0020, 0x017F,  // Basic Latin, Latin-1 Supplement, Latin Extended-A
    0x2010, 0x2027,  // dashes, curly quotes, bullet, ellipsis
    0x25A0, 0x25A0,  // ■ black square
    0x25B6, 0x25B6,  // ▶ right-pointing triangle
    0x25CB, 0x25CB,  // ○ white circle
    0x25CF, 0x25CF,  // ● black circle
    0x27F3, 0x27F3,  // ⟳ clockwise gapped circle arrow
    0xFFFD, 0xFFFD,  // replacement character, ImGui's fallback glyph
    0,
};

// The large faces show a few fixed texts only: the name, and the Start/Stop captions.
constexpr ImWchar CAPTION_RANGES[] = {0x0020, 0x007E, 0x25A0, 0x25A0, 0x25B6, 0x25B6, 0xFFFD, 0xFFFD, 0};

ImFont* add_face(float size, const ImWchar* ranges) {
    ImFontConfig config;
    config.FontDataOwnedByAtlas = false;  // the bytes are a constant table of the executable
    config.OversampleH = 2;
    config.OversampleV = 1;
    return ImGui::GetIO().Fonts->AddFontFromMemoryTTF(const_cast<unsigned char*>(assets::font_dejavu_sans),
                                                      static_cast<int>(assets::font_dejavu_sans_size), size, &config,
                                                      ranges);
}

}  // namespace

const unsigned short* text_glyph_ranges() { return TEXT_RANGES; }

Fonts load_fonts() {
    Fonts fonts;
    fonts.body = add_face(BODY_SIZE, TEXT_RANGES);
    fonts.small = add_face(SMALL_SIZE, TEXT_RANGES);
    fonts.heading = add_face(HEADING_SIZE, TEXT_RANGES);
    fonts.title = add_face(TITLE_SIZE, CAPTION_RANGES);
    fonts.button = add_face(BUTTON_SIZE, CAPTION_RANGES);
    return fonts;
}

}  // namespace hushwave
