/*
 * Guards the country table that the conversion relies on, first as a whole and then row by row.
 * One test walks all rows for size, key length and unique letter codes; the other looks up chosen
 * keys and compares the stored values. Changing the table's rows means updating the totals here.
 */
#include <gtest/gtest.h>

#include <set>

#include "tools/provforge/CountryTable.h"

TEST(CountryTable, Has247RowsWithUniqueAlpha3Codes) {
    EXPECT_EQ(isoConversionTable.size(), 247u);
    std::set<std::string> alpha3;
    int none = 0;
    for (const auto& [key, triple] : isoConversionTable) {
        EXPECT_EQ(key.size(), 3u) << key;
        // A set drops repeats, so its size equals the row count only when no letter code occurs
        // twice.
        alpha3.insert(triple.alpha3);
        // The comparison adds 1 for a row marked as having no mobile country code and 0 otherwise.
        none += triple.mcc == kMccNone;
    }
    EXPECT_EQ(alpha3.size(), 247u);
    EXPECT_EQ(none, 35);
}

// Near misses such as "76", "0276" and "276 " must fail, because keys are compared as text,
// without padding, trimming or conversion to a number.
TEST(CountryTable, LooksUpExactKeysOnly) {
    struct Case {
        const char* key;
        const char* alpha3;  // nullptr: not found
        const char* name;
        int mcc;
    } cases[] = {
        {"276", "DEU", "Germany", 262},
        {"826", "GBR", "United Kingdom", 234},
        {"530", "ANT", "Netherlands Antilles", 362},
        {"356", "IND", "India", kMccSeveral},
        {"840", "USA", "United States", kMccSeveral},
        {"248", "ALA", "\xC3\x85land Islands", kMccNone},
        {"728", "SSD", "South Sudan", kMccNone},
        {"086", "IOT", "British Indian Ocean Territory", 348},
        {"239", "SGS", "South Georgia and the South Sandwich Islands", 659},
        {"384", "CIV", "C\xC3\xB4te d'Ivoire", 612},
        {"76", nullptr, nullptr, 0},
        {"0276", nullptr, nullptr, 0},
        {"276 ", nullptr, nullptr, 0},
        {"DEU", nullptr, nullptr, 0},
        {"531", nullptr, nullptr, 0},
        {"534", nullptr, nullptr, 0},
        {"535", nullptr, nullptr, 0},
    };
    for (const Case& c : cases) {
        auto it = isoConversionTable.find(c.key);
        if (c.alpha3 == nullptr) {
            EXPECT_EQ(it, isoConversionTable.end()) << c.key;
            continue;
        }
        // The assertion leaves the test when the key is absent, so the end iterator is not
        // dereferenced below.
        ASSERT_NE(it, isoConversionTable.end()) << c.key;
        EXPECT_EQ(it->second.alpha3, c.alpha3);
        EXPECT_EQ(it->second.countryName, c.name);
        EXPECT_EQ(it->second.mcc, c.mcc);
    }
}
