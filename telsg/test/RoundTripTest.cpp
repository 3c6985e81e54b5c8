// Every generated type: random values and is-set flags survive write and read.
#include <gtest/gtest.h>

#include "telsg/test/RoundTrip.h"

TEST(TelsgRoundTrip, EveryGeneratedTypeSurvivesWriteAndRead) {
    telsg::test::RoundTrip check;
    telsg::test::roundTripEveryType(check);
    // 12 records, 41 structures of the provider-connection-setting service, 92 of the telephone service.
    EXPECT_EQ(check.checked(), (12 + 41 + 92) * telsg::test::RoundTrip::kRounds);
}
