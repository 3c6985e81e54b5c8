#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bluesdk-linux/bluesdk_port.h"
#include "simulator/btkit/BtKitControl.h"
#include "simulator/btkit/ControllerControl.h"
#include "util/tarn_time.h"

namespace {

std::mutex g_mutex;
std::vector<int> g_events;
std::thread::id g_thread;

void onEvent(const BtEvent* event) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_events.push_back(event->eType);
    g_thread = std::this_thread::get_id();
}

bool waitForEvent(int type, int ms = 2000) {
    for (int i = 0; i < ms; ++i) {
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            for (int e : g_events)
                if (e == type)
                    return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& c : btkit::calls())
        out.push_back(c.function);
    return out;
}

class BtKitTest : public ::testing::Test {
protected:
    void SetUp() override {
        btkit::reset();
        std::lock_guard<std::mutex> lock(g_mutex);
        g_events.clear();
    }
    void TearDown() override {
        OS_Deinit();
        btkit::reset();
    }
    BtHandler m_handler{onEvent, 0};
};

TEST_F(BtKitTest, StartUpAnnouncesInitializedOnTheStackThread) {
    ASSERT_TRUE(OS_Init());
    ASSERT_EQ(ME_RegisterGlobalHandler(&m_handler), BT_STATUS_SUCCESS);
    EXPECT_TRUE(waitForEvent(BTEVENT_HCI_INITIALIZED));
    EXPECT_NE(g_thread, std::this_thread::get_id());
    auto n = names();
    ASSERT_GE(n.size(), 5u);
    EXPECT_EQ(n[0], "EVM_Init");
    EXPECT_EQ(n[1], "RADIO_Init");
    EXPECT_EQ(n[2], "HCI_Reset");
}

TEST_F(BtKitTest, StartUpFailureAndSilence) {
    btkit::setStartup(btkit::Startup::Failed);
    ASSERT_TRUE(OS_Init());
    ME_RegisterGlobalHandler(&m_handler);
    EXPECT_TRUE(waitForEvent(BTEVENT_HCI_FAILED));
    OS_Deinit();
    EXPECT_TRUE(waitForEvent(BTEVENT_HCI_DEINITIALIZED, 1));

    btkit::reset();
    g_events.clear();
    btkit::setStartup(btkit::Startup::Silent);
    ASSERT_TRUE(OS_Init());
    ME_RegisterGlobalHandler(&m_handler);
    EXPECT_FALSE(waitForEvent(BTEVENT_HCI_INITIALIZED, 50));
}

TEST_F(BtKitTest, PumpedModeDeliversOnlyWhenPumped) {
    btkit::setPumped(true);
    ME_RegisterGlobalHandler(&m_handler);
    BtEvent event{};
    event.eType = BTEVENT_LINK_CONNECT_IND;
    btkit::inject(event);
    EXPECT_TRUE(g_events.empty());
    EXPECT_EQ(btkit::pump(), 1u);
    EXPECT_EQ(g_events, std::vector<int>{BTEVENT_LINK_CONNECT_IND});
}

TEST_F(BtKitTest, ScriptedResultsAndCompletionEvents) {
    btkit::setPumped(true);
    ME_RegisterGlobalHandler(&m_handler);
    btkit::queueResults("ME_SetAccessibleModeNC", {BT_STATUS_IN_PROGRESS});
    EXPECT_EQ(ME_SetAccessibleModeNC(3, nullptr), BT_STATUS_IN_PROGRESS);
    EXPECT_EQ(btkit::pump(), 0u);
    EXPECT_EQ(ME_SetAccessibleModeNC(3, nullptr), BT_STATUS_PENDING);
    EXPECT_EQ(btkit::pump(), 1u);
    EXPECT_EQ(g_events, std::vector<int>{BTEVENT_ACCESSIBLE_CHANGE});

    btkit::setCompletion("ME_SetAccessibleModeC", false);
    EXPECT_EQ(ME_SetAccessibleModeC(0, nullptr), BT_STATUS_PENDING);
    EXPECT_EQ(btkit::pump(), 0u);

    auto recorded = btkit::calls("ME_SetAccessibleModeNC");
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[0].args, std::vector<long long>{3});
}

TEST_F(BtKitTest, HciCommandsCompleteWithTheirReturnParameters) {
    btkit::setPumped(true);
    static std::vector<uint8_t> seen;
    seen.clear();
    MeCommandToken token{};
    token.callback = [](const BtEvent* e) {
        seen.assign(e->p.meToken->p.parms, e->p.meToken->p.parms + e->p.meToken->p.parmLen);
    };
    token.in.hciCommand = 0x1405;
    ASSERT_EQ(ME_SendHciCommandSync(&token), BT_STATUS_PENDING);
    EXPECT_EQ(btkit::pendingHciCommands(), 1u);
    ASSERT_TRUE(btkit::completeHci(0, {0x2A, 0x00, 0xC4}));
    btkit::pump();
    EXPECT_EQ(seen, (std::vector<uint8_t>{1, 0x05, 0x14, 0, 0x2A, 0x00, 0xC4}));
    EXPECT_FALSE(btkit::completeHci(0, {}));
}

// Read RSSI and Read Link Quality answered by the controller model: a link's figures (plausible
// ones, or those a test gave), Unknown Connection Identifier (2) for a handle without a link.
TEST_F(BtKitTest, RadioFigureReadsAnswerByTheLinkOfTheHandle) {
    btkit::setPumped(true);
    btkit::RemoteDesc plain;
    plain.address = btkit::makeAddress(1, 1, 1, 1, 1, 1);
    plain.state = BDS_CONNECTED;
    plain.aclHandle = 0x21;
    btkit::RemoteDesc given = plain;
    given.address = btkit::makeAddress(2, 2, 2, 2, 2, 2);
    given.aclHandle = 0x0122;
    btkit::RemoteDesc away = plain;
    away.address = btkit::makeAddress(3, 3, 3, 3, 3, 3);
    away.state = BDS_DISCONNECTED;
    away.aclHandle = 0x23;
    for (const auto& d : {plain, given, away})
        btkit::addDevice(d);
    btkit::setLinkFigures(given.address, -71, 190);
    static std::vector<uint8_t> seen;
    const struct {
        uint16_t opcode, handle;
        std::vector<uint8_t> answer;
    } cases[] = {
        {0x1405, 0x21, {1, 0x05, 0x14, 0, 0x21, 0x00, 0xCC}},  // -52 dBm
        {0x1403, 0x21, {1, 0x03, 0x14, 0, 0x21, 0x00, 236}},
        {0x1405, 0x0122, {1, 0x05, 0x14, 0, 0x22, 0x01, 0xB9}},  // -71 dBm
        {0x1403, 0x0122, {1, 0x03, 0x14, 0, 0x22, 0x01, 190}},
        {0x1405, 0x23, {1, 0x05, 0x14, 0x02, 0x23, 0x00, 0}},
        {0x1403, 0x7F, {1, 0x03, 0x14, 0x02, 0x7F, 0x00, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.handle);
        seen.clear();
        MeCommandToken token{};
        token.callback = [](const BtEvent* e) {
            seen.assign(e->p.meToken->p.parms, e->p.meToken->p.parms + e->p.meToken->p.parmLen);
        };
        token.in.hciCommand = c.opcode;
        token.in.parmLen = 2;
        token.in.parms[0] = static_cast<uint8_t>(c.handle & 0xFF);
        token.in.parms[1] = static_cast<uint8_t>(c.handle >> 8);
        ASSERT_EQ(ME_SendHciCommandSync(&token), BT_STATUS_PENDING);
        btkit::pump();
        EXPECT_EQ(seen, c.answer);
    }
    // Held, a read waits like any other command.
    btkit::holdLinkReads(true);
    MeCommandToken held{};
    held.in.hciCommand = 0x1405;
    held.in.parmLen = 2;
    held.in.parms[0] = 0x21;
    ASSERT_EQ(ME_SendHciCommandSync(&held), BT_STATUS_PENDING);
    EXPECT_EQ(btkit::pendingHciCommands(), 1u);
    ASSERT_TRUE(btkit::completeHci(0, {0x21, 0x00, 0xC4}));
    btkit::pump();
}

TEST_F(BtKitTest, DeviceListWalkFindAndDelete) {
    btkit::RemoteDesc a;
    a.address = btkit::makeAddress(1, 2, 3, 4, 5, 6);
    a.paired = true;
    btkit::RemoteDesc b;
    b.address = btkit::makeAddress(7, 8, 9, 10, 11, 12);
    b.state = BDS_CONNECTED;
    b.aclHandle = 0x2A;
    btkit::addDevice(a);
    btkit::addDevice(b);

    std::vector<BtDeviceContext*> seen;
    BtDeviceContext* ctx = nullptr;
    while (DS_EnumDeviceList(&ctx) == BT_STATUS_SUCCESS)
        seen.push_back(ctx);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0]->state & BDS_PAIRED, BDS_PAIRED);
    EXPECT_EQ(seen[0]->link, nullptr);
    ASSERT_NE(seen[1]->link, nullptr);
    EXPECT_EQ(ME_FindRemoteDeviceP(b.address.addr)->hciHandle, 0x2A);
    EXPECT_EQ(ME_FindRemoteDeviceP(a.address.addr), nullptr);

    char text[18];
    EXPECT_STREQ(bdaddr_ntoa(&a.address, text), "01:02:03:04:05:06");
    EXPECT_EQ(DS_DeleteDevice(&a.address), BT_STATUS_SUCCESS);
    EXPECT_EQ(DS_DeleteDevice(&a.address), BT_STATUS_DEVICE_NOT_FOUND);
    EXPECT_EQ(DS_FindDevice(&a.address), nullptr);
}

// A device asks to pair; the program's answer decides whether it ends paired, and the device lets
// its link go either way.
TEST_F(BtKitTest, PairingEndsWithTheProgramsAnswer) {
    const struct {
        bool pin;
        bool accept;
        std::vector<int> events;  // after the request
    } rows[] = {
        {false, true, {BTEVENT_SIMPLE_PAIRING_COMPLETE, BTEVENT_PAIRING_COMPLETE, BTEVENT_LINK_DISCONNECT}},
        {false, false, {BTEVENT_SIMPLE_PAIRING_COMPLETE, BTEVENT_PAIRING_COMPLETE, BTEVENT_LINK_DISCONNECT}},
        {true, true, {BTEVENT_PAIRING_COMPLETE, BTEVENT_LINK_DISCONNECT}},
        {true, false, {BTEVENT_PAIRING_COMPLETE, BTEVENT_LINK_DISCONNECT}},
    };
    const BD_ADDR phone = btkit::makeAddress(0, 0x11, 0x22, 0x33, 0x44, 0x55);
    static uint32_t shown;
    static uint8_t errCode;
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.pin) + std::to_string(row.accept));
        btkit::reset();
        btkit::setPumped(true);
        g_events.clear();
        BtHandler pairing{[](const BtEvent* event) {
                              onEvent(event);
                              shown = event->p.userIoReq.numeric;
                          },
                          0};
        BtHandler global{[](const BtEvent* event) {
                             onEvent(event);
                             if (event->eType == BTEVENT_PAIRING_COMPLETE) {
                                 errCode = event->errCode;
                             }
                         },
                         0};
        ME_RegisterGlobalHandler(&global);
        SEC_RegisterPairingHandler(&pairing);
        row.pin ? btkit::requestPinPairing(phone) : btkit::requestPairing(phone, 123456);
        btkit::pump();
        ASSERT_EQ(g_events, (std::vector<int>{BTEVENT_LINK_CONNECT_IND,
                                              row.pin ? BTEVENT_PIN_REQ : BTEVENT_CONFIRM_NUMERIC_REQ}));
        EXPECT_EQ(shown, row.pin ? 0u : 123456u);
        BtRemoteDevice* remote = ME_FindRemoteDeviceP(phone.addr);
        ASSERT_NE(remote, nullptr);
        g_events.clear();
        const uint8_t pin[] = {'1', '2', '3', '4'};
        auto answer = [&] {
            return row.pin && row.accept ? SEC_SetPin(remote, pin, 4, 2)
                                         : SEC_UserConfirm(remote, row.accept, 2);
        };
        EXPECT_EQ(answer(), BT_STATUS_PENDING);
        answer();  // said again before the end: one end all the same
        btkit::pump();
        EXPECT_EQ(g_events, row.events);
        EXPECT_EQ(errCode, row.accept ? 0 : 5);
        EXPECT_EQ(ME_FindRemoteDeviceP(phone.addr), nullptr);
        ASSERT_NE(DS_FindDevice(&phone), nullptr);
        EXPECT_EQ(DS_FindDevice(&phone)->state & BDS_PAIRED, row.accept ? BDS_PAIRED : 0);
        // A second answer finds nothing pending.
        g_events.clear();
        SEC_UserConfirm(remote, true, 2);
        btkit::pump();
        EXPECT_TRUE(g_events.empty());
    }
}

// A device asks again only once its attempt under way has ended; an attempt the program leaves
// unanswered for 60 s the device gives up (error 5). An answer that comes as that wait runs out wins.
TEST_F(BtKitTest, DeviceAsksAgainOnlyAfterItsAttemptEnded) {
    btkit::setPumped(true);
    static std::vector<uint32_t> shown;
    static std::vector<uint8_t> ends;  // error codes of PAIRING_COMPLETE
    shown.clear();
    ends.clear();
    BtHandler pairing{[](const BtEvent* event) { shown.push_back(event->p.userIoReq.numeric); }, 0};
    BtHandler global{[](const BtEvent* event) {
                         if (event->eType == BTEVENT_PAIRING_COMPLETE) {
                             ends.push_back(event->errCode);
                         }
                     },
                     0};
    ME_RegisterGlobalHandler(&global);
    SEC_RegisterPairingHandler(&pairing);
    const BD_ADDR phone = btkit::makeAddress(0, 0x11, 0x22, 0x33, 0x44, 0x55);
    auto accept = [&] { SEC_UserConfirm(ME_FindRemoteDeviceP(phone.addr), true, 2); };
    auto after = [](uint64_t seconds) {
        tarn_time_advance_ms(seconds * 1000);
        btkit::pump();
    };
    for (uint32_t number : {1, 2, 3}) {
        btkit::requestPairing(phone, number);
    }
    btkit::pump();
    EXPECT_EQ(shown, std::vector<uint32_t>{1});

    tarn_time_advance_ms(30 * 1000);
    accept();
    btkit::pump();
    EXPECT_EQ(ends, std::vector<uint8_t>{0});
    EXPECT_EQ(shown, (std::vector<uint32_t>{1, 2}));
    after(30);  // the first attempt's wait runs out: nothing happens
    EXPECT_EQ(ends, std::vector<uint8_t>{0});

    tarn_time_advance_ms(30 * 1000);  // the second attempt's wait has run out...
    accept();                         // ...as the answer comes
    btkit::pump();
    EXPECT_EQ(ends, (std::vector<uint8_t>{0, 0}));
    EXPECT_EQ(shown, (std::vector<uint32_t>{1, 2, 3}));
    after(60);  // the third is left unanswered
    EXPECT_EQ(ends, (std::vector<uint8_t>{0, 0, 5}));
}

}  // namespace
