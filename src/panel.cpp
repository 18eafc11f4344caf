// The control panel: the whole content of the main window, one column from top to bottom.
#include "panel.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "engine/engines.h"
#include "main_app.h"
#include "theme.h"

namespace hushwave {
namespace {

const ImVec4 START_GREEN = rgb(56, 168, 92);
const ImVec4 STOP_RED = rgb(196, 72, 72);
const ImVec4 BYPASS_AMBER = rgb(220, 190, 80);
const ImVec4 DENOISE_GREEN = rgb(96, 204, 128);
const ImVec4 LOST_RED = rgb(232, 112, 96);

// Both pickers use this one width, so their right edges line up in the device grid.
constexpr float PICKER_WIDTH = 270.0f;

// Empty vertical space of `height` between the item above and the one below.
void gap(float height) {
    // ImGui adds the item spacing after the dummy, so it is taken off here: with a spacing of 4,
    // gap(10) makes a dummy 6 high and the next item starts 10 below the dummy's top. A height
    // below the spacing gives a dummy of zero height, never a negative one.
    const float spacing = ImGui::GetStyle().ItemSpacing.y;
    ImGui::Dummy(ImVec2(0.0f, std::max(0.0f, height - spacing)));
}

// Moves the cursor so that an item `width` wide is centred in the available width.
void centre_next(float width) {
    // An item wider than the available space keeps the cursor where it is and starts at the left
    // edge. With 400 available and a width of 210 the cursor moves right by 95.
    const float avail = ImGui::GetContentRegionAvail().x;
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (avail - width) * 0.5f));
}

void centred_text(const char* text, ImVec4 colour, ImFont* font = nullptr) {
    // The font goes on before the text is measured, because CalcTextSize uses the current font;
    // measured in another font, the line would sit off centre.
    if (font) ImGui::PushFont(font);
    centre_next(ImGui::CalcTextSize(text).x);
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    ImGui::TextUnformatted(text);
    ImGui::PopStyleColor();
    if (font) ImGui::PopFont();
}

void small_weak_text(ImFont* small, const char* text, bool wrap = false) {
    ImGui::PushFont(small);
    ImGui::PushStyleColor(ImGuiCol_Text, WEAK_TEXT);
    // A wrap position of 0 wraps at the right edge of the window's content.
    if (wrap) ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(text);
    if (wrap) ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
    ImGui::PopFont();
}

// A lighter or darker shade of a fill colour for the hovered and pressed states.
ImVec4 shade(ImVec4 c, float factor) {
    // Channels are capped at 1 because a factor above 1 can push a bright one past full intensity.
    // The result is opaque whatever alpha came in.
    return {std::min(1.0f, c.x * factor), std::min(1.0f, c.y * factor), std::min(1.0f, c.z * factor), 1.0f};
}

// For a name of more than 40 characters, the byte length of its first 39; otherwise nothing.
std::optional<std::size_t> cut_point(std::string_view name) {
    std::size_t chars = 0;
    std::size_t cut = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if ((static_cast<unsigned char>(name[i]) & 0xC0) == 0x80) continue;  // UTF-8 continuation byte
        // Here 39 characters have been passed, so i is the first byte of the 40th and cutting
        // there cannot split a UTF-8 sequence. For 41 ASCII letters the cut is 39; for 41 two-byte
        // characters it is 78.
        if (chars == 39) cut = i;
        ++chars;
    }
    // The length test has to wait for the whole count: a name of exactly 40 characters has set a
    // cut as well, but is shown in full.
    if (chars <= 40) return std::nullopt;
    return cut;
}

// A drop-down picker: the closed form shows the selected entry's shortened name, the open list
// every full name; choosing an entry sets `selected` to its position.
void device_picker(const char* id, const std::vector<audio::DeviceEntry>& entries, std::size_t& selected) {
    // The longest cases for valid UTF-8 are an uncut name, 40 * 4 + 1 = 161 bytes, and a cut one,
    // 39 * 4 + 3 for the ellipsis + 1 = 160. A change to the limits in cut_point must be matched
    // here.
    char preview[4 * 40 + 1];  // 40 characters of at most 4 bytes, the terminator
    // A position past the end, which includes any position in an empty list, means no device: it
    // shows a dash and `selected` stays untouched.
    if (selected >= entries.size()) {
        std::snprintf(preview, sizeof preview, "\u2014");
    } else {
        const std::string& name = entries[selected].name;
        const std::optional<std::size_t> cut = cut_point(name);
        if (cut)
            std::snprintf(preview, sizeof preview, "%.*s\u2026", static_cast<int>(*cut), name.c_str());
        else
            std::snprintf(preview, sizeof preview, "%.*s", static_cast<int>(name.size()), name.c_str());
    }
    ImGui::SetNextItemWidth(PICKER_WIDTH);
    if (ImGui::BeginCombo(id, preview)) {
        for (std::size_t i = 0; i < entries.size(); ++i) {
            // Selectable derives its identity from the label, so two devices of the same name
            // would clash without the position pushed as an ID.
            ImGui::PushID(static_cast<int>(i));
            const bool is_selected = i == selected;
            if (ImGui::Selectable(entries[i].name.c_str(), is_selected)) selected = i;
            // Opens the list with the current entry focused and scrolled into view.
            if (is_selected) ImGui::SetItemDefaultFocus();
            ImGui::PopID();
        }
        ImGui::EndCombo();
    }
}

void level_meter(ImFont* small, const char* label, float level) {
    small_weak_text(small, label);
    const float db = level_to_db(level);
    char text[32];
    format_meter(db, text, sizeof text);
    // Maps -60..0 dB onto an empty to full bar: a level of 0.1 is -20 dB and fills two thirds. The
    // tiny negative width stretches the bar to the right edge.
    ImGui::ProgressBar(std::clamp((db + 60.0f) / 60.0f, 0.0f, 1.0f), ImVec2(-FLT_MIN, 0.0f), text);
}

}  // namespace

float level_to_db(float level) {
    // The comparison is negated because any comparison with NaN is false; written as `level <=
    // 1e-7f` it would let NaN through to the logarithm.
    if (!(level > 1e-7f)) level = 1e-7f;  // NaN, zero and negatives count as 1e-7
    // The floor of 1e-7 is -140 dB, which the clamp lifts to -60; 0.5 gives about -6, and levels
    // above 1 stay at 0.
    return std::clamp(20.0f * std::log10(level), -60.0f, 0.0f);
}

std::string shorten_device_name(std::optional<std::string_view> name) {
    // Only a missing name becomes a dash; an empty one comes back empty. device_picker builds the
    // same forms in its own buffer, so the two must change together.
    if (!name) return "\u2014";
    const std::optional<std::size_t> cut = cut_point(*name);
    if (!cut) return std::string(*name);
    return std::string(name->substr(0, *cut)) + "\u2026";
}

const char* format_meter(float db, char* out, std::size_t size) {
    // The number is padded to three places, so the text keeps its length over the range of
    // level_to_db: "-60 dB", " -6 dB", "  0 dB".
    std::snprintf(out, size, "%3.0f dB", static_cast<double>(db));
    return out;
}

// Draws one frame. Start, stop and refresh are only reported in the returned actions, while
// device, engine, compare, strength and About choices are written straight to members. Compare and
// strength are also stored in `shared` when their control changes.
PanelActions MainApp::draw_panel(bool running) {
    PanelActions actions;
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->WorkPos);
    ImGui::SetNextWindowSize(viewport->WorkSize);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::Begin("##panel", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBringToFrontOnFocus);
    // Begin has already read both style values, so they can go at once and do not affect popups
    // opened further down.
    ImGui::PopStyleVar(2);

    // Name and subtitle.
    gap(10);
    centred_text("Hushwave", STRONG_TEXT, fonts.title);
    centred_text("Real-time microphone noise reducer", WEAK_TEXT);
    gap(16);

    // Start/Stop.
    {
        const char* caption = running ? "\u25A0  Stop" : "\u25B6  Start";
        const ImVec4 fill = running ? STOP_RED : START_GREEN;
        ImGui::PushFont(fonts.button);
        const ImVec2 text = ImGui::CalcTextSize(caption);
        const ImVec2 padding = ImGui::GetStyle().FramePadding;
        // The button is at least 210 by 58 and grows when the caption in the button font needs
        // more.
        const ImVec2 size(std::max(210.0f, text.x + 2 * padding.x), std::max(58.0f, text.y + 2 * padding.y));
        centre_next(size.x);
        ImGui::PushStyleColor(ImGuiCol_Button, fill);
        ImGui::PushStyleColor(ImGuiCol_ButtonHovered, shade(fill, 1.12f));
        ImGui::PushStyleColor(ImGuiCol_ButtonActive, shade(fill, 0.88f));
        ImGui::PushStyleColor(ImGuiCol_Text, STRONG_TEXT);
        if (ImGui::Button(caption, size)) (running ? actions.stop : actions.start) = true;
        ImGui::PopStyleColor(4);
        ImGui::PopFont();
    }
    gap(8);

    // Status indicator; after the pipeline stopped itself it names the device that went away.
    if (!running && device_loss == DeviceLoss::output)
        centred_text("\u25CB Output lost", LOST_RED);
    else if (!running && device_loss == DeviceLoss::input)
        centred_text("\u25CB Microphone lost", LOST_RED);
    else if (!running && device_loss == DeviceLoss::both)
        centred_text("\u25CB Audio devices lost", LOST_RED);
    else if (!running)
        centred_text("\u25CB Off", WEAK_TEXT);
    else if (compare_on)
        centred_text("\u25CF Bypassed \u2014 raw mic", BYPASS_AMBER);
    else
        centred_text("\u25CF Denoising", DENOISE_GREEN);

    gap(16);
    ImGui::Separator();
    gap(12);

    // The device grid: labels in the first column, pickers in the second.
    {
        ImGui::PushID("devices");
        const float column = std::max(ImGui::CalcTextSize("Microphone").x, ImGui::CalcTextSize("Output").x) + 10.0f;
        // Only the vertical spacing changes, to set the two grid rows apart. It is popped before
        // the second picker, so the space below the grid is the normal one.
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 12.0f));
        ImGui::AlignTextToFramePadding();
        ImGui::TextUnformatted("Microphone");
        // SameLine counts its offset from the window's left edge, hence the added window padding.
        ImGui::SameLine(ImGui::GetStyle().WindowPadding.x + column);
        device_picker("##in", devices.inputs, selected_input);
        ImGui::AlignTextToFramePadding();
        ImGui::TextUnformatted("Output");
        ImGui::SameLine(ImGui::GetStyle().WindowPadding.x + column);
        ImGui::PopStyleVar();
        device_picker("##out", devices.outputs, selected_output);
        ImGui::PopID();
    }
    gap(6);

    // Refresh and the tip.
    if (ImGui::Button("\u27F3 Refresh")) actions.refresh = true;
    ImGui::SameLine();
    ImGui::PushFont(fonts.small);
    ImGui::AlignTextToFramePadding();
    ImGui::PopFont();
    small_weak_text(fonts.small, "Tip: pick \u201CCABLE Input\u201D to feed meetings");
    gap(12);

    // Engine choice.
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted("Engine");
    ImGui::SameLine();
    for (const EngineInfo& engine : engines()) {
        ImGui::SameLine();
        if (ImGui::RadioButton(engine.panel_label, selected_engine == engine.kind))
            selected_engine = engine.kind;
    }
    // Looked up after the radio buttons, so a click changes the note in the same frame. The note
    // must not be null, as its first character is read; an empty one draws nothing.
    if (const char* note = engine_info(selected_engine).panel_note; *note != '\0') small_weak_text(fonts.small, note);

    gap(14);
    ImGui::Separator();
    gap(12);

    // Compare.
    if (ImGui::Checkbox("Compare \u2014 bypass the filter (hear raw mic)", &compare_on))
        shared->bypass.store(compare_on, std::memory_order_relaxed);
    gap(8);

    // Strength.
    {
        ImGui::AlignTextToFramePadding();
        ImGui::TextUnformatted("Strength");
        ImGui::SameLine();
        char percent[16];
        std::snprintf(percent, sizeof percent, "%.0f%%", static_cast<double>(strength * 100.0f));
        // Room is reserved for the widest value, so the slider keeps its width while the digits
        // change.
        const float label_width = ImGui::CalcTextSize("100%").x;
        ImGui::SetNextItemWidth(std::max(80.0f, ImGui::GetContentRegionAvail().x - label_width -
                                                    ImGui::GetStyle().ItemSpacing.x));
        // The empty format hides the slider's own number, as the percentage stands beside it. A
        // value typed with Ctrl+click can leave the slider's range, so the shared copy is clamped.
        if (ImGui::SliderFloat("##strength", &strength, 0.0f, 1.0f, "", ImGuiSliderFlags_NoRoundToFormat))
            shared->strength.store(std::clamp(strength, 0.0f, 1.0f), std::memory_order_relaxed);
        ImGui::SameLine();
        ImGui::TextUnformatted(percent);
    }
    gap(18);

    // Meters, from one read of each level.
    const float input_level = shared->input_level.load(std::memory_order_relaxed);
    // Relaxed loads are enough because each level is shown on its own; the two may come from
    // slightly different moments.
    const float output_level = shared->output_level.load(std::memory_order_relaxed);
    level_meter(fonts.small, "Input level", input_level);
    gap(6);
    level_meter(fonts.small, "Output level (what the meeting hears)", output_level);

    gap(14);
    ImGui::Separator();
    gap(4);

    // Status line and footer.
    small_weak_text(fonts.small, status.c_str(), true);
    {
        // AlignTextToFramePadding sizes the line by the current font, so the small font is pushed
        // just for it; the hint then shares a baseline with the About button.
        ImGui::PushFont(fonts.small);
        ImGui::AlignTextToFramePadding();
        ImGui::PopFont();
        small_weak_text(fonts.small, "Ctrl+Alt+Q toggles bypass  \u00B7  X hides to tray");
        const float about_width = ImGui::CalcTextSize("About").x + 2 * ImGui::GetStyle().FramePadding.x;
        // Places the button against the right edge of the content; in a very narrow window the
        // maximum keeps it from starting left of the content.
        ImGui::SameLine(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - about_width));
        if (ImGui::Button("About")) show_about = true;
    }

    ImGui::End();
    return actions;
}

}  // namespace hushwave
