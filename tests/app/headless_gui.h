#pragma once
// A Dear ImGui context without a window or renderer: frames are built and inspected in memory.
// The texts a frame draws are captured through ImGui's own text log, one line per row of items.
#include <imgui.h>
#include <imgui_internal.h>

#include <string>

#include "fonts.h"
#include "main_app.h"
#include "theme.h"

namespace hushwave::test {

class HeadlessGui {
public:
    explicit HeadlessGui(ImVec2 display = ImVec2(460, 640)) {
        ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = display;
        io.DeltaTime = 1.0f / 20.0f;
        io.ClipboardUserData = &captured_;
        io.SetClipboardTextFn = [](void* user, const char* text) { *static_cast<std::string*>(user) = text; };
        apply_dark_theme();
        fonts = load_fonts();
        unsigned char* pixels = nullptr;
        int w = 0, h = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    }
    HeadlessGui(const HeadlessGui&) = delete;
    HeadlessGui& operator=(const HeadlessGui&) = delete;
    ~HeadlessGui() { ImGui::DestroyContext(); }

    // Runs `draw` inside one frame and returns the texts it drew. ImGui ends the capture with the
    // first top-level window that ends, so a frame reads the texts of one window. ImGui lays a new
    // window out unseen in its first frame, so the context's very first frame is drawn twice.
    template <class Draw>
    std::string frame(Draw&& draw) {
        if (ImGui::GetFrameCount() == 0) {
            ImGui::NewFrame();
            draw();
            ImGui::Render();
        }
        ImGui::NewFrame();
        captured_.clear();
        ImGui::LogToClipboard();
        draw();
        ImGui::LogFinish();  // hands the captured text to the clipboard function below
        ImGui::Render();
        return captured_;
    }

    // A frame of MainApp::update; returns the texts and the delay it asked for.
    std::string update(MainApp& app, bool close_requested = false, Frame* out = nullptr) {
        Frame frame(close_requested);
        std::string text = this->frame([&] { app.update(frame); });
        if (out) *out = frame;
        return text;
    }

    Fonts fonts;

private:
    std::string captured_;
};

// Parts of a MainApp that has no hot-key, no tray and no window: just devices with these names.
inline MainAppParts parts_with_devices(std::vector<std::string> inputs, std::vector<std::string> outputs,
                                       const Fonts& fonts) {
    MainAppParts parts;
    for (auto& n : inputs) parts.devices.inputs.push_back({n, {n, true}});
    for (auto& n : outputs) parts.devices.outputs.push_back({n, {n, false}});
    parts.fonts = fonts;
    return parts;
}

}  // namespace hushwave::test
