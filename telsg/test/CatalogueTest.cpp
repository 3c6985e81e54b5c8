// Function ids, levels and identities of both services.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "quorlane/utility/Fnv1a.h"
#include "telsg/gen/TelSGProviderConnectionSettingServiceParameters.h"
#include "telsg/gen/TelSGServiceParameters.h"

namespace pcs = communication::telephoneSG::TelSGProviderConnectionSettingServiceParameters;
namespace tel = communication::telephoneSG::TelSGServiceParameters;

namespace {

// Both tables must be real arrays of one entry type, because their sizes M and E are deduced from
// the parameters.
template <size_t M, size_t E, class Entry>
void expectHashedAndDistinct(const Entry (&methods)[M], const Entry (&events)[E]) {
    std::set<int32_t> ids;
    for (const Entry& e : methods) {
        // Ids are stored signed while the hash is unsigned, so the cast compares the same 32 bits.
        EXPECT_EQ(static_cast<uint32_t>(e.functionId),
                  quorlane::utility::fnv1a32(e.name, std::strlen(e.name)))
            << e.name;
        ids.insert(e.functionId);
    }
    for (const Entry& e : events) {
        EXPECT_EQ(static_cast<uint32_t>(e.functionId),
                  quorlane::utility::fnv1a32(e.name, std::strlen(e.name)))
            << e.name;
        ids.insert(e.functionId);
    }
    // Methods and events share one set, so an id used twice, even once in each table, leaves it
    // smaller than M + E.
    EXPECT_EQ(ids.size(), M + E);
}

}  // namespace

TEST(TelsgCatalogue, ProviderConnectionSettingService) {
    expectHashedAndDistinct(pcs::kMethods, pcs::kEvents);
    EXPECT_EQ(std::size(pcs::kMethods), 20u);
    EXPECT_EQ(std::size(pcs::kEvents), 1u);
    EXPECT_EQ(pcs::kServiceId, 1);
    EXPECT_STREQ(pcs::kServiceType, "communication.telephoneSG.TelSGProviderConnectionSettingService");
    EXPECT_EQ(std::strlen(pcs::kServiceType), 63u);
    EXPECT_STREQ(pcs::kServiceVersion, "1.6");
    // The hex value is above the int32_t maximum; the cast gives the negative number that is
    // stored.
    EXPECT_EQ(pcs::subscribe_args::kFunctionId, static_cast<int32_t>(0xAF9E4A03));
    EXPECT_EQ(pcs::providerConnectionSettingChanged_args::kFunctionId, -1539181732);
    EXPECT_EQ(pcs::providerConnectionSettingChanged_args::kLevel, 6);
    EXPECT_EQ(pcs::getServiceDescriptor_args::kLevel, 0);
    EXPECT_EQ(pcs::setPassword_args::kFunctionId, -1426387566);
    // Index 19 is the last of the 20 methods, so this also pins the order of the table.
    EXPECT_EQ(pcs::kMethods[19].functionId, 251154626);
}

TEST(TelsgCatalogue, TelephoneService) {
    expectHashedAndDistinct(tel::kMethods, tel::kEvents);
    EXPECT_EQ(std::size(tel::kMethods), 36u);
    EXPECT_EQ(std::size(tel::kEvents), 20u);
    EXPECT_EQ(tel::kServiceId, 0);
    EXPECT_STREQ(tel::kServiceType, "communication.telephoneSG.TelSGService");
    int level3 = 0;
    int level6 = 0;
    for (const auto& m : tel::kMethods) {
        // Each comparison adds 0 or 1. The totals, 22 and 13, make 35 of 36 methods: exactly one
        // has another level.
        level3 += m.level == 3;
        level6 += m.level == 6;
    }
    EXPECT_EQ(level3, 22);
    EXPECT_EQ(level6, 13);
    for (const auto& e : tel::kEvents) {
        EXPECT_EQ(e.level, 3) << e.name;
    }
    // The id is hashed from the name as spelled, with a small i in "identification". Correcting
    // the spelling would change the id from 0x18219AA9 to 0x41AF0989, so the loop below checks
    // that no method carries the second one.
    EXPECT_EQ(tel::setCallingLineidentification_args::kFunctionId, static_cast<int32_t>(0x18219AA9));
    const uint32_t capitalI = quorlane::utility::fnv1a32("setCallingLineIdentification");
    EXPECT_EQ(capitalI, 0x41AF0989u);
    for (const auto& m : tel::kMethods) {
        EXPECT_NE(static_cast<uint32_t>(m.functionId), capitalI);
    }
    // Both services share the first three names, hence the ids.
    EXPECT_EQ(tel::kMethods[0].functionId, pcs::kMethods[0].functionId);
}
