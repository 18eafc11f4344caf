// Which device a loss names, from what the audio library and the sound system report.
#include <gtest/gtest.h>

#include "main_app.h"

namespace hushwave {

TEST(DeviceLoss, NamesTheStreamsTheAudioLibraryReportedAndAsksTheServerWhenBothWere) {
    const audio::SoundSystemView mic_listed{"1", {"CABLE Input"}, {"Mic"}};   // the output went
    const audio::SoundSystemView cable_listed{"1", {"Cable"}, {}};             // the microphone went
    const audio::SoundSystemView both_listed{"1", {"Cable"}, {"Mic"}};         // neither went
    struct Case {
        const char* name;
        bool input_lost, output_lost;
        std::optional<audio::SoundSystemView> server;
        DeviceLoss loss;
    };
    const Case cases[] = {
        {"nothing reported", false, false, std::nullopt, DeviceLoss::none},
        // One stream reported: that one, whatever any list says (a list that has not caught up
        // made a lost output read "Audio devices lost").
        {"output only", false, true, both_listed, DeviceLoss::output},
        {"output only, no server", false, true, std::nullopt, DeviceLoss::output},
        {"microphone only", true, false, std::nullopt, DeviceLoss::input},
        // Both reported: the server tells which of the two devices is gone.
        {"both, the server lost the output", true, true, mic_listed, DeviceLoss::output},
        {"both, the server lost the microphone", true, true, cable_listed, DeviceLoss::input},
        {"both, the server lists both", true, true, both_listed, DeviceLoss::both},
        {"both, no server", true, true, std::nullopt, DeviceLoss::both},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(classify_loss(c.input_lost, c.output_lost, "Mic", "Cable", c.server), c.loss);
    }
}

}  // namespace hushwave
