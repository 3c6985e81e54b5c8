/*
 * Drives the simulated Bluetooth connection manager and checks which events reach which handler,
 * with what status and error code; two further tests cover the XAD name lookup. The callbacks
 * append to two mutex-guarded vectors, and the tests read them back as copies. All but one of the
 * connection tests call pumped(), after which events are delivered when btkit::pump() runs; the
 * remaining one starts the stack with OS_Init and waits for its thread. The fixture resets the
 * simulator and the recordings before each test, so the calls within a test alone decide the
 * expected lists.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bluesdk-linux/bluesdk_port.h"
#include "simulator/btkit/BtKitControl.h"

namespace {

// One recorded callback. The error code is copied here because it lives in the handler, where a
// later event can overwrite it, and the thread name can only be taken while the callback runs.
struct Seen {
    CmgrHandler* handler;
    int event;
    int status;
    int errCode;
    std::string thread;
};

// Guards both vectors: with a real stack thread, callbacks append while the test thread polls.
std::mutex g_cmgrMutex;
std::vector<Seen> g_seen;
std::vector<int> g_global;

void onCmgr(CmgrHandler* handler, CmgrEvent event, BtStatus status) {
    // Linux thread names take up to 16 bytes with the terminator. The empty initial value is what
    // gets recorded if the lookup fails.
    char name[16] = "";
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard<std::mutex> lock(g_cmgrMutex);
    g_seen.push_back(Seen{handler, event, status, handler->errCode, name});
}

void onGlobal(const BtEvent* event) {
    std::lock_guard<std::mutex> lock(g_cmgrMutex);
    // Packs type and error into one number so that a test can compare a plain list. The two stay
    // separable as long as the error code is below 1000.
    g_global.push_back(event->eType * 1000 + event->errCode);
}

// Returns a copy, so callers can walk it while new events arrive. The mutex is not recursive, so a
// caller must not already hold it.
std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lock(g_cmgrMutex);
    return g_seen;
}

std::vector<int> events(const CmgrHandler* handler) {
    std::vector<int> out;
    for (const Seen& s : seen()) {
        if (s.handler == handler) {
            out.push_back(s.event);
        }
    }
    return out;
}

// Sleeps 1 ms up to 2000 times, so it gives up after about two seconds or a little more. The count
// is read again at the end, so an event that lands during the last sleep still counts. Extra
// events also give true; exact counts need their own check.
bool waitForEvents(std::size_t count) {
    for (int i = 0; i < 2000 && seen().size() < count; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return seen().size() >= count;
}

const BD_ADDR kPhone = btkit::makeAddress(0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F);

class CmgrTest : public ::testing::Test {
protected:
    void SetUp() override {
        btkit::reset();
        // Clearing comes after the simulator reset, so anything recorded up to that point is wiped
        // too.
        std::lock_guard<std::mutex> lock(g_cmgrMutex);
        g_seen.clear();
        g_global.clear();
    }
    void TearDown() override {
        // Also runs after pumped tests, which never call OS_Init. The handlers are fixture members
        // and are destroyed soon after, so no callback may still be using them when this returns.
        OS_Deinit();
        btkit::reset();
    }
    // Chooses manual delivery before registering anything. Both handlers share onCmgr and are told
    // apart by their address in the recording.
    void pumped() {
        btkit::setPumped(true);
        ASSERT_EQ(ME_RegisterGlobalHandler(&m_global), BT_STATUS_SUCCESS);
        ASSERT_EQ(CMGR_RegisterHandler(&m_a, onCmgr), BT_STATUS_SUCCESS);
        ASSERT_EQ(CMGR_RegisterHandler(&m_b, onCmgr), BT_STATUS_SUCCESS);
    }
    static BtRemoteDevice* phone(uint8_t state = BDS_DISCONNECTED, bool inRange = true) {
        btkit::RemoteDesc desc;
        desc.address = kPhone;
        desc.inRange = inRange;
        desc.state = state;
        // A disconnected device has no handle, so it gets 0; any other starting state gets 0x2A,
        // which ImmediateAndRefusedResults reads back as hciHandle.
        desc.aclHandle = state == BDS_DISCONNECTED ? 0 : 0x2A;
        return btkit::addDevice(desc);
    }
    // Raises an event as if it came from the phone. In pumped mode the handlers hear of it at the
    // next pump().
    static void inject(CmgrEvent event, uint8_t errCode = 0, uint8_t linkType = BLT_ESCO) {
        btkit::CmgrInjection in;
        in.address = kPhone;
        in.event = event;
        in.errCode = errCode;
        in.linkType = linkType;
        btkit::injectCmgr(in);
    }
    static std::vector<int> global() {
        std::lock_guard<std::mutex> lock(g_cmgrMutex);
        return g_global;
    }

    BtHandler m_global{onGlobal, 0};
    CmgrHandler m_a{};
    CmgrHandler m_b{};
};

// Uses no pumped(), so each step must wait for its event count before it looks at the link state
// that the stack thread changes.
TEST_F(CmgrTest, LinkEventsArriveOnTheStackThreadWithHandlerAndStatus) {
    phone();
    ASSERT_TRUE(OS_Init());
    ASSERT_EQ(CMGR_RegisterHandler(&m_a, onCmgr), BT_STATUS_SUCCESS);
    ASSERT_EQ(CMGR_RegisterHandler(&m_b, onCmgr), BT_STATUS_SUCCESS);

    ASSERT_EQ(CMGR_CreateDataLink(&m_a, &kPhone), BT_STATUS_PENDING);
    ASSERT_TRUE(waitForEvents(1));
    EXPECT_TRUE(CMGR_IsLinkUp(&m_a));
    EXPECT_FALSE(CMGR_IsLinkUp(&m_b));
    BtRemoteDevice* remDev = ME_FindRemoteDeviceP(kPhone.addr);
    ASSERT_NE(remDev, nullptr);
    EXPECT_EQ(remDev->state, BDS_CONNECTED);
    EXPECT_NE(remDev->hciHandle, 0);
    EXPECT_EQ(m_a.remDev, remDev);

    ASSERT_EQ(CmgrRegisterAudioHandler(&m_a, true), BT_STATUS_SUCCESS);
    ASSERT_EQ(CMGR_CreateAudioLink(&m_a), BT_STATUS_PENDING);
    ASSERT_TRUE(waitForEvents(2));
    EXPECT_TRUE(CMGR_IsAudioUp(&m_a));
    ASSERT_NE(m_a.scoConnect, nullptr);
    EXPECT_EQ(m_a.scoConnect->scoLinkType, BLT_ESCO);

    inject(CMEVENT_DATA_LINK_DIS, 0x08);
    // Losing the data link also takes the audio link down, so one injection adds two events: two
    // so far plus two makes four. The audio event comes first.
    ASSERT_TRUE(waitForEvents(4));
    EXPECT_FALSE(CMGR_IsLinkUp(&m_a));
    EXPECT_FALSE(CMGR_IsAudioUp(&m_a));
    EXPECT_EQ(ME_FindRemoteDeviceP(kPhone.addr), nullptr);
    EXPECT_EQ(m_a.remDev, remDev);  // still named by the disconnection event

    const std::vector<int> order{CMEVENT_DATA_LINK_CON_CNF, CMEVENT_AUDIO_LINK_CON, CMEVENT_AUDIO_LINK_DIS,
                                 CMEVENT_DATA_LINK_DIS};
    const auto all = seen();
    // Stops here on a wrong count, as the loop and all[3] below index by position.
    ASSERT_EQ(all.size(), order.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].event, order[i]) << i;
        EXPECT_EQ(all[i].handler, &m_a) << i;
        EXPECT_EQ(all[i].status, BT_STATUS_SUCCESS) << i;
        EXPECT_EQ(all[i].thread, "btstack") << i;
    }
    EXPECT_EQ(all[3].errCode, 0x08);
}

TEST_F(CmgrTest, DataLinkOutcomes) {
    struct Case {
        const char* name;
        bool inRange;
        // An empty list lets inRange decide the result. A queued outcome overrides it: the third
        // row is in range and still fails with 0x06.
        std::vector<btkit::Outcome> queued;
        int status;
        int errCode;
        bool up;
    };
    const Case cases[] = {
        {"in range", true, {}, BT_STATUS_SUCCESS, 0, true},
        {"out of range: page time-out", false, {}, BT_STATUS_FAILED, 0x04, false},
        {"scripted missing key", true, {{BT_STATUS_FAILED, 0x06}}, BT_STATUS_FAILED, 0x06, false},
    };
    for (const Case& c : cases) {
        // The rows share one fixture object, so the reset is repeated by hand. Without it,
        // registering m_a again would give BT_STATUS_IN_USE, and events from earlier rows would
        // spoil the count of one.
        SetUp();
        pumped();
        phone(BDS_DISCONNECTED, c.inRange);
        btkit::queueOutcomes("CMGR_CreateDataLink", c.queued);
        ASSERT_EQ(CMGR_CreateDataLink(&m_a, &kPhone), BT_STATUS_PENDING) << c.name;
        EXPECT_EQ(seen().size(), 0u) << c.name;
        btkit::pump();
        const auto all = seen();
        ASSERT_EQ(all.size(), 1u) << c.name;
        EXPECT_EQ(all[0].event, CMEVENT_DATA_LINK_CON_CNF) << c.name;
        EXPECT_EQ(all[0].status, c.status) << c.name;
        EXPECT_EQ(all[0].errCode, c.errCode) << c.name;
        // Set even when the connection failed, so a non-null remDev does not mean that the link is
        // up; CMGR_IsLinkUp tells that.
        EXPECT_NE(m_a.remDev, nullptr) << c.name;
        EXPECT_EQ(CMGR_IsLinkUp(&m_a), c.up) << c.name;
        // The global handler gets the same result. With event type 7, as in the XAD table below,
        // the out-of-range row gives 7 * 1000 + 4 = 7004.
        EXPECT_EQ(global(), std::vector<int>{BTEVENT_LINK_CONNECT_CNF * 1000 + c.errCode}) << c.name;
    }
}

TEST_F(CmgrTest, ImmediateAndRefusedResults) {
    pumped();
    phone(BDS_CONNECTED);
    EXPECT_EQ(CMGR_CreateDataLink(&m_a, &kPhone), BT_STATUS_SUCCESS);  // the ACL is already up
    EXPECT_TRUE(CMGR_IsLinkUp(&m_a));
    EXPECT_EQ(ME_FindRemoteDeviceP(kPhone.addr)->hciHandle, 0x2A);

    // The forced result wins although the ACL is up, and m_b is left without a device.
    btkit::setResult("CMGR_CreateDataLink", BT_STATUS_FAILED);
    EXPECT_EQ(CMGR_CreateDataLink(&m_b, &kPhone), BT_STATUS_FAILED);
    EXPECT_FALSE(CMGR_IsLinkUp(&m_b));
    EXPECT_EQ(m_b.remDev, nullptr);

    CmgrHandler stranger{};
    EXPECT_EQ(CMGR_CreateDataLink(&stranger, &kPhone), BT_STATUS_FAILED);
    EXPECT_EQ(CMGR_RegisterHandler(&m_a, onCmgr), BT_STATUS_IN_USE);
    // m_b has no data link, so its audio calls are refused. m_a has one but no audio link to
    // remove and no request waiting to be accepted.
    EXPECT_EQ(CmgrRegisterAudioHandler(&m_b, false), BT_STATUS_NO_CONNECTION);
    EXPECT_EQ(CMGR_CreateAudioLink(&m_b), BT_STATUS_NO_CONNECTION);
    EXPECT_EQ(CMGR_RemoveAudioLink(&m_a), BT_STATUS_NO_CONNECTION);
    EXPECT_EQ(CMGR_AcceptAudioLink(&m_a, 0), BT_STATUS_FAILED);

    // A link the manager did not open stays up when its handler lets go.
    EXPECT_EQ(CMGR_RemoveDataLink(&m_a), BT_STATUS_SUCCESS);
    EXPECT_EQ(m_a.remDev, nullptr);
    btkit::pump();
    EXPECT_NE(ME_FindRemoteDeviceP(kPhone.addr), nullptr);
    EXPECT_EQ(CMGR_DeregisterHandler(&m_a), BT_STATUS_SUCCESS);
    EXPECT_EQ(CMGR_DeregisterHandler(&m_a), BT_STATUS_NOT_FOUND);
    // Every result in this test came back as a return value; none was followed by a callback.
    EXPECT_TRUE(seen().empty());
}

// A link the manager opened is shared: it survives m_a letting go and drops when m_b, the last
// holder, does.
TEST_F(CmgrTest, AnOpenedLinkGoesDownWithItsLastHandler) {
    pumped();
    phone();
    ASSERT_EQ(CMGR_CreateDataLink(&m_a, &kPhone), BT_STATUS_PENDING);
    ASSERT_EQ(CMGR_CreateDataLink(&m_b, &kPhone), BT_STATUS_PENDING);  // joins the same set-up
    btkit::pump();
    EXPECT_EQ(events(&m_a), std::vector<int>{CMEVENT_DATA_LINK_CON_CNF});
    EXPECT_EQ(events(&m_b), std::vector<int>{CMEVENT_DATA_LINK_CON_CNF});

    EXPECT_EQ(CMGR_RemoveDataLink(&m_a), BT_STATUS_SUCCESS);
    btkit::pump();
    EXPECT_NE(ME_FindRemoteDeviceP(kPhone.addr), nullptr);
    EXPECT_EQ(CMGR_RemoveDataLink(&m_b), BT_STATUS_SUCCESS);
    btkit::pump();
    EXPECT_EQ(ME_FindRemoteDeviceP(kPhone.addr), nullptr);
    // The global handler still hears the disconnection, with the local-termination code, although
    // neither handler holds the link by then.
    EXPECT_EQ(global().back(), BTEVENT_LINK_DISCONNECT * 1000 + 0x16);
    EXPECT_EQ(seen().size(), 2u);  // released handlers hear nothing more
}

TEST_F(CmgrTest, AudioRequestsGoToTheRequestHandlerAndAcceptingBringsTheLinkUp) {
    pumped();
    phone(BDS_CONNECTED);
    ASSERT_EQ(CMGR_CreateDataLink(&m_a, &kPhone), BT_STATUS_SUCCESS);
    ASSERT_EQ(CMGR_CreateDataLink(&m_b, &kPhone), BT_STATUS_SUCCESS);
    ASSERT_EQ(CmgrRegisterAudioHandler(&m_a, true), BT_STATUS_SUCCESS);
    ASSERT_EQ(CmgrRegisterAudioHandler(&m_b, false), BT_STATUS_SUCCESS);
    // Only one handler may take audio requests, and m_a already does. The refusal leaves m_b's
    // earlier registration in place, as it still hears the connection below.
    EXPECT_EQ(CmgrRegisterAudioHandler(&m_b, true), BT_STATUS_IN_USE);

    inject(CMEVENT_AUDIO_LINK_REQ, 0, BLT_SCO);
    btkit::pump();
    EXPECT_EQ(events(&m_a), std::vector<int>{CMEVENT_AUDIO_LINK_REQ});
    EXPECT_TRUE(events(&m_b).empty());
    ASSERT_NE(m_a.scoConnect, nullptr);
    EXPECT_EQ(m_a.scoConnect->scoLinkType, BLT_SCO);

    // Refusing ends the request without an event; accepting the next one brings the link up.
    EXPECT_EQ(CMGR_AcceptAudioLink(&m_a, 0x0D), BT_STATUS_SUCCESS);
    // The refusal used up the request, so there is nothing left to accept.
    EXPECT_EQ(CMGR_AcceptAudioLink(&m_a, 0), BT_STATUS_FAILED);
    // Set before the next request so that the link it leads to carries these parameters; the air
    // mode and the two low voice-setting bits are checked below.
    ASSERT_EQ(CMGR_SetAudioDefaultParms(7), BT_STATUS_SUCCESS);
    inject(CMEVENT_AUDIO_LINK_REQ);
    btkit::pump();
    ASSERT_EQ(CMGR_AcceptAudioLink(&m_a, 0), BT_STATUS_PENDING);
    btkit::pump();
    // The extra parentheses keep the commas of the list from splitting the macro's arguments.
    EXPECT_EQ(events(&m_a),
              (std::vector<int>{CMEVENT_AUDIO_LINK_REQ, CMEVENT_AUDIO_LINK_REQ, CMEVENT_AUDIO_LINK_CON}));
    // m_b gets the connection but neither request, as it registered without asking for them.
    EXPECT_EQ(events(&m_b), std::vector<int>{CMEVENT_AUDIO_LINK_CON});
    EXPECT_TRUE(CMGR_IsAudioUp(&m_b));
    ASSERT_NE(m_b.scoConnect, nullptr);
    EXPECT_EQ(m_b.scoConnect->scoLinkType, BLT_ESCO);
    EXPECT_EQ(m_b.scoConnect->scoAirMode, BSAM_TRANSPARENT);
    EXPECT_EQ(m_b.scoConnect->scoVoiceSettings & 3, 3);

    // A failed set-up reports its HCI error; removal reports local termination.
    btkit::queueOutcomes("CMGR_CreateAudioLink", {{BT_STATUS_FAILED, 0x1E}});
    ASSERT_EQ(CMGR_RemoveAudioLink(&m_b), BT_STATUS_PENDING);
    btkit::pump();
    EXPECT_EQ(seen().back().event, CMEVENT_AUDIO_LINK_DIS);
    EXPECT_EQ(seen().back().errCode, 0x16);
    ASSERT_EQ(CMGR_CreateAudioLink(&m_b), BT_STATUS_PENDING);
    EXPECT_EQ(CMGR_CreateAudioLink(&m_b), BT_STATUS_IN_PROGRESS);
    btkit::pump();
    EXPECT_EQ(seen().back().event, CMEVENT_AUDIO_LINK_CON);
    // A failed set-up arrives as a connection event with a failed status, not as a disconnection,
    // so a handler must check the status before using the link.
    EXPECT_EQ(seen().back().status, BT_STATUS_FAILED);
    EXPECT_EQ(seen().back().errCode, 0x1E);
    EXPECT_FALSE(CMGR_IsAudioUp(&m_b));
}

TEST_F(CmgrTest, ForcedDisconnectionAndIncomingLinksReachTheHandlers) {
    pumped();
    // No phone() call comes first: the incoming link itself makes the device known and in range.
    inject(CMEVENT_DATA_LINK_CON_IND);
    btkit::pump();
    EXPECT_EQ(events(&m_a), std::vector<int>{CMEVENT_DATA_LINK_CON_IND});
    EXPECT_EQ(events(&m_b), std::vector<int>{CMEVENT_DATA_LINK_CON_IND});
    EXPECT_EQ(global(), std::vector<int>{BTEVENT_LINK_CONNECT_IND * 1000});
    BtRemoteDevice* remDev = ME_FindRemoteDeviceP(kPhone.addr);
    ASSERT_NE(remDev, nullptr);
    EXPECT_EQ(DS_FindDevice(&kPhone)->state & BDS_IN_RANGE, BDS_IN_RANGE);

    ASSERT_EQ(CMGR_CreateDataLink(&m_a, &kPhone), BT_STATUS_SUCCESS);
    ASSERT_EQ(ME_ForceDisconnectLinkWithReason(nullptr, remDev, 0x13, true), BT_STATUS_PENDING);
    btkit::pump();
    const auto all = seen();
    // Two incoming-link events plus one disconnection. Only m_a attached itself to the link, so
    // m_b does not hear it go down.
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[2].handler, &m_a);
    EXPECT_EQ(all[2].event, CMEVENT_DATA_LINK_DIS);
    EXPECT_EQ(all[2].errCode, 0x13);
    EXPECT_EQ(global().back(), BTEVENT_LINK_DISCONNECT * 1000 + 0x13);
    EXPECT_EQ(ME_FindRemoteDeviceP(kPhone.addr), nullptr);
}

TEST_F(CmgrTest, AHandlerDeregisteredBeforeDeliveryHearsNothing) {
    pumped();
    phone();
    ASSERT_EQ(CMGR_CreateDataLink(&m_a, &kPhone), BT_STATUS_PENDING);
    // Leaves between the request and its delivery. The confirmation must find its handler gone, as
    // the handler's storage belongs to the caller.
    ASSERT_EQ(CMGR_DeregisterHandler(&m_a), BT_STATUS_SUCCESS);
    btkit::pump();
    EXPECT_TRUE(seen().empty());
    EXPECT_EQ(ME_FindRemoteDeviceP(kPhone.addr), nullptr);  // nobody holds the new link
}

// Names are looked up by type and value together: 7 is LINK_CONNECT_CNF as a BtEventType but
// UNKNOWN as a BtStatus. An unlisted value or type, or a null type, gives UNKNOWN, never a null
// pointer.
TEST(Xad, NamesPerType) {
    struct Case {
        const char* type;
        uint32_t value;
        const char* name;
    };
    const Case cases[] = {
        {"BtStatus", 0, "SUCCESS"},
        {"BtStatus", 19, "IN_PROGRESS"},
        {"BtStatus", 7, "UNKNOWN"},
        {"HcStatus", 0x06, "MISSING_KEY"},
        {"HcStatus", 0x16, "LOCAL_TERMINATED"},
        {"HcStatus", 0x41, "UNKNOWN"},
        {"HcStatus", 0x106, "UNKNOWN"},  // not folded onto 0x06
        {"BtEventType", 101, "HCI_INITIALIZED"},
        {"BtEventType", 7, "LINK_CONNECT_CNF"},
        {"BtEventType", 70, "SDEVENT_QUERY_RSP"},
        {"BtEventType", 5, "UNKNOWN"},
        {"CmgrEvent", 1, "CMEVENT_DATA_LINK_CON_CNF"},
        {"CmgrEvent", 6, "CMEVENT_AUDIO_LINK_DIS"},
        {"CmgrEvent", 0, "UNKNOWN"},
        {"NoSuchType", 0, "UNKNOWN"},
        {nullptr, 0, "UNKNOWN"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(XAD_Decode(c.type, c.value), c.name) << (c.type ? c.type : "null") << " " << c.value;
    }
}

TEST(Xad, RegisteredTablesDecodeAndMayBeReplaced) {
    const XadEntry sap[] = {{0x81, "SAEVENT_CLIENT_OPEN"}, {0x83, "SAEVENT_CLIENT_CLOSED"}};
    ASSERT_EQ(XAD_RegisterDecoder("SapEvent", sap, 2), BT_STATUS_SUCCESS);
    const char* open = XAD_Decode("SapEvent", 0x81);
    EXPECT_STREQ(open, "SAEVENT_CLIENT_OPEN");
    EXPECT_STREQ(XAD_Decode("SapEvent", 0x82), "UNKNOWN");

    std::string name = "SAEVENT_CLIENT_CLOSE_IND";  // the kit keeps its own copy
    const XadEntry again[] = {{0x82, name.c_str()}};
    // Registering the same type again replaces its whole table instead of merging, so 0x82 gains a
    // name and 0x81 loses its own.
    ASSERT_EQ(XAD_RegisterDecoder("SapEvent", again, 1), BT_STATUS_SUCCESS);
    name.assign("changed");
    EXPECT_STREQ(XAD_Decode("SapEvent", 0x82), "SAEVENT_CLIENT_CLOSE_IND");
    EXPECT_STREQ(XAD_Decode("SapEvent", 0x81), "UNKNOWN");
    EXPECT_STREQ(open, "SAEVENT_CLIENT_OPEN");  // earlier names stay valid
    EXPECT_EQ(XAD_RegisterDecoder(nullptr, sap, 2), BT_STATUS_FAILED);
    EXPECT_EQ(XAD_RegisterDecoder("X", nullptr, 1), BT_STATUS_FAILED);
}

}  // namespace
