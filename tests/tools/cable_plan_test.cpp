// The cable's permanent configuration: how the user's default.pa is edited and given back, and
// what the drop-in files say. The servers reading them are tested in cable_server_test.cpp.
#include "cable/cable_plan.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace hushwave::cable {
namespace {

namespace fs = std::filesystem;

TEST(CablePlan, IncludeIsAddedOnceAndRemovedWithoutTouchingTheUsersLines) {
    const fs::path drop_in = "/home/u/.config/pulse/hushwave-cable.pa";
    struct Case {
        const char* name;
        std::string before;
    };
    // An empty text stands for a missing default.pa. The third text stops in the middle of a line,
    // where an added line needs a newline before it or it would run on from `set-default-sink a`.
    for (const Case& c : {Case{"no file", ""}, Case{"user's own file", "load-module module-x\n"},
                          Case{"user's file without final newline", ".include /etc/pulse/default.pa\nset-default-sink a"}}) {
        SCOPED_TRACE(c.name);
        const std::string added = add_include(c.before, drop_in);
        EXPECT_NE(added.find(".include " + drop_in.string() + "\n"), std::string::npos);
        // rfind from position 0 can match only at index 0, so this asks whether the result starts
        // with the old text.
        EXPECT_EQ(added.rfind(c.before, 0), 0u) << "the user's lines come first, unchanged";
        if (c.before.empty()) {
            // PulseAudio reads the user's default.pa instead of the system's, so a newly made one
            // has to include the system's file or the usual modules would not load.
            EXPECT_EQ(added.rfind("### hushwave-cable created this file\n.include /etc/pulse/default.pa\n", 0), 0u);
        }
        EXPECT_EQ(add_include(added, drop_in), added);  // a second create adds nothing
        const std::string removed = remove_include(added, drop_in);
        if (c.before.empty()) {
            EXPECT_EQ(removed, "");  // the file was ours alone: delete it
        } else {
            // Just the old text's length is compared: a final newline that adding the include put
            // in may stay.
            EXPECT_EQ(removed.substr(0, c.before.size()), c.before);
        }
        EXPECT_EQ(removed.find("hushwave"), std::string::npos);
    }
}

// PipeWire's pulse server also calls itself PulseAudio, so the word PipeWire further on has to
// decide.
TEST(CablePlan, ServerKindFollowsTheServersOwnName) {
    EXPECT_EQ(server_kind("pulseaudio"), Server::PulseAudio);
    EXPECT_EQ(server_kind("PulseAudio (on PipeWire 0.3.65)"), Server::PipeWire);
}

TEST(CablePlan, DropInsLoadBothModulesAndPipeWiresEscapesTheQuotes) {
    const std::string pa = drop_in_text(Server::PulseAudio);
    EXPECT_NE(pa.find("load-module module-null-sink sink_name=hushwave_cable "), std::string::npos);
    EXPECT_NE(pa.find("load-module module-remap-source source_name=hushwave_mic master=hushwave_cable.monitor "),
              std::string::npos);
    const std::string pw = drop_in_text(Server::PipeWire);
    EXPECT_NE(pw.find("pulse.cmd = ["), std::string::npos);
    // The file itself holds a backslash before each quote, since the module's arguments sit inside
    // a quoted string there.
    EXPECT_NE(pw.find("device.description=\\\"CABLE Input\\\""), std::string::npos);
    EXPECT_NE(pw.find("device.description=\\\"Hushwave Microphone\\\""), std::string::npos);
}

TEST(CablePlan, PersistWritesAndUnpersistRemovesExactlyItsFiles) {
    const fs::path root = fs::temp_directory_path() / ("cable-plan-" + std::to_string(::getpid()));
    fs::remove_all(root);
    const ConfigDirs dirs{root / "pulse", root / "pipewire"};
    // Only the pulse directory exists beforehand; persist has to make the pipewire one and its
    // pipewire-pulse.conf.d.
    fs::create_directories(dirs.pulse);
    std::ofstream(dirs.pulse / "client.conf") << "autospawn = no\n";  // a file of the user's

    // unpersist is not told a server, so both configurations are written first and the one call
    // has to take back both.
    ASSERT_TRUE(persist(Server::PulseAudio, dirs).has_value());
    ASSERT_TRUE(persist(Server::PipeWire, dirs).has_value());
    EXPECT_TRUE(is_persisted(dirs));
    EXPECT_TRUE(fs::exists(dirs.pulse / "default.pa"));
    EXPECT_TRUE(fs::exists(dirs.pulse / "hushwave-cable.pa"));
    EXPECT_TRUE(fs::exists(dirs.pipewire / "pipewire-pulse.conf.d/hushwave-cable.conf"));

    const auto changed = unpersist(dirs);
    ASSERT_TRUE(changed.has_value()) << changed.error();
    EXPECT_FALSE(is_persisted(dirs));
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) left.push_back(fs::relative(e.path(), root).string());
    // Regular files alone are listed, so directories left empty do not count.
    EXPECT_EQ(left, std::vector<std::string>{"pulse/client.conf"});
    EXPECT_EQ(unpersist(dirs).value(), "");  // nothing more to do
    fs::remove_all(root);
}

}  // namespace
}  // namespace hushwave::cable
