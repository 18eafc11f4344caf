// The About window: what Hushwave is, that audio stays on the machine, and whose work it builds on.
#include <imgui.h>

#include <algorithm>

#include "app_info.h"
#include "main_app.h"
#include "theme.h"

namespace hushwave {
namespace {

constexpr float TEXT_WIDTH = 360.0f;

void gap(float height) {
    ImGui::Dummy(ImVec2(0.0f, std::max(0.0f, height - ImGui::GetStyle().ItemSpacing.y)));
}

}  // namespace

void MainApp::draw_about(bool& open) {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->GetWorkCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    if (!ImGui::Begin(ABOUT_TITLE, &open,
                      ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                          ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings)) {
        ImGui::End();
        return;
    }
    // Long texts wrap at the window's width, which the widest line fixes.
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + TEXT_WIDTH);
    gap(4);
    ImGui::PushFont(fonts.heading);
    ImGui::TextUnformatted("Hushwave 1.0.0");
    ImGui::PopFont();
    ImGui::TextUnformatted("Real-time microphone noise reducer");
    gap(10);
    ImGui::PushStyleColor(ImGuiCol_Text, STRONG_TEXT);
    ImGui::TextUnformatted("Audio is processed entirely on your device. Nothing is sent over the network.");
    ImGui::PopStyleColor();
    gap(10);
    ImGui::TextUnformatted("Noise-reduction engines:");
    // One line per engine, never broken: the auto-sized window grows to the longer of them.
    ImGui::PushTextWrapPos(-1.0f);
    ImGui::TextUnformatted("   \u2022 RNNoise \u2014 The Hushwave developers / engine maintainers (BSD-3)");
    ImGui::TextUnformatted("   \u2022 DeepFilterNet \u2014 hushwave-dev (MIT / Apache-2.0)");
    ImGui::PopTextWrapPos();
    gap(8);
    ImGui::PushFont(fonts.small);
    ImGui::PushStyleColor(ImGuiCol_Text, WEAK_TEXT);
    ImGui::TextUnformatted(
        "GUI: Dear ImGui \u00B7 Audio: SDL2 \u00B7 Inference: Hushwave streaming ONNX executor.  "
        "See THIRD-PARTY-LICENSES.txt for full attributions.");
    ImGui::PopStyleColor();
    ImGui::PopFont();
    gap(8);
    ImGui::Separator();
    ImGui::PushFont(fonts.small);
    ImGui::PushStyleColor(ImGuiCol_Text, WEAK_TEXT);
    ImGui::TextUnformatted("\u00A9 2026 The Hushwave developers");
    ImGui::PopStyleColor();
    ImGui::PopFont();
    ImGui::PopTextWrapPos();
    ImGui::End();
}

}  // namespace hushwave
