/*
 * Checks the rules of ParcelCollection: names stay unique, failures change nothing, and copies
 * share their parcels. The fixture starts each test with one real value and one empty pointer,
 * since an empty entry occupies its name but counts as absent for lookups.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "util/event/ParcelCollection.h"

namespace {

class ParcelCollectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        parcels.add<bool>("x") = true;
        parcels.add("empty", nullptr);
    }
    util::ParcelCollection parcels;
};

TEST_F(ParcelCollectionTest, ErrorsLeaveTheCollectionUnchanged) {
    struct Case {
        const char* what;
        std::function<void(util::ParcelCollection&)> call;
        const char* text;
    };
    // The type is compared only after the name is found, so a missing "y" reports "not found"
    // whatever type is asked for. createIfMissing does not help with "x": it is present, so
    // nothing is created and the bool fails the check for int.
    const Case cases[] = {
        {"typed add of a present name", [](auto& p) { p.template add<bool>("x"); },
         "Failed to create parcel [x]"},
        {"typed add over an empty entry", [](auto& p) { p.template add<int>("empty"); },
         "Failed to create parcel [empty]"},
        {"typed get of another type", [](auto& p) { p.template get<int>("x"); },
         "get() wrong type given for parcel [x]"},
        {"modifiable get of another type", [](auto& p) { p.template get<int>("x", true); },
         "get() wrong type given for parcel [x]"},
        {"missing name wins over the type", [](auto& p) { p.template get<int>("y"); },
         "Parcel [y] not found in collection"},
        {"untyped get of a missing name", [](auto& p) { p.get("y"); }, "Parcel [y] not found in collection"},
        {"empty entry counts as absent", [](auto& p) { p.template get<bool>("empty"); },
         "Parcel [empty] not found in collection"},
        {"modifiable get without create", [](auto& p) { p.template get<int>("z", false); },
         "Parcel [z] not found in collection"},
    };
    for (const auto& c : cases) {
        try {
            c.call(parcels);
            ADD_FAILURE() << c.what << ": no exception";
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), c.text) << c.what;
        }
        // Still "x" and "empty": a failed call must neither add an entry nor drop one.
        EXPECT_EQ(parcels.size(), 2u) << c.what;
        EXPECT_TRUE(parcels.get<bool>("x")) << c.what;
    }
}

TEST_F(ParcelCollectionTest, ModifiableGetCreatesAMissingValue) {
    // The reference points into the stored parcel, so the assignment below changes the collection
    // itself; a new int starts as 0.
    int& z = parcels.get<int>("z", true);
    EXPECT_EQ(z, 0);
    z = 5;
    EXPECT_TRUE(parcels.contains("z"));
    EXPECT_EQ(parcels.get<int>("z"), 5);
    // The name exists by now, so the flag creates nothing and the existing value is replaced.
    parcels.get<int>("z", true) = 6;
    EXPECT_EQ(parcels.get<int>("z"), 6);
}

TEST_F(ParcelCollectionTest, AddOfAPresentNameKeepsTheOldParcel) {
    // The refused parcel is discarded and "x" keeps its true.
    EXPECT_FALSE(parcels.add("x", std::make_shared<util::ParcelObject<bool>>(false)));
    EXPECT_TRUE(parcels.get<bool>("x"));
    EXPECT_TRUE(parcels.add("w", std::make_shared<util::ParcelObject<int>>(3)));
    EXPECT_EQ(parcels.get<int>("w"), 3);
}

TEST_F(ParcelCollectionTest, RemoveContainsAndNameOrder) {
    parcels.add<int>("b");
    parcels.add<int>("B");
    std::string names;
    for (const auto& entry : parcels) {
        names += entry.first + ",";
    }
    // Names are ordered by character code, so "B" precedes "b". Iteration also lists "empty",
    // which contains() denies.
    EXPECT_EQ(names, "B,b,empty,x,");
    EXPECT_FALSE(parcels.contains("empty"));
    EXPECT_TRUE(parcels.remove("b"));
    // A second removal finds nothing to erase and reports false instead of throwing.
    EXPECT_FALSE(parcels.remove("b"));
    EXPECT_FALSE(parcels.contains("b"));
}

TEST_F(ParcelCollectionTest, CopiesShareParcelObjects) {
    util::ParcelCollection copy = parcels;
    EXPECT_EQ(&copy.get("x"), &parcels.get("x"));
    // The parcels are shared but the map is not, so a name added to the copy does not appear in
    // the source.
    copy.add<int>("only-in-copy");
    EXPECT_FALSE(parcels.contains("only-in-copy"));
}

}  // namespace
