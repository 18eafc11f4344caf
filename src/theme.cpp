#include "theme.h"

namespace hushwave {

void apply_dark_theme() {
    ImGui::StyleColorsDark();
    ImGuiStyle& style = ImGui::GetStyle();
    style.Colors[ImGuiCol_Text] = PLAIN_TEXT;
    style.Colors[ImGuiCol_TextDisabled] = WEAK_TEXT;
    style.Colors[ImGuiCol_WindowBg] = rgb(27, 27, 27);
    // Opaque: the dark theme's 94 % lets the panel's texts show through an open drop-down list.
    style.Colors[ImGuiCol_PopupBg] = rgb(35, 35, 35);
    style.WindowPadding = ImVec2(10, 6);
    style.FramePadding = ImVec2(6, 2);
    style.ItemSpacing = ImVec2(8, 3);
    style.FrameRounding = 3.0f;
    style.GrabRounding = 3.0f;
    style.WindowRounding = 4.0f;
    style.PopupRounding = 3.0f;
}

}  // namespace hushwave
