// The control panel and the About window, built in a headless ImGui context and read back from
// the texts each frame draws.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "app_icon.h"
#include "app_info.h"
#include "headless_gui.h"
#include "panel.h"

namespace hushwave {
namespace {

using test::HeadlessGui;
using test::parts_with_devices;

// Each text occurs in `log`, after the one before it.
void expect_in_order(const std::string& log, const std::vector<std::string>& texts) {
    // The search position moves past each match, so a text listed twice needs two occurrences and
    // overlapping matches do not count. An empty list passes.
    std::size_t at = 0;
    for (const std::string& t : texts) {
        const std::size_t found = log.find(t, at);
        // A fatal assertion ends this helper only: the calling test goes on to its next line with
        // the failure recorded.
        ASSERT_NE(found, std::string::npos) << "missing or out of order: \"" << t << "\" in\n" << log;
        at = found + t.size();
    }
}

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST(Panel, DrawsEveryElementTopToBottom) {
    HeadlessGui gui;
    MainApp app(parts_with_devices({"Built-in Microphone", "Headset"}, {"Speakers", "CABLE Input"}, gui.fonts));
    // The index counts from zero, so 1 is the second output, and "{ CABLE Input }" in the list
    // below proves that the picker follows it.
    app.selected_output = 1;
    // 20 * log10(0.5) is about -6.02 dB, which the meter shows as " -6 dB": whole decibels, with a
    // leading space that keeps the number three characters wide.
    app.shared->output_level.store(0.5f);
    const std::string log = gui.update(app);
    expect_in_order(log, {"Hushwave", "Real-time microphone noise reducer", "\u25B6  Start", "\u25CB Off",
                          "Microphone", "{ Built-in Microphone }", "Output", "{ CABLE Input }", "\u27F3 Refresh",
                          "Tip: pick \u201CCABLE Input\u201D to feed meetings", "Engine", "RNNoise \u00B7 fast",
                          "DeepFilterNet \u00B7 best", "Compare \u2014 bypass the filter (hear raw mic)", "Strength",
                          "100%", "Input level", "-60 dB", "Output level (what the meeting hears)", " -6 dB",
                          READY, "Ctrl+Alt+Q toggles bypass  \u00B7  X hides to tray", "About"});
    // The note of the DeepFilterNet engine and the About window must be absent in this state. The
    // second search uses the longer title because "About" alone also stands on the panel.
    EXPECT_EQ(log.find("Highest quality"), std::string::npos);
    EXPECT_EQ(log.find("About Hushwave"), std::string::npos);
}

TEST(Panel, FitsTheSmallestWindowWithEveryElementShown) {
    HeadlessGui gui(ImVec2(400, 560));
    MainAppParts parts = parts_with_devices({"Mic"}, {"Out"}, gui.fonts);
    parts.hotkey_active = true;  // the longer status text, which wraps at this width
    MainApp app(std::move(parts));
    // This engine adds its note to the panel, so the height is measured with that extra text as
    // well as the wrapped status.
    app.selected_engine = EngineKind::DeepFilterNet;
    gui.update(app);
    // ImGui works out a window's content size from what the previous frame laid out, so the size
    // read below is only meaningful after a second frame.
    gui.update(app);
    const ImGuiWindow* panel = ImGui::FindWindowByName("##panel");
    ASSERT_NE(panel, nullptr);
    // The content size leaves out the padding, so the top and bottom padding are added before
    // comparing with the 560 pixel window height.
    EXPECT_LE(panel->ContentSize.y + 2 * ImGui::GetStyle().WindowPadding.y, 560.0f);
}

// The running flag is handed straight to draw_panel, so the faces of a running program are checked
// without audio devices or a started pipeline. Compare only changes the indicator while running:
// the second row has it on and still expects "Off".
TEST(Panel, FacesFollowRunningCompareAndEngine) {
    struct Case {
        bool running, compare;
        EngineKind engine;
        const char* button;
        const char* indicator;
        bool dfn_note;
    };
    for (const Case& c : {
             Case{false, false, EngineKind::RNNoise, "\u25B6  Start", "\u25CB Off", false},
             Case{false, true, EngineKind::RNNoise, "\u25B6  Start", "\u25CB Off", false},
             Case{true, false, EngineKind::RNNoise, "\u25A0  Stop", "\u25CF Denoising", false},
             Case{true, true, EngineKind::DeepFilterNet, "\u25A0  Stop", "\u25CF Bypassed \u2014 raw mic", true},
             Case{false, false, EngineKind::DeepFilterNet, "\u25B6  Start", "\u25CB Off", true},
         }) {
        SCOPED_TRACE(std::string(c.button) + " / " + c.indicator);
        HeadlessGui gui;
        MainApp app(parts_with_devices({"Mic"}, {"Out"}, gui.fonts));
        app.compare_on = c.compare;
        app.selected_engine = c.engine;
        const std::string log = gui.frame([&] { app.draw_panel(c.running); });
        expect_in_order(log, {c.button, c.indicator, "DeepFilterNet \u00B7 best"});
        // Both sides are booleans, so this fails when the note is missing for DeepFilterNet and
        // equally when it shows up for RNNoise.
        EXPECT_EQ(log.find("Highest quality \u2022 adds ~40 ms delay") != std::string::npos, c.dfn_note);
    }
}

// The conversion is 20 * log10(level), held between -60 and 0 dB. A level of 0.1 gives -20; 1e-9
// would give -180 and stops at -60; 4.0 would give about +12 and stops at 0. Zero, negative and
// NaN levels have no usable logarithm and must land on -60 too, so the meter always has a finite
// number to draw.
TEST(Panel, LevelsBecomeDecibelsAndMeterTexts) {
    struct Case {
        float level;
        float db;
        const char* text;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const Case& c : {Case{0.0f, -60.0f, "-60 dB"}, Case{-0.5f, -60.0f, "-60 dB"}, Case{nan, -60.0f, "-60 dB"},
                          Case{1e-9f, -60.0f, "-60 dB"}, Case{0.1f, -20.0f, "-20 dB"}, Case{0.5f, -6.0206f, " -6 dB"},
                          Case{1.0f, 0.0f, "  0 dB"}, Case{4.0f, 0.0f, "  0 dB"}, Case{0.00794f, -42.0f, "-42 dB"}}) {
        SCOPED_TRACE(c.level);
        const float db = level_to_db(c.level);
        EXPECT_NEAR(db, c.db, 0.01f);
        char text[32];
        // The meter text is built in the caller's buffer size and rounded to whole decibels:
        // -6.0206 becomes " -6 dB" and 0 becomes "  0 dB", both as wide as "-60 dB".
        EXPECT_STREQ(format_meter(db, text, sizeof text), c.text);
    }
}

// The limit is 40 characters, counted as characters and not bytes. A name of exactly 40 stays
// whole, even when it takes 80 bytes; one of 41 keeps its first 39 and gets an ellipsis, which
// makes 40 again. Cutting by bytes would shorten the accented name too early and could split a
// character.
TEST(Panel, ClosedPickerShowsAShortenedName) {
    const std::string forty = repeat("a", 40);
    const std::string wide_forty = repeat("\u00E9", 40);  // 40 characters, 80 bytes
    struct Case {
        std::optional<std::string> name;
        std::string shown;
    };
    for (const Case& c : {Case{std::nullopt, "\u2014"}, Case{"CABLE Input", "CABLE Input"}, Case{forty, forty},
                          Case{forty + "b", repeat("a", 39) + "\u2026"}, Case{wide_forty, wide_forty},
                          Case{wide_forty + "x", repeat("\u00E9", 39) + "\u2026"}}) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(shorten_device_name(c.name), c.shown);
        HeadlessGui gui;
        MainApp app(parts_with_devices({"Mic"}, {}, gui.fonts));
        // The case without a name leaves the output list empty, so the panel itself must come up
        // with the dash. Otherwise the device becomes the only entry, at index 0.
        if (c.name) app.devices.outputs.push_back({*c.name, {*c.name, false}});
        const std::string log = gui.frame([&] { app.draw_panel(false); });
        // "Output" comes first in the list so that the match is found in the output picker and not
        // in the microphone's picker above it.
        expect_in_order(log, {"Output", "{ " + c.shown + " }"});
    }
}

TEST(Panel, PickerBeyondTheListShowsADash) {
    HeadlessGui gui;
    MainApp app(parts_with_devices({"Mic"}, {"Speakers"}, gui.fonts));
    // Index 3 lies outside a list of one device. The panel must show the dash instead of reading
    // past the end, while the input picker keeps showing its own device.
    app.selected_output = 3;
    expect_in_order(gui.frame([&] { app.draw_panel(false); }), {"{ Mic }", "{ \u2014 }"});
}

// A start needs one device of each direction. With either list empty it must stop early: the
// status explains why, the pipeline stays idle, and no running input is remembered, so the next
// frame still offers Start.
TEST(Panel, StartWithAnEmptyListReportsNoDevices) {
    struct Case {
        std::vector<std::string> inputs, outputs;
    };
    for (const Case& c : {Case{{}, {}}, Case{{"Mic"}, {}}, Case{{}, {"Out"}}}) {
        // The trace number packs both list sizes: 10 means one input and no output, 1 means no
        // input and one output, 0 means both are empty.
        SCOPED_TRACE(c.inputs.size() * 10 + c.outputs.size());
        HeadlessGui gui;
        MainApp app(parts_with_devices(c.inputs, c.outputs, gui.fonts));
        app.start();
        EXPECT_EQ(app.status, "No audio devices found.");
        EXPECT_FALSE(app.pipeline.is_running());
        EXPECT_EQ(app.running_input, NO_INDEX);
        expect_in_order(gui.update(app), {"\u25B6  Start", "No audio devices found."});
    }
}

TEST(Panel, StartingStatusNamesTheHotKeyOnlyWhenRegistered) {
    HeadlessGui gui;
    for (bool active : {true, false}) {
        MainAppParts parts = parts_with_devices({"Mic"}, {"Out"}, gui.fonts);
        parts.hotkey_active = active;
        MainApp app(std::move(parts));
        EXPECT_EQ(app.status, active ? READY_WITH_HINT : READY);
        // This ties the two texts together: the longer one is the plain status with the hint
        // appended, so a search for the plain one matches either.
        EXPECT_EQ(std::string(READY_WITH_HINT), std::string(READY) + "   (Ctrl+Alt+Q toggles bypass)");
    }
}

// The shared bypass flag is the source and compare_on its copy, refreshed by update. That is how a
// change made outside the panel, such as by the hot-key handler, reaches the Compare box.
TEST(MainAppUpdate, MirrorsBypassAndSchedulesTheIdleRepaint) {
    HeadlessGui gui;
    MainApp app(parts_with_devices({"Mic"}, {"Out"}, gui.fonts));
    app.shared->bypass.store(true);
    Frame frame(false);
    const std::string log = gui.update(app, false, &frame);
    EXPECT_TRUE(app.compare_on);
    EXPECT_NE(log.find("\u25CB Off"), std::string::npos) << "Compare while stopped leaves the indicator off";
    // While nothing runs, the frame asks to be drawn again after 200 ms, so outside changes to the
    // shared state show up without any user input.
    EXPECT_EQ(frame.repaint_after(), std::chrono::milliseconds(200));
    // Clearing the flag checks the other direction: the copy must follow it back to false and not
    // stay set.
    app.shared->bypass.store(false);
    gui.update(app);
    EXPECT_FALSE(app.compare_on);
}

// Only a press with the registered id, 7 here, flips the flag. The steps share one handler and one
// flag, so their order matters: press sets it, release keeps it, a press of id 8 keeps it, the
// second press of 7 clears it, and the last release leaves it clear. Acting on releases too would
// undo each press as soon as the key came up.
TEST(HotKey, PressesOfItsOwnRegistrationFlipTheBypass) {
    auto shared = std::make_shared<audio::SharedControls>();
    const auto handler = make_hotkey_handler(shared, RepaintHandle(), 7);
    struct Step {
        platform::HotKeyEvent event;
        bool bypass_after;
    };
    for (const Step& s : {Step{{7, true}, true}, Step{{7, false}, true}, Step{{8, true}, true},
                          Step{{7, true}, false}, Step{{7, false}, false}}) {
        SCOPED_TRACE(testing::Message() << "id " << s.event.id << (s.event.pressed ? " pressed" : " released"));
        handler(s.event);
        EXPECT_EQ(shared->bypass.load(), s.bypass_after);
    }
}

// Hiding to the tray needs the close request to be cancelled. Here the request must come out of
// update uncancelled, so that the program can end.
TEST(MainAppUpdate, CloseGoesThroughWithoutTrayOrWindow) {
    HeadlessGui gui;
    MainApp app(parts_with_devices({"Mic"}, {"Out"}, gui.fonts));
    Frame frame(true);
    gui.update(app, true, &frame);
    EXPECT_FALSE(frame.close_cancelled());
}

TEST(About, ShowsItsTextsInOrderAndClosesWithItsButton) {
    HeadlessGui gui;
    MainApp app(parts_with_devices({"Mic"}, {"Out"}, gui.fonts));
    app.show_about = true;
    gui.update(app);  // a new auto-sized window is measured unseen first
    // Drawing the About window alone keeps the panel's texts out of the log; the panel shows the
    // same tagline, which could otherwise satisfy the order check.
    const std::string log = gui.frame([&] { app.draw_about(app.show_about); });
    // The holders' names are left out of this list, which only fixes the text around them. The
    // patterns further down check the two engine lines in full.
    expect_in_order(log, {"Hushwave 1.0.0", "Real-time microphone noise reducer",
                          "Audio is processed entirely on your device. Nothing is sent over the network.",
                          "Noise-reduction engines:", "   \u2022 RNNoise \u2014 ", " / ", " (BSD-3)",
                          "   \u2022 DeepFilterNet \u2014 ", " (MIT / Apache-2.0)", "GUI: Dear ImGui \u00B7 Audio: ",
                          " \u00B7 Inference: ", ".  See THIRD-PARTY-LICENSES.txt for full attributions.",
                          "\u00A9 "});

    // The two credit lines keep their shape (an organisation " / " a person, or a handle, then the
    // licence) and credit this project, whose own implementation and training the engines are.
    struct Credit { const char* line; const char* pattern; };
    for (const Credit& c : {Credit{"   \u2022 RNNoise \u2014 ", "   \u2022 RNNoise \u2014 ([^/]+) / ([^/]+) \\(BSD-3\\)"},
                            Credit{"   \u2022 DeepFilterNet \u2014 ",
                                   "   \u2022 DeepFilterNet \u2014 (\\S+) \\(MIT / Apache-2\\.0\\)"}}) {
        SCOPED_TRACE(c.line);
        const std::size_t start = log.find(c.line);
        ASSERT_NE(start, std::string::npos);
        // When no line break follows, find returns npos, and npos minus the start is still at
        // least the remaining length, so substr simply takes the rest of the log.
        const std::string line = log.substr(start, log.find('\n', start) - start);
        std::smatch names;
        // The pattern must match the whole line, so extra text before or after the licence fails.
        // In the first pattern neither group may contain a slash, which leaves exactly one
        // separator; the second allows a single word without spaces.
        ASSERT_TRUE(std::regex_match(line, names, std::regex(c.pattern))) << line;
        std::string holder = names[1].str();
        // The cast to unsigned char is needed because tolower is undefined for negative values,
        // which the bytes of a non-ASCII name can be where char is signed.
        for (char& ch : holder) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_NE(holder.find("hushwave"), std::string::npos) << line;
    }

    ImGuiWindow* about = ImGui::FindWindowByName(ABOUT_TITLE);
    ASSERT_NE(about, nullptr);
    EXPECT_TRUE(about->Flags & ImGuiWindowFlags_NoCollapse);
    EXPECT_TRUE(about->Flags & ImGuiWindowFlags_NoResize);
    EXPECT_TRUE(about->Flags & ImGuiWindowFlags_NoMove);

    // Press and release the title bar's close button: the next frame no longer shows the window.
    const ImVec2 close(about->Pos.x + about->Size.x - ImGui::GetStyle().FramePadding.x - about->TitleBarHeight() * 0.5f,
                       about->Pos.y + about->TitleBarHeight() * 0.5f);
    ImGuiIO& io = ImGui::GetIO();
    // Moving, pressing and releasing each get a frame of their own, because ImGui recognises a
    // click from the change between frames, and the close button acts on the release while the
    // mouse is still over it.
    io.MousePos = close;
    gui.update(app);
    io.MouseDown[0] = true;
    gui.update(app);
    io.MouseDown[0] = false;
    gui.update(app);
    EXPECT_FALSE(app.show_about);
    // The frame that handles the click has already begun drawing the window, so one more frame is
    // needed before it counts as gone.
    gui.update(app);
    // ImGui keeps its record of a window after the last time it was drawn, so the lookup still
    // finds it; the Active flag tells whether this frame drew it.
    EXPECT_FALSE(ImGui::FindWindowByName(ABOUT_TITLE)->Active);
}

// The window's centre is its position plus half its size, compared with half the display: 230 by
// 320 for the 460 by 640 one. One pixel of tolerance leaves room for rounding to whole pixels. The
// narrow 400 pixel display also checks that the window does not grow wider than the main one.
TEST(About, StaysCentredInTheMainWindow) {
    for (ImVec2 display : {ImVec2(460, 640), ImVec2(400, 560), ImVec2(900, 700)}) {
        SCOPED_TRACE(display.x);
        HeadlessGui gui(display);
        MainApp app(parts_with_devices({"Mic"}, {"Out"}, gui.fonts));
        app.show_about = true;
        for (int i = 0; i < 3; ++i) gui.update(app);  // auto-fit settles over the first frames
        ImGuiWindow* about = ImGui::FindWindowByName(ABOUT_TITLE);
        ASSERT_NE(about, nullptr);
        EXPECT_NEAR(about->Pos.x + about->Size.x / 2, display.x / 2, 1.0f);
        EXPECT_NEAR(about->Pos.y + about->Size.y / 2, display.y / 2, 1.0f);
        EXPECT_LE(about->Size.x, display.x);
    }
}

// The embedded icon: 256x256 RGBA, transparent outside the rounded corners, an opaque gradient
// from blue (top left) to violet (bottom right), white where the microphone is.
TEST(Icon, IsARoundedGradientSquareWithAWhiteMicrophone) {
    const auto icon = app_icon_rgba();
    ASSERT_EQ(icon.size(), 262144u);
    // Pixels lie row by row from the top, four bytes each: (3, 3) starts at byte (3 * 256 + 3) * 4
    // = 3084. The pointer leads to red, green, blue and alpha in that order.
    auto pixel = [&](int x, int y) { return &icon[(static_cast<std::size_t>(y) * 256 + x) * 4]; };
    // The point (3, 3) lies a little inside the square and is still transparent, so the corner is
    // really cut and not just missing one pixel.
    for (auto [x, y] : {std::pair{0, 0}, {255, 0}, {0, 255}, {255, 255}, {3, 3}}) EXPECT_EQ(pixel(x, y)[3], 0);
    // The first two points are near the middle of the top and left edges, as close to the border
    // as the corner point above, yet opaque: only the corners are cut away.
    for (auto [x, y] : {std::pair{128, 2}, {2, 128}, {30, 30}, {225, 225}}) EXPECT_EQ(pixel(x, y)[3], 255);
    const std::uint8_t* top_left = pixel(30, 30);
    const std::uint8_t* bottom_right = pixel(225, 225);
    EXPECT_GT(top_left[2], top_left[0] + 100);                       // blue
    EXPECT_GT(bottom_right[0], top_left[0] + 50);                    // more red: violet
    EXPECT_GT(bottom_right[2], 200);
    const std::uint8_t* mic = pixel(96, 108);                         // the capsule's middle
    EXPECT_TRUE(mic[0] == 255 && mic[1] == 255 && mic[2] == 255 && mic[3] == 255);
    int partial = 0;                                                  // anti-aliased edges
    // The scan steps one pixel at a time and counts opaque ones whose red and green both lie
    // strictly between 120 and 240, which leaves out pure white at 255.
    for (std::size_t i = 0; i < icon.size(); i += 4)
        if (icon[i + 3] == 255 && icon[i] > 120 && icon[i] < 240 && icon[i + 1] > 120 && icon[i + 1] < 240) ++partial;
    EXPECT_GT(partial, 200);
}

// Every character the program draws, in every state, has a glyph in the face it is drawn with.
TEST(Fonts, CoverEveryTextTheProgramShows) {
    HeadlessGui gui;
    MainApp app(parts_with_devices({"Mic"}, {"Out"}, gui.fonts));
    app.selected_engine = EngineKind::DeepFilterNet;
    app.show_about = true;
    // The status line is one string, so joining the possible messages puts all of their characters
    // through a single frame.
    app.status = std::string(READY_WITH_HINT) + "Couldn't start: No audio devices found. Running. Stopped.";
    gui.update(app);
    // The earlier update lets the auto-sized About window be measured, so its texts are drawn from
    // here on. Its title is added by hand to be sure its characters are in the checked text.
    std::string all = gui.update(app) + ABOUT_TITLE + gui.frame([&] { app.draw_about(app.show_about); });
    // The next three draws add the state-dependent texts: the bypassed indicator, the denoising
    // indicator, and the dash of a picker whose index is beyond its list.
    app.compare_on = true;
    all += gui.frame([&] { app.draw_panel(true); });
    app.compare_on = false;
    all += gui.frame([&] { app.draw_panel(true); });
    app.selected_output = 5;
    all += gui.frame([&] { app.draw_panel(false); });

    auto expect_covered = [](ImFont* font, const std::string& text) {
        for (const char* p = text.c_str(); *p;) {
            unsigned int c = 0;
            // The decoder returns how many bytes the character took, so the pointer moves by whole
            // characters. The null end means the text runs to its terminating zero.
            p += ImTextCharFromUtf8(&c, p, nullptr);
            if (c == '\n') continue;
            // The lookup without fallback returns null for a missing glyph. The ordinary lookup
            // would hand back the substitute glyph and hide the gap.
            EXPECT_NE(font->FindGlyphNoFallback(static_cast<ImWchar>(c)), nullptr)
                << "U+" << std::hex << c << " in " << font->FontSize << " px";
        }
    };
    // These three faces are checked against the whole text, whichever of them draws a given part.
    // The title and button faces below only need the program name and the two button labels.
    for (ImFont* f : {gui.fonts.body, gui.fonts.small, gui.fonts.heading}) expect_covered(f, all);
    for (ImFont* f : {gui.fonts.title, gui.fonts.button}) expect_covered(f, "Hushwave\u25B6  Start\u25A0  Stop");
    EXPECT_FLOAT_EQ(gui.fonts.title->FontSize, 30.0f);
    EXPECT_FLOAT_EQ(gui.fonts.button->FontSize, 22.0f);
}

}  // namespace
}  // namespace hushwave
