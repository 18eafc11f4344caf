/*
 * Builds small archives in memory, loads them and checks which bytes end up in which network, what
 * the config holds and which failures are reported. Ordinary failures come back as an error value
 * with a text, whereas a version text that is not UTF-8 throws a FatalFault. Size limits are
 * tested with a small bound passed as the second argument, and the built-in bundle is loaded as a
 * real example.
 */
#include "deepfilter/model_bundle.h"

#include <gtest/gtest.h>

#include "bundle_builder.h"
#include "deepfilter/fatal.h"

namespace hushwave::deepfilter {
namespace {

std::string text(const std::vector<std::byte>& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

TEST(LoadModelBundle, RoutesMembersByLastPathComponent) {
    const auto archive = test::make_bundle({
        {"tmp/export/enc.onnx", "ENC"},
        {"deep\\win\\erb_dec.onnx", "ERB"},
        {"df_dec.onnx", "DF"},
        {"tmp/export/xenc.onnx", "skipped"},
        {"notes/readme.txt", "skipped"},
        {"tmp/export/config.ini", "[df]\nsr = 1\n"},
        {"a/enc.onnx", "+MORE"},                 // same last component: appended
        {"b/config.ini", "[df]\nsr = 2\n[train]\nmodel = x\n"},  // replaces the first config
        {"version.txt", "model-7"},
    });
    auto bundle = load_model_bundle(archive);
    ASSERT_TRUE(bundle) << bundle.error();
    EXPECT_EQ(text(bundle->enc), "ENC+MORE");
    EXPECT_EQ(text(bundle->erb_dec), "ERB");
    EXPECT_EQ(text(bundle->df_dec), "DF");
    ASSERT_NE(bundle->config.section("df"), nullptr);
    // "2" and not "1\n2": the second config was parsed on its own. Had the two texts been joined,
    // the duplicate key would hold both values.
    EXPECT_EQ(bundle->config.section("df")->at("sr"), "2");
    EXPECT_EQ(bundle->config.section_names(), (std::vector<std::string>{"df", "train"}));
}

TEST(LoadModelBundle, BuiltinBundleHasThreeNetworksAndTheConfigSections) {
    const ModelBundle bundle = load_builtin_bundle();
    // Only lower bounds, so the networks can be replaced by others of realistic size without
    // touching the test.
    EXPECT_GT(bundle.enc.size(), 100000u);
    EXPECT_GT(bundle.erb_dec.size(), 100000u);
    EXPECT_GT(bundle.df_dec.size(), 100000u);
    EXPECT_EQ(bundle.config.section_names(),
              (std::vector<std::string>{"train", "distortion", "df", "deepfilternet", "localsnrloss", "maskloss",
                                        "spectralloss", "dfalphaloss", "multiresspecloss", "optim", "sdrloss", "asrloss"}));
    EXPECT_EQ(bundle.config.section("train")->at("model"), "deepfilternet3");
}

// Loading succeeds with empty members, so code that uses a bundle has to check for what it needs.
TEST(LoadModelBundle, MissingMembersAreNotAnErrorHere) {
    auto bundle = load_model_bundle(test::make_bundle({{"tmp/export/enc.onnx", "E"}}));
    ASSERT_TRUE(bundle) << bundle.error();
    EXPECT_TRUE(bundle->df_dec.empty());
    EXPECT_TRUE(bundle->config.empty());
}

TEST(LoadModelBundle, ConfigLinesLongerThanTheParsersDefaultBuffer) {
    const std::string long_value(600, '7');
    auto bundle = load_model_bundle(test::make_bundle({{"config.ini", "[df]\nlong = " + long_value + "\nsr = 48000\n"}}));
    ASSERT_TRUE(bundle) << bundle.error();
    EXPECT_EQ(bundle->config.section("df")->at("long"), long_value);
    // The key after the long line shows that reading went on at the right place and that no rest
    // of the line was taken for a new one.
    EXPECT_EQ(bundle->config.section("df")->at("sr"), "48000");
}

TEST(LoadModelBundle, SectionAndKeyNamesKeepTheirCase) {
    auto bundle = load_model_bundle(test::make_bundle({{"config.ini", "[DF]\nSR = 1\n[df]\nsr = 2\n"}}));
    ASSERT_TRUE(bundle) << bundle.error();
    EXPECT_EQ(bundle->config.section("DF")->at("SR"), "1");
    EXPECT_EQ(bundle->config.section("df")->at("sr"), "2");
    EXPECT_EQ(bundle->config.section("df")->count("SR"), 0u);
}

// Every way the archive itself can be broken gives an error value with its text, never a crash.
TEST(LoadModelBundle, MalformedArchivesGiveTheirErrorTexts) {
    const auto good = test::make_bundle({{"tmp/export/enc.onnx", std::string(200000, 'e')},
                                         {"tmp/export/config.ini", test::config_text()}});
    // Keeps the first n bytes. A plain gzip header takes 10 bytes and the trailer, a checksum and
    // a length, the last 8, so cut(10) and cut(size - 8) fall exactly on those borders.
    auto cut = [&](std::size_t n) { return std::vector<std::byte>(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n)); };
    std::vector<std::byte> garbage_gzip = cut(10);  // a gzip header followed by bytes that are no deflate stream
    // The first byte is 0, which deflate reads as a stored block. The next four, 0x25 0x4A 0x6F
    // 0x94, would then be a length and its complement, and they do not match.
    for (int i = 0; i < 600; ++i) garbage_gzip.push_back(static_cast<std::byte>((i * 37) & 0xFF));
    const std::vector<std::byte> not_tar = test::make_bundle({});  // a gzip'd, empty tar is fine ...
    std::vector<std::byte> plain_text(700, std::byte{'x'});           // ... but text is no archive

    struct Case {
        const char* what;
        std::vector<std::byte> bytes;
        const char* error_prefix;
    };
    const Case cases[] = {
        {"no bytes", {}, "Could not extract models from tar file."},
        {"not an archive", plain_text, "Could not extract models from tar file."},
        {"gzip header only", cut(10), "Could not extract models from tar file."},
        {"corrupt deflate stream", garbage_gzip, "Could not extract models from tar file."},
        {"truncated inside a member", cut(good.size() / 2), "truncated gzip input"},
        {"gzip trailer missing", cut(good.size() - 8), "unreadable archive data"},
        {"config.ini that does not parse", test::make_bundle({{"config.ini", "[df]\nthis line has no equals sign\n"}}),
         "Could not load config from tar file."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto bundle = load_model_bundle(c.bytes);
        ASSERT_FALSE(bundle);
        // Only the start is compared, as details may follow it.
        EXPECT_TRUE(bundle.error().starts_with(c.error_prefix)) << bundle.error();
        EXPECT_FALSE(bundle.error().empty());
    }
    // An archive without members loads as an empty bundle, unlike input without bytes.
    EXPECT_TRUE(load_model_bundle(not_tar));
}

TEST(LoadModelBundle, WhatTheMembersUnpackToIsBounded) {
    const std::string big(3000, 'x'), small(1000, 'x');
    const std::string too_large = "Could not extract models from tar file. (the archive unpacks to more than 4000 bytes)";
    struct Case {
        const char* what;
        std::vector<test::BundleMember> members;
        bool fits;
    };
    // The bound is inclusive and counts skipped members too: 3000 + 5 + 995 = 4000 bytes fit, 3000
    // + 1001 = 4001 do not.
    const std::vector<Case> cases = {
        {"exactly at the bound", {{"enc.onnx", big}, {"config.ini", "[df]\n"}, {"erb_dec.onnx", std::string(995, 'x')}}, true},
        {"networks beyond the bound", {{"enc.onnx", big}, {"erb_dec.onnx", small + "x"}}, false},
        {"a skipped member beyond the bound", {{"enc.onnx", big}, {"other.bin", small + "x"}}, false},
        {"one member beyond the bound", {{"df_dec.onnx", big + big}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto bundle = load_model_bundle(test::make_bundle(c.members), 4000);
        EXPECT_EQ(bundle.has_value(), c.fits);
        // The error may be read only if loading really failed; a wrong success is already reported
        // by the line above.
        if (!c.fits && !bundle) {
            EXPECT_EQ(bundle.error(), too_large);
        }
    }
}

TEST(LoadModelBundle, VersionTextThatIsNotUtf8IsAFatalFault) {
    // 0xC3 0xA9 is a valid two-byte UTF-8 sequence, so text beyond ASCII is accepted. The bytes
    // 0xFF and 0xFE below can't occur in UTF-8.
    EXPECT_TRUE(load_model_bundle(test::make_bundle({{"version.txt", "v1 \xC3\xA9"}})));
    try {
        (void)load_model_bundle(test::make_bundle({{"version.txt", "v1 \xFF\xFE"}}));
        FAIL() << "no fatal fault";
    } catch (const FatalFault& f) {
        EXPECT_STREQ(f.what(), "Could not read version.txt");
    }
}

}  // namespace
}  // namespace hushwave::deepfilter
