// The stand-in's audio gateway with a simulated unit: service level connection, commands as
// events, results as text, response records handed back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "simulator/btkit/BtKitControl.h"
#include "simulator/btkit/HfgPeer.h"

namespace {

struct Seen {
    uint8_t event;
    std::string text;
    uint16_t reason;
    AtResults* response;
};

// Static because onEvent is a plain function without a context pointer. SetUp empties it, so no
// test sees the events of another.
std::vector<Seen>& seen() {
    static std::vector<Seen> events;
    return events;
}

// Which member of p->p is read depends on the event. Raw data is copied by its length, not up to a
// zero byte.
void onEvent(HfgChannel*, HfgCallbackParms* p) {
    Seen s{p->event, "", p->reason, nullptr};
    if (p->event == HFG_EVENT_DIAL_NUMBER) {
        s.text = p->p.phoneNumber;
    } else if (p->event == HFG_EVENT_AT_COMMAND_DATA) {
        s.text.assign(reinterpret_cast<const char*>(p->p.data->rawData), p->p.data->dataLen);
    } else if (p->event == HFG_EVENT_RESPONSE_COMPLETE) {
        s.response = p->p.response;
    }
    seen().push_back(s);
}

class HfgKit : public ::testing::Test {
protected:
    void SetUp() override {
        btkit::reset();
        // From here on the tests call pump() before they look for events.
        btkit::setPumped(true);
        seen().clear();
        ASSERT_EQ(HFG_RegisterEx(&channel, &registration), BT_STATUS_SUCCESS);
    }
    void TearDown() override { btkit::reset(); }
    std::vector<uint8_t> events() {
        std::vector<uint8_t> out;
        for (const auto& s : seen()) {
            out.push_back(s.event);
        }
        return out;
    }
    // Brings the link up and then empties the event list, so a test counts only its own events. A
    // failed ASSERT merely leaves this helper, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    void connect() {
        btkit::hfgUnitConnect(0, unit);
        btkit::pump();
        ASSERT_EQ(events(), std::vector<uint8_t>{HFG_EVENT_SERVICE_CONNECT_REQ});
        EXPECT_EQ(HFG_ConnectionRsp(&channel, 1, &unit), BT_STATUS_PENDING);
        btkit::pump();
        btkit::pump();
        ASSERT_TRUE(btkit::hfgUnitConnected(0));
        seen().clear();
    }

    HfgChannel channel{};
    HfgRegistration registration{onEvent};
    BD_ADDR unit = btkit::makeAddress(0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x01);
};

TEST_F(HfgKit, ServiceLevelConnectionRunsInsideTheKit) {
    btkit::hfgUnitConnect(0, unit);
    btkit::pump();
    ASSERT_EQ(HFG_ConnectionRsp(&channel, 1, &unit), BT_STATUS_PENDING);
    btkit::pump();
    btkit::pump();
    EXPECT_TRUE(btkit::hfgUnitConnected(0));
    const auto received = btkit::hfgUnitReceived(0);
    // Must stop the test when it fails, as the fixed indexes below would otherwise read past the
    // end.
    ASSERT_GE(received.size(), 9u);
    EXPECT_EQ(received[0], "+BRSF: " + std::to_string(HFG_GetLocalFeatures()));
    EXPECT_EQ(received[4], "+CIND: 0,0,0,0,0,0,0");
    EXPECT_EQ(received.back(), "OK");
    const auto e = events();
    ASSERT_FALSE(e.empty());
    EXPECT_EQ(e.front(), HFG_EVENT_SERVICE_CONNECT_REQ);
    EXPECT_EQ(e.back(), HFG_EVENT_SERVICE_CONNECTED);
    EXPECT_EQ(HFG_UnitFeatures(&channel), btkit::kUnitFeatures);
}

TEST_F(HfgKit, CommandsBecomeEventsAndResultsBecomeText) {
    ASSERT_NO_FATAL_FAILURE(connect());
    btkit::hfgUnitSend(0, "ATD0123456789;");
    // No table or prefix of the decoder knows this command, so it arrives whole as raw data, while
    // the dial command above loses its "ATD" and ";".
    btkit::hfgUnitSend(0, "AT+XYZ=1");
    btkit::pump();
    ASSERT_EQ(seen().size(), 2u);
    EXPECT_EQ(seen()[0].event, HFG_EVENT_DIAL_NUMBER);
    EXPECT_EQ(seen()[0].text, "0123456789");
    EXPECT_EQ(seen()[1].event, HFG_EVENT_AT_COMMAND_DATA);
    EXPECT_EQ(seen()[1].text, "AT+XYZ=1");
    seen().clear();

    AtResults record{};
    // Asks for extended errors; without them renderResult writes a plain "ERROR" and leaves out
    // the 21.
    btkit::hfgUnitSend(0, "AT+CMEE=1");
    btkit::pump();
    EXPECT_EQ(HFG_SendHfResults(&channel, AT_ERROR, 21, 0, &record, false), BT_STATUS_PENDING);
    EXPECT_EQ(btkit::hfgUnitReceived(0).back(), "+CME ERROR: 21");
    btkit::pump();
    ASSERT_EQ(seen().back().event, HFG_EVENT_RESPONSE_COMPLETE);
    // The kit hands back the address it was given, so the record has to live until this event has
    // been delivered.
    EXPECT_EQ(seen().back().response, &record);
    EXPECT_EQ(HFG_SendHfResults(&channel, AT_OK, 0, 0, nullptr, false), 18);
}

TEST_F(HfgKit, IndicatorsAreKeptAndReportedWhenTheyChange) {
    AtResults record{};
    // Refused for want of a link, yet the value is kept: it reads 1 once the link is up.
    EXPECT_EQ(HFG_SetIndicatorValue(&channel, HFG_IND_SERVICE, 1, &record), BT_STATUS_NO_CONNECTION);
    ASSERT_NO_FATAL_FAILURE(connect());
    EXPECT_EQ(btkit::hfgIndicators(0)[HFG_IND_SERVICE], 1);
    EXPECT_EQ(HFG_SetIndicatorValue(&channel, HFG_IND_CALL, 1, &record), BT_STATUS_PENDING);
    EXPECT_EQ(btkit::hfgUnitReceived(0).back(), "+CIEV: 2,1");
    // Repeating the value changes nothing, so the call returns success at once instead of pending.
    EXPECT_EQ(HFG_SetIndicatorValue(&channel, HFG_IND_CALL, 1, &record), BT_STATUS_SUCCESS);
    // Indicators run from 1 to 7, so 9 is refused.
    EXPECT_EQ(HFG_SetIndicatorValue(&channel, 9, 1, &record), 18);
}

TEST_F(HfgKit, DisconnectionReportsItsReason) {
    ASSERT_NO_FATAL_FAILURE(connect());
    EXPECT_EQ(HFG_DisconnectServiceLink(&channel), BT_STATUS_PENDING);
    btkit::pump();
    ASSERT_EQ(seen().size(), 1u);
    EXPECT_EQ(seen()[0].event, HFG_EVENT_SERVICE_DISCONNECTED);
    EXPECT_EQ(seen()[0].reason, 1);
    // The link is already gone, so a second request finds nothing to drop. The registration
    // outlives the link and is removed separately below.
    EXPECT_EQ(HFG_DisconnectServiceLink(&channel), BT_STATUS_NO_CONNECTION);
    EXPECT_EQ(HFG_Deregister(&channel), BT_STATUS_SUCCESS);
    EXPECT_EQ(HFG_Deregister(&channel), BT_STATUS_NOT_FOUND);
}

TEST_F(HfgKit, RoleSwitchMakesTheUnitMaster) {
    ASSERT_NO_FATAL_FAILURE(connect());
    BtRemoteDevice* remDev = ME_FindRemoteDeviceP(unit.addr);
    ASSERT_NE(remDev, nullptr);
    EXPECT_EQ(remDev->role, 1);
    // Pending means that the switch has only been requested; the new role is checked after pump().
    EXPECT_EQ(ME_SwitchRole(remDev), BT_STATUS_PENDING);
    btkit::pump();
    EXPECT_EQ(remDev->role, 0);
}

}  // namespace
