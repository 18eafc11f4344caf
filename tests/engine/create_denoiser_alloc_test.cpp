// A failed DeepFilterNet build through create_denoiser keeps nothing: every heap block it takes
// (malloc level, C libraries included) is given back before the error returns.
#include <gtest/gtest.h>

#include "engine/create_denoiser.h"
#include "engine/failing_bundles.h"
#include "support/alloc_counter.h"

namespace hushwave {

TEST(CreateDenoiserAllocations, AFailedDeepFilterNetBuildFreesEverythingItAllocated) {
    for (const test::FailingBundle& c : test::failing_bundles()) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(create_denoiser(EngineKind::DeepFilterNet, c.archive));  // first-use set-up of the libraries
        test::allocation_count = test::free_count = 0;
        test::counting_allocations = true;
        const bool built = create_denoiser(EngineKind::DeepFilterNet, c.archive).has_value();
        test::counting_allocations = false;
        EXPECT_FALSE(built);
        EXPECT_GT(test::allocation_count, 0);
        EXPECT_EQ(test::allocation_count, test::free_count);
    }
}

}  // namespace hushwave
