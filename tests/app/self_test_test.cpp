/*
 * Checks the self-test both by calling its functions directly and by running the built program
 * with various arguments. In the direct runs the report goes into a temporary file and is read
 * back as one string; in the program runs it comes from the command's combined output. Both kinds
 * of output pass through the same line check, which expects one line for RNNoise and then one for
 * DeepFilterNet. Engine builders that fail on purpose are passed in to reach the error lines.
 */
#include "self_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"

namespace hushwave {
namespace {

// The views point into the given string, which must outlive them. A call such as
// wants_self_test(split(c.args)) is fine, because the temporary string lives until the whole
// expression ends. Two spaces in a row give an empty view, and an empty string gives no views.
std::vector<std::string_view> split(const std::string& s) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at < s.size()) {
        // The last word has no space after it, so find returns npos; the minimum turns that into
        // the end of the string.
        const std::size_t end = std::min(s.find(' ', at), s.size());
        out.emplace_back(s.data() + at, end - at);
        at = end + 1;
    }
    return out;
}

// The command is shell text, so the arguments may carry redirections. Error output is merged into
// normal output, which lets the tests read "Error: " from the same string. Removing both display
// variables makes the window fail to open even on a desktop machine.
test::CommandResult run(const std::string& args, bool without_display = false) {
    return test::run_command(std::string(without_display ? "env -u DISPLAY -u WAYLAND_DISPLAY " : "") + HUSHWAVE_EXE +
                             " " + args + " 2>&1");
}

// Labels are padded to 26 characters and followed by one space: "RNNoise — fast" has 14 characters
// and gets 12 spaces, "DeepFilterNet — best" has 20 and gets 6.
const std::string RNNOISE_HEAD = "RNNoise \u2014 fast" + std::string(12, ' ') + " ";
const std::string DFN_HEAD = "DeepFilterNet \u2014 best" + std::string(6, ' ') + " ";
const std::string OK_TEXT = "OK \u2014 processed a frame (output energy ";

void expect_self_test_lines(const std::string& text) {
    std::istringstream lines(text);
    std::string first, second, rest;
    ASSERT_TRUE(std::getline(lines, first));
    ASSERT_TRUE(std::getline(lines, second));
    EXPECT_FALSE(std::getline(lines, rest)) << "more than two lines";
    // Reading by lines accepts a last line without a line break, so its presence is checked
    // separately.
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(first.rfind(RNNOISE_HEAD + OK_TEXT, 0), 0u) << first;
    EXPECT_EQ(first.back(), ')');
    // The energy has exactly four decimals.
    const std::string energy = first.substr((RNNOISE_HEAD + OK_TEXT).size(), first.size() - (RNNOISE_HEAD + OK_TEXT).size() - 1);
    // Six characters is the shortest valid number, such as "0.1234"; the check also keeps the
    // index below from running under zero. There the point sits at 6 - 5 = 1.
    ASSERT_GE(energy.size(), 6u);
    EXPECT_EQ(energy[energy.size() - 5], '.') << energy;
    EXPECT_EQ(second.rfind(DFN_HEAD, 0), 0u) << second;
    const std::string tail = second.substr(DFN_HEAD.size());
    EXPECT_EQ(tail.rfind(OK_TEXT, 0), 0u) << tail;
}

}  // namespace

// A match needs one whole argument with the exact spelling and case, at any position, including
// the first.
TEST(SelfTest, ArgumentMatching) {
    struct Case { const char* args; bool selftest; };
    for (const Case& c : {Case{"hushwave --selftest", true}, Case{"hushwave a --selftest b", true},
                          Case{"hushwave a b --selftest", true}, Case{"--selftest", true},
                          Case{"hushwave --SELFTEST", false}, Case{"hushwave -selftest", false},
                          Case{"hushwave selftest", false}, Case{"hushwave --selftest=1", false},
                          Case{"hushwave --selftest2", false}, Case{"hushwave x--selftest", false}, Case{"hushwave", false}}) {
        SCOPED_TRACE(c.args);
        EXPECT_EQ(wants_self_test(split(c.args)), c.selftest);
    }
}

// The values on both sides of half a unit in the fourth decimal show rounding: 0.00004 goes down,
// 0.00006 goes up. Large values are written out in full without an exponent.
TEST(SelfTest, EnergyFormat) {
    struct Case { float value; const char* text; };
    for (const Case& c : {Case{0.0f, "0.0000"}, Case{0.00004f, "0.0000"}, Case{0.00006f, "0.0001"}, Case{1.5f, "1.5000"},
                          Case{1234.56789f, "1234.5679"}, Case{1e20f, "100000002004087734272.0000"},
                          Case{std::numeric_limits<float>::quiet_NaN(), "NaN"}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(format_energy(c.value), c.text);
    }
}

TEST(SelfTest, LabelsArePaddedByCharactersNotBytes) {
    EXPECT_EQ(pad_label("RNNoise \u2014 fast", 26), "RNNoise \u2014 fast" + std::string(12, ' '));
    EXPECT_EQ(pad_label("DeepFilterNet \u2014 best", 26), "DeepFilterNet \u2014 best" + std::string(6, ' '));
    // A label already longer than the width comes back whole; padding never cuts.
    EXPECT_EQ(pad_label("abc", 2), "abc");
}

namespace {

std::string self_test_output(SelfTestBuilder build_engine = create_denoiser) {
    std::FILE* f = std::tmpfile();
    EXPECT_NE(f, nullptr);
    run_self_test(f, build_engine);
    // A stream that was written needs repositioning before it may be read, and the reading has to
    // start at the beginning. Closing the temporary file also deletes it.
    std::rewind(f);
    std::string text;
    char buf[512];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
    return text;
}

// DeepFilterNet from a bundle that does not unpack: the real engine's own failure.
std::expected<std::unique_ptr<Denoiser>, std::string> with_broken_bundle(EngineKind kind) {
    static const std::vector<std::byte> broken(64, std::byte{0x1f});
    return create_denoiser(kind, broken);
}

std::expected<std::unique_ptr<Denoiser>, std::string> without_rnnoise(EngineKind kind) {
    // The invented text makes it certain that the error line repeats what the builder returned.
    if (kind == EngineKind::RNNoise) return std::unexpected(std::string("no RNNoise today"));
    return create_denoiser(kind);
}

}  // namespace

TEST(SelfTest, WritesTwoLinesInOrder) { expect_self_test_lines(self_test_output()); }

// An engine that cannot be built gets "ERR: " and its error text on its own line, and the
// self-test goes on with the next engine.
TEST(SelfTest, AnEngineThatCannotBeBuiltGetsItsErrLine) {
    const std::string dfn_err = DFN_HEAD + "ERR: DeepFilterNet model failed to load\n";
    const std::string text = self_test_output(with_broken_bundle);
    ASSERT_GE(text.size(), dfn_err.size());
    // The comparison takes the end of the output, so the error line must be the last one and
    // finish with a line break. The size check above keeps the subtraction from wrapping around.
    EXPECT_EQ(text.substr(text.size() - dfn_err.size()), dfn_err);
    EXPECT_EQ(text.rfind(RNNOISE_HEAD + OK_TEXT, 0), 0u) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);

    const std::string rnnoise_err = RNNOISE_HEAD + "ERR: no RNNoise today\n";
    // Here the first engine fails, and the second line must still report a processed frame.
    const std::string second = self_test_output(without_rnnoise);
    EXPECT_EQ(second.rfind(rnnoise_err + DFN_HEAD + OK_TEXT, 0), 0u) << second;
}

TEST(SelfTest, ProgramSelectsTheModeFromItsArguments) {
    for (const char* args : {"--selftest", "first --selftest", "a b --selftest"}) {
        SCOPED_TRACE(args);
        const test::CommandResult r = run(args);
        EXPECT_EQ(r.status, 0);
        expect_self_test_lines(r.output);
    }
    // Anything else starts the window; without a display that fails with "Error: " and status 1.
    for (const char* args : {"--SELFTEST", "-selftest", "selftest", "--selftest=1"}) {
        SCOPED_TRACE(args);
        const test::CommandResult r = run(std::string(args) + " </dev/null", true);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.output.rfind("Error: ", 0), 0u) << r.output;
        // No engine name in the output shows that the self-test did not run before the window
        // failed.
        EXPECT_EQ(r.output.find("RNNoise"), std::string::npos);
    }
}

}  // namespace hushwave
