// The modem library's values as the adapter service and the gateway answer them, as tables.
#include <gtest/gtest.h>

#include <vector>

#include "nad/src/HfMappings.h"
#include "nad/src/NadMappings.h"

namespace {

using hf::CmeError;
using nad::InternetConnectionStatus;

// Several codes share an answer, so the table cannot be read backwards: 21, 27 and 1551 all give
// InvalidParameter, while 20, 28, 2000, 5000 and -2 all give NotSupported. Success is -1, not 0.
TEST(NadMapping, LibraryStatusToNadStatus) {
    const std::vector<std::pair<int, nad::Status>> table = {
        {-1, nad::Status::Ok},
        {10, nad::Status::NoSim},
        {11, nad::Status::SimPinRequired},
        {20, nad::Status::NotSupported},
        {21, nad::Status::InvalidParameter},
        {27, nad::Status::InvalidParameter},
        {28, nad::Status::NotSupported},
        {30, nad::Status::NoNetwork},
        {1551, nad::Status::InvalidParameter},
        {5000, nad::Status::NotSupported},
        {2000, nad::Status::NotSupported},
        {-2, nad::Status::NotSupported},
    };
    for (const auto& row : table) {
        // EXPECT lets the loop go on after a mismatch, so the code is streamed to tell which row
        // failed.
        EXPECT_EQ(nad::gsmErr2NadStatus(row.first), row.second) << row.first;
    }
}

// Each conversion is also probed with values that have no state of their own. For the SIM state,
// 12 and -1 must give SimUnknown, the same as 0.
TEST(NadMapping, StateTables) {
    EXPECT_EQ(nad::gsm2NadSimState(0), nad::SimState::SimUnknown);
    EXPECT_EQ(nad::gsm2NadSimState(1), nad::SimState::SimMissing);
    EXPECT_EQ(nad::gsm2NadSimState(11), nad::SimState::PinOk);
    EXPECT_EQ(nad::gsm2NadSimState(12), nad::SimState::SimUnknown);
    EXPECT_EQ(nad::gsm2NadSimState(-1), nad::SimState::SimUnknown);

    using T = nad::InternetConnectionNetworkType;
    // The position in both arrays is the library's value. Values 4, 5 and 6 fold into HSPA and 8
    // answers like 0, so an entry added in the middle would shift the expectation of every later
    // value.
    const T types[] = {T::noDataConnection, T::GPRS, T::EDGE, T::UMTS, T::HSPA, T::HSPA, T::HSPA, T::LTE,
                       T::noDataConnection};
    // The spelling is part of the expectation: a point in "2.5G", but a comma in "3,5G".
    const char* generations[] = {"", "2G", "2.5G", "3G", "3,5G", "3,5G", "3,5G", "4G", ""};
    for (int t = 0; t <= 8; ++t) {
        EXPECT_EQ(nad::gsm2InternetConnectionNetworkType(t), types[t]) << t;
        EXPECT_EQ(nad::mobileNetworkGeneration(t), generations[t]) << t;
    }

    using C = nad::ConnectionType;
    // This numbering is not the one used for the network types above: 2 is UMTS and 3 is EDGE
    // here, the reverse of that table, and 0 is GSM instead of no connection. The two conversions
    // cannot share a table.
    const C connections[] = {C::GSM,   C::GPRS, C::UMTS, C::EDGE,     C::HSDPA,
                             C::HSUPA, C::HSPA, C::LTE,  C::NoNetwork};
    for (int a = 0; a <= 8; ++a) {
        EXPECT_EQ(nad::gsm2tConnectionType(a), connections[a]) << a;
    }
    EXPECT_EQ(nad::gsm2tConnectionType(-1), C::NoNetwork);

    // The second argument separates home (1) from roaming (5), but it counts only while the first
    // is 1: with 0 and 5 the answer is plain disconnected.
    EXPECT_EQ(nad::gsm2NadInternetConnectionState(1, 1), InternetConnectionStatus::connected);
    EXPECT_EQ(nad::gsm2NadInternetConnectionState(1, 5), InternetConnectionStatus::connectedRoaming);
    EXPECT_EQ(nad::gsm2NadInternetConnectionState(0, 5), InternetConnectionStatus::disconnected);
    EXPECT_EQ(nad::gsm2NadInternetConnectionState(2, 1), InternetConnectionStatus::disconnected);

    using R = sap::RsapClientConnStatus;
    const R sap[] = {R::unknown, R::disconnected, R::connected, R::connecting, R::disconnecting, R::unknown};
    for (int s = 0; s <= 5; ++s) {
        EXPECT_EQ(nad::gsm2NadSapStatus(s), sap[s]) << s;
    }

    using F = NadAdapterInterface::CallForwardingType;
    EXPECT_EQ(nad::nadFT2gsm(F::AllCalls), 0);
    EXPECT_EQ(nad::nadFT2gsm(F::OnBusy), 1);
    EXPECT_EQ(nad::nadFT2gsm(F::OnNoAnswer), 2);
    EXPECT_EQ(nad::nadFT2gsm(F::OnUnreachable), 3);
    // A value outside the four named types still gets an answer, the one OnUnreachable has.
    EXPECT_EQ(nad::nadFT2gsm(static_cast<F>(9)), 3);
}

// Zero means the library accepted the request, so there is no status to report. A refusal passes
// through two steps: 5 becomes 30, which gsmErr2NadStatus turns into NoNetwork; the other results
// tried become 5000, which ends as NotSupported.
TEST(NadMapping, LibraryRefusalAnswersWithNoNetworkOrFailure) {
    EXPECT_FALSE(nad::refusalStatus(0));
    EXPECT_EQ(nad::refusalStatus(5), 30);
    EXPECT_EQ(nad::gsmErr2NadStatus(*nad::refusalStatus(5)), nad::Status::NoNetwork);
    for (int r : {-1, 1, 6, 4}) {
        EXPECT_EQ(nad::refusalStatus(r), 5000) << r;
        EXPECT_EQ(nad::gsmErr2NadStatus(*nad::refusalStatus(r)), nad::Status::NotSupported) << r;
    }
}

// The connect checks in their order: the first unmet condition decides.
TEST(NadMapping, ConnectInternetRefusalMatrix) {
    struct Row {
        int registration;
        int sim;
        bool readable;
        const char* apn;
        bool data;
        bool roamingData;
        int expected;  // -1: proceeds
        // Status 4 is shared by four different refusals, so only this text shows which check
        // answered.
        const char* reason;
    };
    // Some rows fail several checks to pin the order. Registration 5 with SIM state 1 and no data
    // permission gives 4 "no pin/sim", so the SIM is checked before the data permission. With both
    // permissions off, 18 wins over 17. Registration 1 without the roaming permission proceeds,
    // because that permission is asked for only at registration 5.
    const Row rows[] = {
        {0, 11, true, "internet", true, true, 4, "no network"},
        {2, 11, true, "internet", true, true, 4, "no network"},
        {4, 11, true, "internet", true, true, 4, "no network"},
        {1, 4, true, "internet", true, true, 4, "no pin/sim"},
        {5, 1, true, "internet", false, false, 4, "no pin/sim"},
        {1, 11, false, "internet", true, true, 4, "no access to apn"},
        {1, 11, true, "", true, true, 4, "no apn specified"},
        {1, 11, true, "internet", false, true, 18, "data connection is not permited"},
        {5, 11, true, "internet", false, false, 18, "data connection is not permited"},
        {5, 11, true, "internet", true, false, 17, "data connection is not permited in roaming"},
        {1, 11, true, "internet", true, false, -1, ""},
        {5, 11, true, "internet", true, true, -1, ""},
    };
    for (const Row& row : rows) {
        nad::ConnectConditions c;
        c.registrationState = row.registration;
        c.simState = row.sim;
        c.apnReadable = row.readable;
        c.accessPointName = row.apn;
        c.dataPermitted = row.data;
        c.roamingDataPermitted = row.roamingData;
        auto refusal = nad::connectRefusal(c);
        SCOPED_TRACE(testing::Message() << row.registration << "/" << row.sim << "/" << row.apn << "/"
                                        << row.data << "/" << row.roamingData);
        if (row.expected < 0) {
            EXPECT_FALSE(refusal);
        } else {
            // This must be an ASSERT: the next lines dereference the refusal, which is empty when
            // the connection may proceed. A failure here ends the test, so later rows are not
            // checked.
            ASSERT_TRUE(refusal);
            EXPECT_EQ(static_cast<int>(refusal->status), row.expected);
            EXPECT_STREQ(refusal->reason, row.reason);
        }
    }
}

// The gateway reads the same codes differently from gsmErr2NadStatus: 21 is notFound here but
// InvalidParameter there, and 30 is failed here but NoNetwork there. A change to one mapping must
// not be copied to the other.
TEST(HfMapping, CompletionCodeToStatus) {
    // Neighbouring codes do not form ranges: 21 is notFound, 22 is failed and 23 is invalidParam.
    // A range check in place of single codes would break these rows.
    const std::vector<std::pair<int, util::Status>> table = {
        {-1, util::Status::success},       {3, util::Status::notReady},      {4, util::Status::noSupported},
        {132, util::Status::noSupported},  {134, util::Status::noSupported}, {16, util::Status::invalidParam},
        {20, util::Status::invalidParam},  {23, util::Status::invalidParam}, {26, util::Status::invalidParam},
        {259, util::Status::invalidParam}, {21, util::Status::notFound},     {31, util::Status::timeout},
        {-2, util::Status::timeout},       {30, util::Status::failed},       {22, util::Status::failed},
        {0, util::Status::failed},         {5000, util::Status::failed},
    };
    for (const auto& row : table) {
        EXPECT_EQ(nad::convertClbkResult(row.first), row.second) << row.first;
    }
}

// The second argument decides whether an error is reported in detail: with false, every code gives
// CmeError::no, failures included.
TEST(HfMapping, CompletionCodeToCmeError) {
    // The index is the completion code, so the gaps must stay filled with unknown; entry 30, for
    // instance, is noNetworkService. With the size fixed at 33, a missing entry would not stop the
    // build but would leave a zero value at the end.
    const CmeError expected[33] = {
        CmeError::unknown,  // code 0
        CmeError::noConnection,
        CmeError::unknown,
        CmeError::opNotAllowed,
        CmeError::opNotSupported,
        CmeError::phSinPinRequired,
        CmeError::unknown,
        CmeError::unknown,
        CmeError::unknown,
        CmeError::unknown,
        CmeError::simNotInserted,
        CmeError::simPinRequired,
        CmeError::simPukRequired,
        CmeError::simFailure,
        CmeError::simBusy,
        CmeError::unknown,
        CmeError::incorrectPassword,
        CmeError::simPin2Required,
        CmeError::simPuk2Required,
        CmeError::unknown,
        CmeError::memoryFull,
        CmeError::invalidIndex,
        CmeError::unknown,
        CmeError::memoryFailure,
        CmeError::textStringToLong,
        CmeError::invalidCharsInTextString,
        CmeError::dialStringToLong,
        CmeError::invalidCharsInDialString,
        CmeError::unknown,
        CmeError::unknown,
        CmeError::noNetworkService,
        CmeError::unknown,
        CmeError::networkNotAllowed,
    };
    for (int code = 0; code <= 32; ++code) {
        EXPECT_EQ(nad::mapGsm2HfCmeError(code, true), expected[code]) << code;
        EXPECT_EQ(nad::mapGsm2HfCmeError(code, false), CmeError::no) << code;
    }
    // One step beyond either end of the table still answers unknown, and for -1 the false flag
    // again takes precedence.
    EXPECT_EQ(nad::mapGsm2HfCmeError(-1, true), CmeError::unknown);
    EXPECT_EQ(nad::mapGsm2HfCmeError(33, true), CmeError::unknown);
    EXPECT_EQ(nad::mapGsm2HfCmeError(-1, false), CmeError::no);
}

TEST(HfMapping, HoldActionsAndCallStates) {
    // The library's action numbers skip 2 and 4, and the last two hold actions share 6, so the
    // action cannot be passed through as a plain cast.
    const int actions[] = {0, 1, 3, 5, 6, 6};
    for (int a = 0; a <= 5; ++a) {
        EXPECT_EQ(nad::toGsmCallMgmAction(static_cast<hf::HoldAction>(a)), actions[a]) << a;
    }
    // Read both arrays by call state: 0 and 1 count as a call with no setup, 2 to 5 as a setup
    // with no call, 6 and 7 as neither. State 4, for example, gives setup 1 and call 0. The two
    // indicators are never both set for one state.
    const unsigned char setup[] = {0, 0, 2, 3, 1, 1, 0, 0};
    const unsigned char call[] = {1, 1, 0, 0, 0, 0, 0, 0};
    for (int s = 0; s <= 7; ++s) {
        EXPECT_EQ(nad::toHFCallSetupIndicator(s), setup[s]) << s;
        EXPECT_EQ(nad::toHFCallStatusIndicator(s), call[s]) << s;
        EXPECT_EQ(nad::toHFCallStatus(s), s <= 5 ? static_cast<hf::CallStatus>(s) : hf::CallStatus::none)
            << s;
    }
    EXPECT_EQ(nad::toHFHeldStatusIndicator(0, 0), 0);
    // The first argument alone does not raise the indicator: 2 with a second argument of 0 still
    // gives 0.
    EXPECT_EQ(nad::toHFHeldStatusIndicator(2, 0), 0);
    EXPECT_EQ(nad::toHFHeldStatusIndicator(1, 1), 1);
    EXPECT_EQ(nad::toHFHeldStatusIndicator(0, 2), 2);
}

}  // namespace
