/*
 * Checks the helpers behind the device choice at start-up and the texts shown when a device cannot
 * be opened. The selection tests build a DeviceList by hand and compare the returned indices, so
 * no audio server is needed. The cable test pins down the name match that lets a virtual cable win
 * over the default output.
 */
#include "audio/devices.h"

#include <gtest/gtest.h>

#include "audio/errors.h"

namespace hushwave::audio {
namespace {

// Positions in the arguments become the indices that the cases expect. The flag in the nested
// value is true for inputs and false for outputs.
DeviceList make_list(std::vector<std::string> inputs, std::vector<std::string> outputs) {
    DeviceList list;
    for (auto& n : inputs) list.inputs.push_back({n, {n, true}});
    for (auto& n : outputs) list.outputs.push_back({n, {n, false}});
    return list;
}

}  // namespace

TEST(InitialSelection, PrefersACableOutputThenTheDefaults) {
    struct Case {
        const char* name;
        DeviceList list;
        std::optional<std::string> default_input, default_output;
        DeviceSelection expected;
        // Whether the default-output callback must run; a cable match has to settle the choice
        // without it.
        bool asks_default_output;
    };
    const Case cases[] = {
        {"cable wins over the default", make_list({"Mic"}, {"Speakers", "CABLE Input"}), "Mic", "Speakers", {0, 1}, false},
        {"first cable in list order, any case", make_list({}, {"Speakers", "my Cable 2", "CABLE Input"}), std::nullopt,
         "Speakers", {0, 1}, false},
        {"no cable: the default output", make_list({"A", "B"}, {"Speakers", "Headset"}), "B", "Headset", {1, 1}, true},
        {"no cable, no default output", make_list({}, {"Speakers", "Headset"}), std::nullopt, std::nullopt, {0, 0}, true},
        {"default input named twice: the first", make_list({"X", "Mic", "Mic"}, {"Out"}), "Mic", std::nullopt, {1, 0}, true},
        {"default matches nothing", make_list({"X"}, {"Out"}), "Gone", "Gone too", {0, 0}, true},
        {"empty lists", make_list({}, {}), "Mic", "Speakers", {0, 0}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool asked = false;
        // The default input is passed as a value but the default output as a callback, so the test
        // can record whether it was asked for.
        const DeviceSelection got = initial_selection(c.list, c.default_input, [&] {
            asked = true;
            return c.default_output;
        });
        EXPECT_EQ(got.input, c.expected.input);
        EXPECT_EQ(got.output, c.expected.output);
        EXPECT_EQ(asked, c.asks_default_output);
    }
}

TEST(InitialSelection, CableMatchLowerCasesTheWholeName) {
    struct Case {
        const char* name;
        bool cable;
    };
    // Only letter case is forgiven: an accented letter or a space inside the word breaks the
    // match, while other text around it does not matter.
    for (const Case c : {Case{"CABLE Input (VB-Audio Virtual Cable)", true}, Case{"cAbLe", true},
                         Case{"Câble virtuel", false}, Case{"\xEF\xBC\xA3\xEF\xBC\xA1\xEF\xBC\xA2\xEF\xBC\xAC\xEF\xBC\xA5", false},
                         Case{"CAB LE", false}, Case{"Kabel", false}, Case{"Ünïcödé CABLE ✓", true}, Case{"", false}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(name_mentions_cable(c.name), c.cable);
    }
}

TEST(AudioErrors, OpenFailuresMapOntoTheUserTexts) {
    struct Case {
        const char* library_text;
        std::string expected;
    };
    // The last case matches no known failure, so the library's own text is kept behind a general
    // prefix.
    const Case cases[] = {
        {"No such device.", std::string(DEVICE_NOT_AVAILABLE)},
        {"Requested PulseAudio sink/source missing?", std::string(DEVICE_NOT_AVAILABLE)},
        {"Unsupported number of audio channels.", std::string(STREAM_CONFIG_NOT_SUPPORTED)},
        {"pulseaudio: Unsupported audio format", std::string(STREAM_CONFIG_NOT_SUPPORTED)},
        {"Parameter 'spec' is invalid", std::string(INVALID_ARGUMENT)},
        {"Could not connect PulseAudio stream", "A backend-specific error has occurred: Could not connect PulseAudio stream"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.library_text);
        EXPECT_EQ(describe_open_error(c.library_text), c.expected);
    }
}

}  // namespace hushwave::audio
