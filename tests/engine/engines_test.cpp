#include "engine/engines.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace hushwave {

// Every row builds its engine, which reports the delay the row gives (the blend and the tools
// align by it), and the rows stand in EngineKind's order.
TEST(Engines, EachRowBuildsItsEngineWithTheDelayItStates) {
    ASSERT_EQ(engines().size(), 2u);
    for (std::size_t i = 0; i < engines().size(); ++i) {
        const EngineInfo& row = engines()[i];
        SCOPED_TRACE(row.cli_name);
        EXPECT_EQ(static_cast<std::size_t>(row.kind), i);
        EXPECT_EQ(&engine_info(row.kind), &row);
        auto engine = row.build();
        ASSERT_TRUE(engine) << engine.error();
        EXPECT_EQ((*engine)->delay_samples(), row.delay_samples);
    }
    EXPECT_EQ(engine_info(EngineKind::RNNoise).delay_samples, FRAME_SIZE);
    EXPECT_EQ(engine_info(EngineKind::DeepFilterNet).delay_samples, 3 * FRAME_SIZE);
}

TEST(Engines, CommandLineNamesAreUniqueAndFindTheirEngine) {
    std::set<std::string> names, labels;
    for (const EngineInfo& row : engines()) {
        EXPECT_TRUE(names.insert(row.cli_name).second) << row.cli_name;
        EXPECT_TRUE(labels.insert(row.panel_label).second) << row.panel_label;
        EXPECT_EQ(engine_by_cli_name(row.cli_name), row.kind);
    }
    for (const char* wrong : {"", "RNNoise", "rnnoise ", "deepfilter", "speex"}) EXPECT_FALSE(engine_by_cli_name(wrong)) << wrong;
    EXPECT_EQ(engine_cli_names("|"), "rnnoise|deepfilternet");
}

}  // namespace hushwave
