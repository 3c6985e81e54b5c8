// Feature modules (calls, network, SMS, packet data) over the memory port: the library is
// brought up against a table of module answers, then each behaviour is a byte-exact script
// of commands and replies, with no pty and no sleeping.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "nad/gsmlib/gsm/gsm_base.h"
#include "nad/gsmlib/gsm/gsm_calls.h"
#include "nad/gsmlib/gsm/gsm_network.h"
#include "nad/gsmlib/gsm/gsm_phonebook.h"
#include "nad/gsmlib/gsm/gsm_sms.h"
#include "nad/gsmlib/module/gsm_inet.h"
#include "nad/gsmlib/module/gsm_module.h"
#include "nad/gsmlib/platform/gsm_log.h"
#include "nad/gsmlib/test/AtScript.h"
#include "nad/gsmlib/test/MemPort.h"
#include "nad/gsmlib/test/ModuleAnswers.h"

using gsmtest::Background;
using gsmtest::Exchange;
using gsmtest::MemPort;
using gsmtest::ok;

namespace {

// Brings the whole library up on an in-memory port and then plays tables of scripted exchanges
// against the calls, network, SMS and packet data modules. For each Case, play starts the request,
// runs its script, waits for the completion value in g_done and checks the resulting state. The
// cases of one table share the same running library, so each starts from the state the previous
// one left, and their order matters.
const char kPort[] = "/dev/ttyMEM";

// Last completion value of a request (0 until it completes).
int g_done = 0;
// Completion values are -1 for success, a positive module error such as 30, or -2 when the module
// did not answer in time. 0 is free to mean that nothing has completed.
void onDone(int error) {
    g_done = error;
}
void onAccept(int error, int) {
    g_done = error;
}
void onSmsDone(int cms, void*, int) {
    g_done = cms;
}
gsm_netlist_t g_list;
// The search callback has no error argument, so it reports success itself. The list is copied so
// that the check can read it after the callback has returned.
void onSearch(gsm_netlist_t* list) {
    g_list = *list;
    g_done = -1;
}

// One scripted behaviour: the request (its immediate result checked), the exchanges, then
// the completion value and a check of the state afterwards.
struct Case {
    const char* name;
    std::function<int()> request;
    int accepted;
    // An exchange pairs the command expected from the library with the pieces of the answer. An
    // exchange without a command delivers text the module sends on its own, such as RING.
    std::vector<Exchange> script;
    // Stays 0 for a case that makes no request or whose request is refused, as no completion is
    // expected then.
    int completion;
    std::function<bool()> after;
};

class FeatureScriptTest : public ::testing::Test {
protected:
    // The SIM must be ready before the other modules are initialised. The second wait lasts until
    // the network is registered, SMS is ready and the SMS centre number is known, so that bring-up
    // commands do not mix with the byte-exact scripts.
    void SetUp() override {
        InitAtEngine();
        ASSERT_NE(gsmtest::attachMemPort(mem, kPort), nullptr);
        ASSERT_NE(InitBase(kPort), nullptr);
        ASSERT_TRUE(up([] { return gsm_GetPinState() == SIM_READY; }));
        ASSERT_NE(InitNetwork(kPort), nullptr);
        ASSERT_NE(gsm_InitCalls(kPort, 1), nullptr);
        ASSERT_NE(gsm_InitPhonebook(kPort), nullptr);
        ASSERT_NE(gsm_InitSms(kPort), nullptr);
        ASSERT_NE(gsm_InitInet(kPort), nullptr);
        ASSERT_TRUE(up([] {
            char sca[40];
            return gsm_GetNetStat() == 1 && gsm_SIMisReady() == 1 && gsm_SmsCenterGet(sca, sizeof(sca)) == 0;
        }));
    }
    // Runs each case on this brought-up library, one after the other.
    void play(const std::vector<Case>& cases) {
        for (const auto& c : cases) {
            // Without this reset, the -1 of the previous case would pass for the completion of
            // this one.
            g_done = 0;
            EXPECT_EQ(c.request(), c.accepted) << c.name;
            EXPECT_EQ(gsmtest::playScript(mem, c.script, gsmtest::modulePolls(), 700), "") << c.name;
            // The callback may come some ticks after the last exchange, so the engine keeps
            // running, with its regular polls answered, until the value appears.
            gsmtest::tickAnswering(
                mem, gsmtest::modulePolls(), [&c] { return g_done == c.completion; }, 50);
            EXPECT_EQ(g_done, c.completion) << c.name;
            if (c.after) {
                EXPECT_TRUE(c.after()) << c.name;
            }
        }
    }
    bool up(const std::function<bool()>& done) {
        return gsmtest::tickAnswering(mem, gsmtest::moduleAnswers(), done, 3000);
    }
    // The modules are closed in the reverse order of their start, and the port and the engine go
    // last because the modules work through them. The APN reader is reset since it is set globally
    // by one test.
    void TearDown() override {
        gsm_InetSetApnReader(nullptr);
        gsm_CloseInet();
        gsm_CloseSms();
        gsm_ClosePhonebook();
        gsm_CloseCalls();
        CloseNetwork();
        CloseBase();
        eng_DestroyIOInterface(kPort);
        DeinitAtEngine();
    }
    MemPort mem;
};

// The state follows the third field of +CLCC: 2 is dialing, 0 active and 4 incoming. An OK without
// any +CLCC line means that no call is left, which brings the count back to 0. Hanging up needs
// the call made by the first cases, and accepting needs the incoming one.
TEST_F(FeatureScriptTest, Calls) {
    play({
        {"dial",
         [] { return gsm_Dial("0301234567", onDone); },
         0,
         {{"ATD0301234567;\r\n", {ok()}}, {"AT+CLCC\r\n", {ok("+CLCC: 1,0,2,0,0,\"0301234567\",129")}}},
         -1,
         [] { return gsm_GetNumberCalls() == 1 && gsm_GetFirstCallState() == CALL_DIALING; }},
        {"remote side answers",
         [] { return 0; },
         0,
         {{"AT+CLCC\r\n", {ok("+CLCC: 1,0,0,0,0,\"0301234567\",129")}}},
         0,
         [] { return gsm_GetFirstCallState() == CALL_ACTIVE; }},
        {"hang up",
         [] { return gsm_RejectCall(onAccept); },
         0,
         {{"ATH\r\n", {ok()}}, {"AT+CLCC\r\n", {ok()}}},
         -1,
         [] { return gsm_GetNumberCalls() == 0; }},
        {"incoming and accepted",
         [] { return 0; },
         0,
         {{"", {"\r\nRING\r\n", "\r\n+CLIP: \"+4930111\",145\r\n"}},
          {"AT+CLCC\r\n", {ok("+CLCC: 1,1,4,0,0,\"+4930111\",145")}}},
         0,
         [] { return gsm_GetFirstCallState() == CALL_INCOMING; }},
        {"accept", [] { return gsm_AcceptCall(onAccept); }, 0, {{"ATA\r\n", {ok()}}}, -1, nullptr},
        {"refused dial",
         [] { return gsm_Dial("0309999", onDone); },
         0,
         {{"ATD0309999;\r\n", {"\r\n+CME ERROR: 30\r\n"}}},
         30,
         nullptr},
    });
}

// With UCS2, four hex digits stand for one character, so 0054 becomes T and 0065 becomes e. The
// groups behind the double comma list supported modes and formats, not networks, so two entries
// are expected. In +CREG the second value is the registration: 1 is the home network, 5 is
// roaming.
TEST_F(FeatureScriptTest, Network) {
    play({
        {"search with names in UCS2",
         [] { return gsm_NetworkSearch(onSearch); },
         0,
         {{"AT+CREG?\r\n", {ok("+CREG: 2,1,\"1A2B\",\"01C3D4E5\",7")}},
          {"AT+COPS=?\r\n",
           {ok("+COPS: (2,\"00540065006C0065006B006F006D002E00640065\",\"005400440047\",\"26201\",7),"
               "(3,\"0056006F006400610066006F006E0065002E00640065\",\"0056006F006400610066006F006E0065\","
               "\"26202\",2),,(0-4),(0-2)")}}},
         -1,
         [] {
             return g_list.count == 2 && std::string(g_list.entries[0].name) == "Telekom.de" &&
                    g_list.entries[0].status == 2 && std::string(g_list.entries[1].name) == "Vodafone.de";
         }},
        {"manual selection",
         [] { return gsm_NetworkSelect(1, 26202, onDone); },
         0,
         {{"AT+COPS=1,2,\"26202\"\r\n", {ok()}}, {"AT\r\n", {ok()}}},
         -1,
         nullptr},
        {"roaming in the next poll",
         [] { return 0; },
         0,
         {{"AT+CREG?\r\n", {ok("+CREG: 2,5,\"1A2B\",\"01C3D4E5\",7")}}},
         0,
         [] { return gsm_GetNetStat() == 5; }},
    });
}

// The length in AT+CMGS leaves out the leading SMS centre octet: the PDU has 16 octets, so 15 is
// announced. The digits are swapped in pairs (49 17 becomes 94 71), 1440 minutes are coded as 143
// + (1440 - 720) / 30 = 167 = A7, and the two 7-bit letters pack into C8 34. When no prompt comes,
// ESC leaves the input mode and the request ends with -2.
TEST_F(FeatureScriptTest, Sms) {
    // Static, so that the lambdas can use it without a capture, and ended by a zero.
    static const uc_char_t kHi[] = {'H', 'i', 0};
    play({
        {"send, prompt cut in two",
         [] { return gsm_SMSSend("+4917612345", kHi, 1440, SMS_SEND_AUTO, onSmsDone); },
         0,
         {{"AT+CMGS=15\r\n", {"\r\n>", " "}}, {"0015000A9194711632540000A702C834\x1A\r\n", {ok("+CMGS: 7")}}},
         -1,
         nullptr},
        {"prompt never comes: ESC",
         [] { return gsm_SMSSend("+4917612345", kHi, 1440, SMS_SEND_AUTO, onSmsDone); },
         0,
         {{"AT+CMGS=15\r\n", {}}, {"\x1B", {}}},
         -2,
         nullptr},
        {"refused",
         [] { return gsm_SMSSend("+4917612345", kHi, 1440, SMS_SEND_AUTO, onSmsDone); },
         0,
         {{"AT+CMGS=15\r\n", {"\r\n+CMS ERROR: 500\r\n"}}},
         500,
         nullptr},
    });
}

// Connecting and disconnecting each get an OK first and then a +CGEV event sent by the module
// itself. A second connect returns 6 at once, sends no command and completes nothing. In
// +CGCONTRDP the address and its mask share one string of eight numbers.
TEST_F(FeatureScriptTest, PacketData) {
    // Has to be in place before the connect request, as it supplies the access point data for the
    // connection.
    gsm_InetSetApnReader(gsmtest::readTestApn);
    play({
        {"connect",
         [] { return gsm_SetInternetConnection(1, onDone); },
         0,
         {{"AT+CGACT=1\r\n", {ok()}}, {"", {"\r\n+CGEV: ME PDN ACT 1\r\n"}}},
         -1,
         [] { return gsm_GetConnectionStatus() == 1; }},
        {"address of the connection",
         [] { return 0; },
         0,
         {{"AT+CGDCONT?\r\n", {ok("+CGDCONT: 1,\"IP\",\"internet.test\",\"0.0.0.0\",0,0")}},
          {"AT+UIPADDR=\r\n", {ok("+UIPADDR: 1,\"inm0\",\"10.20.30.1\",\"\"")}},
          {"AT+CGCONTRDP\r\n",
           {ok("+CGCONTRDP: "
               "1,5,\"internet.test\",\"10.20.30.40.255.255.255.0\",\"10.20.30.1\",\"8.8.8.8\"")}}},
         0,
         nullptr},
        {"already connected", [] { return gsm_SetInternetConnection(1, onDone); }, 6, {}, 0, nullptr},
        {"disconnect",
         [] { return gsm_SetInternetConnection(0, onDone); },
         0,
         {{"AT+CGATT=0\r\n", {ok()}}, {"", {"\r\n+CGEV: ME PDN DEACT 1\r\n"}}},
         -1,
         [] { return gsm_GetConnectionStatus() != 1; }},
    });
}

}  // namespace
