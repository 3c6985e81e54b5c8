// What a closing module owes (the SIM leaves: every module but Base and SAP closes, and opens again
// 20 ticks later): every request under way at the module is answered once, with an error, whatever
// step it has reached, and the module works again once it is open. One table lists the requests of
// each module that closes; the sweep closes the module at every step of each: before each of the
// request's commands is written, while each is unanswered (its answer then comes late), and while the
// request waits for an unsolicited result. The engine runs by hand on a memory port. What each
// module owes is listed (owed() below), and the sweep fails where a request of the list is not reached.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "nad/gsmlib/gsm/gsm_audio.h"
#include "nad/gsmlib/gsm/gsm_base.h"
#include "nad/gsmlib/gsm/gsm_calls.h"
#include "nad/gsmlib/gsm/gsm_clbook.h"
#include "nad/gsmlib/gsm/gsm_controll.h"
#include "nad/gsmlib/gsm/gsm_network.h"
#include "nad/gsmlib/gsm/gsm_phonebook.h"
#include "nad/gsmlib/gsm/gsm_sms.h"
#include "nad/gsmlib/module/gsm_inet.h"
#include "nad/gsmlib/platform/os_wrapp.h"
#include "nad/gsmlib/test/MemPort.h"
#include "nad/gsmlib/test/ModuleAnswers.h"
#include "testing/SweepTally.h"
#include "util/tarn_time.h"

namespace moduleclose {
namespace {

using gsmtest::MemPort;
using gsmtest::ok;

const char kPort[] = "/dev/ttyMEM";
constexpr int kSuccess = -1;

// Answers of the request under test: how many, and the error value of the last.
int g_answers = 0;
int g_error = 0;
void answered(int error) {
    ++g_answers;
    g_error = error;
}
void onError(int error) {
    answered(error);
}
void onErrorZero(int error, int) {
    answered(error);
}
void onValue(int, int error) {
    answered(error);
}
void onText(const char*, int error) {
    answered(error);
}
void onForwarding(int, const char*, int error) {
    answered(error);
}
void onDone(int cme, void*, int) {
    answered(cme);
}
// A search has no error value: an empty list is its failure.
void onSearch(gsm_netlist_t* list) {
    answered(list->count > 0 ? kSuccess : 100);
}

gsm_apncfg_t accessPoint() {
    gsm_apncfg_t cfg;
    gsmtest::readTestApn(&cfg);
    return cfg;
}

// One request of a module that closes.
struct Request {
    const char* name;
    uint32_t module;                             // the feature bit of the module that owes the answer
    std::function<int()> start;                  // 0: accepted
    std::vector<std::string> own;                // prefixes of the request's own commands
    std::map<std::string, std::string> replies;  // the module's answer to an own command (else OK)
    std::string event;                           // an unsolicited result the request waits for
    std::vector<std::string> kept = {};          // own commands that go even after the close
};

const uc_char_t kHi[] = {'H', 'i', 0};

const char* moduleName(uint32_t module) {
    switch (module) {
        case GSM_FEAT_CALLS:
            return "calls";
        case GSM_FEAT_NET:
            return "network";
        case GSM_FEAT_AUDIO:
            return "audio";
        case GSM_FEAT_INET:
            return "packet data";
        case GSM_FEAT_SMS:
            return "SMS";
        case GSM_FEAT_PHBOOK:
            return "phonebooks";
        default:
            return "?";
    }
}

// The modules and what they owe, as this sweep finds them, each by its module and the name of its
// row. The test shell and the local call lists owe nothing (no request waits on them). A disconnect
// goes as a connect, and the other requests of SMS and the phonebooks as the message sent and the
// entry written; the message store's reload and the SIM's book being read are swept by
// SmsCloseTest.cpp.
const std::vector<std::string>& owed() {
    static const std::vector<std::string> list = {
        "calls: dial",
        "calls: accept",
        "calls: hang up",
        "calls: conference",
        "calls: DTMF",
        "calls: set call waiting",
        "calls: query call waiting",
        "calls: query call forwarding",
        "network: network search",
        "network: network selection",
        "network: set CLIR",
        "network: query CLIR",
        "network: set RAT",
        "network: query RAT",
        "network: operator name",
        "audio: I2S rate",
        "audio: set alert sound mode",
        "audio: query alert sound mode",
        "packet data: connect",
        "packet data: read a parameter of the SIM",
        "packet data: access point",
        "SMS: send an SMS",
        "phonebooks: write a phonebook entry",
    };
    return list;
}

const std::vector<Request>& requests() {
    static const std::vector<Request> table = {
        {"dial", GSM_FEAT_CALLS, [] { return gsm_Dial("0301234567", onError); }, {"ATD"}, {}, ""},
        {"accept", GSM_FEAT_CALLS, [] { return gsm_AcceptCall(onErrorZero); }, {"ATA"}, {}, ""},
        {"hang up", GSM_FEAT_CALLS, [] { return gsm_RejectCall(onErrorZero); }, {"ATH", "AT+CHUP"}, {}, ""},
        {"conference", GSM_FEAT_CALLS, [] { return gsm_CallManage(5, 0, onError); }, {"AT+CHLD"}, {}, ""},
        {"DTMF", GSM_FEAT_CALLS, [] { return gsm_SendDtmf(0, "12", 100, onValue); }, {"AT+VTS"}, {}, ""},
        {"set call waiting",
         GSM_FEAT_CALLS,
         [] { return gsm_SetCallWaiting(1, onError); },
         {"AT+CCWA"},
         {},
         ""},
        {"query call waiting",
         GSM_FEAT_CALLS,
         [] { return gsm_GetCallWaiting(onValue); },
         {"AT+CCWA"},
         {{"AT+CCWA", ok("+CCWA: 1,1")}},
         ""},
        {"query call forwarding",
         GSM_FEAT_CALLS,
         [] { return gsm_CallForwardingControl(2, 0, nullptr, 0, onForwarding); },
         {"AT+CCFC"},
         {{"AT+CCFC", ok("+CCFC: 0,1")}},
         ""},
        {"network search",
         GSM_FEAT_NET,
         [] { return gsm_NetworkSearch(onSearch); },
         {"AT+COPS=?"},
         {{"AT+COPS=?", ok("+COPS: (2,\"Telekom.de\",\"TDG\",\"26201\",7),,(0-4),(0-2)")}},
         ""},
        {"network selection",
         GSM_FEAT_NET,
         [] { return gsm_NetworkSelect(0, 0, onError); },
         {"AT+COPS=0"},
         {},
         ""},
        {"set CLIR", GSM_FEAT_NET, [] { return gsm_SetCLIR(1, onError); }, {"AT+CLIR="}, {}, ""},
        {"query CLIR",
         GSM_FEAT_NET,
         [] { return gsm_GetCLIR(onValue); },
         {"AT+CLIR?"},
         {{"AT+CLIR?", ok("+CLIR: 1,1")}},
         ""},
        // Flight mode is left again whatever became of the setting.
        {"set RAT",
         GSM_FEAT_NET,
         [] { return gsm_SetRAT(3, 2, onError); },
         {"AT+CFUN", "AT+URAT="},
         {},
         "",
         {"AT+CFUN"}},
        {"query RAT",
         GSM_FEAT_NET,
         [] { return gsm_GetRAT(onValue); },
         {"AT+URAT?"},
         {{"AT+URAT?", ok("+URAT: 1,2")}},
         ""},
        {"operator name",
         GSM_FEAT_NET,
         [] { return gsm_GetNameOfOperator(26201, onText); },
         {"AT+COPN"},
         {{"AT+COPN", ok("+COPN: \"26201\",\"Telekom.de\"")}},
         ""},
        {"I2S rate", GSM_FEAT_AUDIO, [] { return gsm_SetSamplingRate(1, onError); }, {"AT+UI2S=8"}, {}, ""},
        {"set alert sound mode",
         GSM_FEAT_AUDIO,
         [] { return gsm_SetSideTone(1, onError); },
         {"AT+CALM="},
         {},
         ""},
        {"query alert sound mode",
         GSM_FEAT_AUDIO,
         [] { return gsm_GetSideTone(onValue); },
         {"AT+CALM?"},
         {{"AT+CALM?", ok("+CALM: 0")}},
         ""},
        {"connect",
         GSM_FEAT_INET,
         [] { return gsm_SetInternetConnection(1, onError); },
         {"AT+CGACT=1"},
         {},
         "\r\n+CGEV: ME PDN ACT 1\r\n"},
        {"read a parameter of the SIM",
         GSM_FEAT_INET,
         [] { return gsm_GetS32NVParam(1, onValue); },
         {},  // on the local database's port
         {},
         ""},
        {"access point",
         GSM_FEAT_INET,
         [] {
             static const gsm_apncfg_t cfg = accessPoint();
             return gsm_SetInternetConnectionParam(1, &cfg, onError);
         },
         {"AT+CGDCONT="},
         {},
         ""},
        {"send an SMS",
         GSM_FEAT_SMS,
         [] { return gsm_SMSSend("+4917612345", kHi, 1440, SMS_SEND_AUTO, onDone); },
         {"AT+CMGS", "0015"},
         {{"AT+CMGS", "\r\n> "}, {"0015", ok("+CMGS: 7")}},
         ""},
        {"write a phonebook entry",
         GSM_FEAT_PHBOOK,
         [] { return gsm_PbSave(0, 1, "Ann", "+4930123", 0, onDone); },
         {"AT+CPBW=1"},
         {},
         ""},
    };
    return table;
}

// Where the module closes: before the request's own command `index` is written, while it is
// written and unanswered, or (index past the last command) while the request waits for its event.
struct Step {
    int index;
    bool unanswered;
};

class ModuleCloseTest : public ::testing::Test {
protected:
    void SetUp() override {
        tarn_time_set_scale(0.01);  // the sleeps of the modules' closes
        // The local database keeps its files below the working directory.
        const std::string dir =
            std::string(std::getenv("TARN_ROOT")) + "/moduleclose" + std::to_string(getpid());
        mkdir(dir.c_str(), 0700);
        ASSERT_EQ(chdir(dir.c_str()), 0);
        gsm_InetSetApnReader(gsmtest::readTestApn);
        InitAtEngine();
        ASSERT_NE(gsmtest::attachMemPort(mem, kPort), nullptr);
        {
            OswLibLock lock;
            ASSERT_NE(InitBase(kPort), nullptr);
        }
        ASSERT_TRUE(settle([] { return gsm_GetPinState() == SIM_READY; }));
        {
            OswLibLock lock;
            ASSERT_NE(gsm_InitLocalCallList(), nullptr);
        }
        for (uint32_t module :
             {GSM_FEAT_NET, GSM_FEAT_AUDIO, GSM_FEAT_CALLS, GSM_FEAT_PHBOOK, GSM_FEAT_SMS, GSM_FEAT_INET}) {
            ASSERT_TRUE(open(module)) << module;
        }
    }
    void TearDown() override {
        {
            OswLibLock lock;
            gsm_CloseModules(kClosing | GSM_FEAT_LOCALCL, kClosing | GSM_FEAT_LOCALCL);
            CloseBase();
        }
        eng_DestroyIOInterface(kPort);
        DeinitAtEngine();
        gsm_InetSetApnReader(nullptr);
        tarn_time_set_scale(0);
    }

    static constexpr uint32_t kClosing =
        GSM_FEAT_NET | GSM_FEAT_AUDIO | GSM_FEAT_CALLS | GSM_FEAT_PHBOOK | GSM_FEAT_SMS | GSM_FEAT_INET;

    // Starts the module, under the library's lock as the library's own start does.
    static bool start(uint32_t module) {
        OswLibLock lock;
        switch (module) {
            case GSM_FEAT_NET:
                return InitNetwork(kPort) != nullptr;
            case GSM_FEAT_AUDIO:
                return gsm_InitAudio(kPort) != nullptr;
            case GSM_FEAT_CALLS:
                return gsm_InitCalls(kPort, 1) != nullptr;
            case GSM_FEAT_PHBOOK:
                return gsm_InitPhonebook(kPort) != nullptr && gsm_lInitPhonebook("ClIf") != nullptr;
            case GSM_FEAT_SMS:
                return gsm_InitSms(kPort) != nullptr;
            case GSM_FEAT_INET:
                return gsm_InitInet(kPort) != nullptr;
            default:
                return false;
        }
    }
    // Opens the module and runs until it takes requests.
    bool open(uint32_t module) {
        if (!start(module)) {
            return false;
        }
        switch (module) {
            case GSM_FEAT_NET:
                return settle([] { return gsm_GetNetStat() == 1; });
            case GSM_FEAT_AUDIO:
                return settle([] {
                    int rate = 0;
                    return gsm_GetSamplingRate(&rate) == 0 && rate != 255;
                });
            case GSM_FEAT_PHBOOK:
                return settle([] { return gsm_SIMisReady() == 1 && gsm_lSIMisReady() == 1; });
            case GSM_FEAT_SMS:
                return settle([] {
                    char sca[40];
                    return gsm_SmsCenterGet(sca, sizeof(sca)) == 0;
                });
            case GSM_FEAT_INET:
                // A connect that reached the module before it closed locks new ones for 90 s.
                settle([] { return false; }, 90000 / 20 + 50);
                return true;
            default:
                return settle([] { return true; });
        }
    }
    // The packet-data module closes and opens with the phonebooks, as in the library, since its
    // parameters go through the local phonebook's port.
    static uint32_t withPort(uint32_t module) {
        return module == GSM_FEAT_PHBOOK ? module | GSM_FEAT_INET : module;
    }
    void close(uint32_t module) {
        OswLibLock lock;
        gsm_CloseModules(withPort(module), withPort(module));
    }
    bool openAgain(uint32_t module) {
        return open(module) && (withPort(module) == module || open(GSM_FEAT_INET));
    }
    void reopen(uint32_t module) {
        close(module);
        ASSERT_TRUE(openAgain(module)) << module;
    }

    // A complete line the engine wrote (CR LF, or the Ctrl-Z after a PDU), or "".
    std::string takeLine() {
        std::size_t end = mem.written.find_first_of("\n\x1A");
        if (end == std::string::npos) {
            return "";
        }
        std::string line = mem.written.substr(0, end + 1);
        mem.written.erase(0, end + 1);
        return line;
    }
    static bool startsWith(const std::string& text, const std::string& prefix) {
        return text.compare(0, prefix.size(), prefix) == 0;
    }
    static bool isOwn(const Request& r, const std::string& line) {
        for (const auto& prefix : r.own) {
            if (startsWith(line, prefix)) {
                return true;
            }
        }
        return false;
    }
    static std::string replyTo(const Request& r, const std::string& line) {
        for (const auto& [prefix, reply] : r.replies) {
            if (startsWith(line, prefix)) {
                return reply;
            }
        }
        return ok();
    }
    // What a typical module answers to everything else.
    void answerOther(const std::string& line) {
        if (startsWith(line, "AT+UI2S?")) {
            mem.toEngine += ok("+UI2S: 8,1,0,1,0");
            return;
        }
        for (const auto& b : gsmtest::moduleAnswers()) {
            if (startsWith(line, b.prefix)) {
                mem.toEngine += b.reply;
                return;
            }
        }
    }

    // Runs the engine, answering every command, until done() holds and the module has gone quiet
    // (its start-up commands are answered), or the ticks run out.
    bool settle(const std::function<bool()>& done, int maxTicks = 3000) {
        int quiet = 0;
        for (int n = 0; n < maxTicks; ++n) {
            if (done() && quiet > 50) {
                return true;
            }
            ++quiet;
            for (std::string line = takeLine(); !line.empty(); line = takeLine()) {
                answerOther(line);
                quiet = 0;
            }
            gsmtest::ticks(1);
        }
        return done();
    }

    // Runs the request's exchange: the module answers each own command as the table says, and
    // everything else as a typical module does. Stops once `stop` own commands were answered (one
    // tick later, so that the answer is taken), or once own command `hold` is written (it is kept in
    // held and not answered), or (unless `whole`) once the request is answered; -1 disables a stop.
    // With neither stop, the request's event is sent when the exchange has gone quiet. Returns the
    // own commands answered.
    int exchange(const Request& r, int stop, int hold, std::string* held = nullptr, bool whole = false,
                 std::vector<std::string>* ownLines = nullptr) {
        int answeredOwn = 0;
        int quiet = 0;
        bool eventSent = false;
        for (int n = 0; n < 2000; ++n) {
            for (std::string line = takeLine(); !line.empty(); line = takeLine()) {
                if (!isOwn(r, line)) {
                    answerOther(line);
                    continue;
                }
                quiet = 0;
                if (answeredOwn == hold) {
                    if (held != nullptr) {
                        *held = line;
                    }
                    return answeredOwn;
                }
                mem.toEngine += replyTo(r, line);
                ++answeredOwn;
                if (ownLines != nullptr) {
                    ownLines->push_back(line);
                }
            }
            gsmtest::ticks(1);
            if (answeredOwn == stop || (g_answers > 0 && !whole)) {
                return answeredOwn;
            }
            if (stop < 0 && hold < 0 && !r.event.empty() && !eventSent && ++quiet > 100) {
                mem.toEngine += r.event;
                eventSent = true;
            }
        }
        return answeredOwn;
    }

    // The request as the module answers it in full: the own commands answered before its answer
    // came (into ownLines), and whether it waited for its event after them.
    std::vector<Step> steps(const Request& r, std::vector<std::string>& ownLines) {
        g_answers = 0;
        EXPECT_EQ(r.start(), 0);
        const int commands = exchange(r, -1, -1, nullptr, false, &ownLines);
        EXPECT_EQ(g_answers, 1);
        EXPECT_EQ(g_error, kSuccess);
        std::vector<Step> out;
        if (r.own.empty()) {
            out.push_back({0, false});  // its command is still queued
        }
        for (int i = 0; i < commands; ++i) {
            out.push_back({i, false});
            out.push_back({i, true});
        }
        if (!r.event.empty()) {
            out.push_back({commands, false});
        }
        return out;
    }

    MemPort mem;
};

TEST_F(ModuleCloseTest, EveryRequestIsAnsweredOnceWhenItsModuleClosesAtAnyStep) {
    testkit::SweepTally tally(owed(), true);
    for (const Request& r : requests()) {
        SCOPED_TRACE(r.name);
        std::vector<std::string> ownLines;
        const std::vector<Step> all = steps(r, ownLines);
        ASSERT_FALSE(all.empty());
        for (const Step& step : all) {
            SCOPED_TRACE("own command " + std::to_string(step.index) +
                         (step.unanswered ? ", unanswered" : ""));
            ASSERT_NO_FATAL_FAILURE(reopen(r.module));
            g_answers = 0;
            ASSERT_EQ(r.start(), 0);
            std::string held;
            if (step.index > 0 || step.unanswered) {
                exchange(r, step.unanswered ? -1 : step.index, step.unanswered ? step.index : -1, &held);
            }
            ASSERT_EQ(g_answers, 0) << "answered before the step";
            // What the engine wrote before the close is answered after it.
            const std::string writtenBefore = mem.written;
            mem.written.clear();
            close(r.module);
            EXPECT_EQ(g_answers, 1);
            EXPECT_NE(g_error, kSuccess);
            // The module's late answers, and whatever else comes, reach nobody; a command the
            // request had not sent yet is not sent at all.
            mem.toEngine += held.empty() ? "" : replyTo(r, held);
            std::string after;
            for (std::size_t end = writtenBefore.find_first_of("\n\x1A"), from = 0; end != std::string::npos;
                 from = end + 1, end = writtenBefore.find_first_of("\n\x1A", from)) {
                const std::string line = writtenBefore.substr(from, end + 1 - from);
                if (isOwn(r, line)) {
                    mem.toEngine += replyTo(r, line);
                } else {
                    answerOther(line);
                }
            }
            std::vector<std::string> sentAfter;
            exchange(r, -1, -1, nullptr, true, &sentAfter);
            EXPECT_EQ(g_answers, 1);
            if (!step.unanswered && step.index < static_cast<int>(ownLines.size())) {
                const std::string& notSent = ownLines[static_cast<std::size_t>(step.index)];
                const bool kept = std::any_of(r.kept.begin(), r.kept.end(), [&](const std::string& prefix) {
                    return startsWith(notSent, prefix);
                });
                if (!kept) {
                    EXPECT_EQ(std::count(sentAfter.begin(), sentAfter.end(), notSent), 0) << notSent;
                }
            }
            // The module opens again and answers the same request.
            ASSERT_TRUE(openAgain(r.module));
            g_answers = 0;
            ASSERT_EQ(r.start(), 0);
            exchange(r, -1, -1);
            EXPECT_EQ(g_answers, 1);
            EXPECT_EQ(g_error, kSuccess);
        }
        tally.reached(std::string(moduleName(r.module)) + ": " + r.name);
    }
    EXPECT_TRUE(tally.complete());
}

}  // namespace
}  // namespace moduleclose
