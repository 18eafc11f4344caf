/*
 * Checks how configuration text becomes numbers and which faults it can raise. Small INI documents
 * are parsed and read through ConfigReader, while the number parsers and derived factors are also
 * called directly. Two kinds of failure are kept apart: a malformed value comes back as an error
 * text, and a missing section or key throws FatalFault.
 */
#include "deepfilter/config.h"

#include <gtest/gtest.h>

#include <cmath>

#include "deepfilter/fatal.h"

namespace hushwave::deepfilter {
namespace {

// A parse failure marks the test as failed and yields an empty document, so the caller never
// dereferences an error.
IniDocument ini(std::string_view text) {
    auto doc = IniDocument::parse(text);
    EXPECT_TRUE(doc) << doc.error();
    return doc ? std::move(*doc) : IniDocument{};
}

TEST(ParseValues, UnsignedAndFloatFollowTheDecimalRules) {
    struct U {
        const char* text;
        std::size_t value;
        // Null when the text must parse; otherwise the exact error text, and value is not looked
        // at.
        const char* error;
    };
    // 18446744073709551615 is 2^64 - 1, the largest value a 64-bit size_t holds, so adding one
    // must be reported and not wrap to 0.
    for (const U& c : {U{"480", 480, nullptr}, U{"+7", 7, nullptr}, U{"0", 0, nullptr},
                       U{"18446744073709551615", 18446744073709551615ull, nullptr},
                       U{"18446744073709551616", 0, "number too large to fit in target type"},
                       U{"", 0, "cannot parse integer from empty string"}, U{"-1", 0, "invalid digit found in string"},
                       U{"4.8", 0, "invalid digit found in string"}, U{"+", 0, "invalid digit found in string"},
                       U{"abc", 0, "invalid digit found in string"}}) {
        SCOPED_TRACE(c.text);
        auto v = parse_unsigned(c.text);
        if (c.error) {
            ASSERT_FALSE(v);
            EXPECT_EQ(v.error(), c.error);
        } else {
            ASSERT_TRUE(v) << v.error();
            EXPECT_EQ(*v, c.value);
        }
    }
    struct F {
        const char* text;
        float value;
        bool ok;
    };
    // 1e60 lies beyond the largest float, about 3.4e38, and is accepted as infinity instead of
    // being refused.
    for (const F& c : {F{"1", 1.0f, true}, F{"0.97", 0.97f, true}, F{"+2.5", 2.5f, true}, F{"-1e-3", -1e-3f, true},
                       F{".5", 0.5f, true}, F{"inf", INFINITY, true}, F{"1e60", INFINITY, true}, F{"x", 0, false},
                       F{"1.0s", 0, false}, F{"+-1", 0, false}, F{"", 0, false}}) {
        SCOPED_TRACE(c.text);
        auto v = parse_f32(c.text);
        ASSERT_EQ(v.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(*v, c.value);
        }
    }
    EXPECT_EQ(parse_f32("nope").error(), "invalid float literal");
}

TEST(NormAlpha, FromTimeConstant) {
    // 480 samples at 48000 Hz last 0.01 s, and exp(-0.01 / 1) is about 0.99005, expected here as
    // 0.99. Halving the hop gives exp(-0.005), expected as 0.995.
    EXPECT_EQ(norm_alpha_from_tau(48000, 480, 1.0f), 0.99f);
    EXPECT_EQ(norm_alpha_from_tau(48000, 240, 1.0f), 0.995f);
    EXPECT_LT(norm_alpha_from_tau(48000, 480, 1e9f), 1.0f + 1e-6f);  // stops instead of looping
}

TEST(AttenuationLimit, FactorFromDecibels) {
    for (float none : {100.0f, -100.0f, 250.0f}) EXPECT_FALSE(attenuation_factor(none)) << none;
    // 10^(-6/20) is about 0.501, and the sign of the limit is ignored. From 100 dB in either
    // direction the result is empty, meaning no limit.
    EXPECT_FLOAT_EQ(*attenuation_factor(6.0f), 0.5011872f);
    EXPECT_EQ(*attenuation_factor(-6.0f), *attenuation_factor(6.0f));
    // 10^(-0.005/20) would be about 0.9994, so exactly 1 shows that so small a limit is treated
    // like 0 dB.
    EXPECT_EQ(*attenuation_factor(0.005f), 1.0f);
    EXPECT_EQ(*attenuation_factor(0.0f), 1.0f);
}

TEST(ModelType, OnlyDeepFilterNet3IsAccepted) {
    EXPECT_TRUE(check_model_type("deepfilternet3"));
    EXPECT_EQ(check_model_type("deepfilternet2").error(),
              "DeepFilterNet2 models are deprecated. Please use version v0.3.1 for these models.");
    // The name is compared with its case, so a different spelling of the accepted type is refused.
    EXPECT_EQ(check_model_type("DeepFilterNet3").error(), "Unsupported model type DeepFilterNet3");
}

TEST(ConfigReader, SectionPrecedenceAndOptionalKeys) {
    const auto only_net = ini("[deepfilternet]\ndf_order = 3\n[df]\nnorm_alpha = 0.97\n");
    ConfigReader a(only_net);
    EXPECT_EQ(*a.df_or_net_unsigned("df_order"), 3u);
    EXPECT_EQ(*a.norm_alpha(48000, 480), 0.97f);  // norm_tau is absent and never read

    const auto both = ini("[deepfilternet]\ndf_order = 3\n[df]\ndf_order = 5\nnorm_tau = 1\nhop_size = x\n");
    ConfigReader b(both);
    // When both sections hold the key, [df] wins; above, the value 3 came from [deepfilternet]
    // only because [df] lacked it.
    EXPECT_EQ(*b.df_or_net_unsigned("df_order"), 5u);
    EXPECT_EQ(*b.norm_alpha(48000, 480), 0.99f);
    EXPECT_EQ(b.df_unsigned("hop_size").error(), "invalid digit found in string");
}

TEST(ConfigReader, MissingSectionsAndKeysAreFatalFaults) {
    const auto no_df = ini("[deepfilternet]\nconv_ch = 64\n");
    // A missing [df] already throws in the constructor, whereas the missing keys below throw only
    // when they are read.
    EXPECT_THROW(ConfigReader{no_df}, FatalFault);
    const auto no_key = ini("[deepfilternet]\nconv_ch = 64\n[df]\nsr = 1\n");
    ConfigReader r(no_key);
    EXPECT_THROW((void)r.df_unsigned("nb_erb"), FatalFault);
    EXPECT_THROW((void)r.df_or_net_unsigned("df_order"), FatalFault);
    EXPECT_THROW((void)r.norm_alpha(48000, 480), FatalFault);
    EXPECT_THROW((void)r.model_type(), FatalFault);  // no [train]
}

}  // namespace
}  // namespace hushwave::deepfilter
