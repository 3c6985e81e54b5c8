/*
 * Searches one table of pairs by either column, so both directions follow the same data. No code
 * or value occurs twice, so a named pair survives the round trip.
 */
#include "bt/BtStatusConversion.h"

#include <array>
#include <utility>

namespace bt {

namespace {

// (stack code, util::Status value) for every named pair.
constexpr std::array<std::pair<unsigned long, unsigned>, 24> kPairs = {{
    {0, 0},   {1, 1},   {2, 2},   {3, 3},   {4, 4},   {5, 5},   {11, 6},  {12, 7},
    {13, 8},  {14, 9},  {15, 10}, {16, 11}, {17, 12}, {18, 13}, {19, 14}, {20, 15},
    {23, 16}, {25, 17}, {26, 18}, {27, 19}, {28, 20}, {29, 21}, {30, 22}, {31, 23},
}};

}  // namespace

util::Status toStatus(unsigned long btStatus) {
    for (const auto& [code, status] : kPairs) {
        if (code == btStatus) {
            return static_cast<util::Status>(status);
        }
    }
    // Not reversible: code 11 gives 6 and returns as 11, but code 6 gives 25 and returns as 32.
    return static_cast<util::Status>(25);
}

unsigned long toBtStatus(util::Status status) {
    for (const auto& [code, value] : kPairs) {
        if (value == static_cast<unsigned>(status)) {
            return code;
        }
    }
    return 32;
}

}  // namespace bt
