// Module bytes through the engine into the feature modules' answer and unsolicited-line
// handlers: the library is brought up once on a memory port; each input first starts one
// request (its first byte picks it), then its pieces (split at 0xFF) are the module's
// output, one piece per engine tick, whatever the engine wrote. Afterwards every command is
// answered with OK until the engine is quiet, so the next input starts from a settled state.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>

#include "nad/gsmlib/gsm/gsm_base.h"
#include "nad/gsmlib/gsm/gsm_calls.h"
#include "nad/gsmlib/gsm/gsm_network.h"
#include "nad/gsmlib/gsm/gsm_phonebook.h"
#include "nad/gsmlib/gsm/gsm_sms.h"
#include "nad/gsmlib/module/gsm_inet.h"
#include "nad/gsmlib/test/AtScript.h"
#include "nad/gsmlib/test/MemPort.h"
#include "nad/gsmlib/test/ModuleAnswers.h"

namespace {

const char kPort[] = "/dev/ttyMEM";

void onDial(int) {}
void onAccept(int, int) {}
void onSearch(gsm_netlist_t*) {}
void onSms(int, void*, int) {}
void onInet(int) {}

gsmtest::MemPort& upLibrary() {
    static gsmtest::MemPort mem;
    InitAtEngine();
    gsmtest::attachMemPort(mem, kPort);
    InitBase(kPort);
    if (!gsmtest::tickAnswering(
            mem, gsmtest::moduleAnswers(), [] { return gsm_GetPinState() == SIM_READY; }, 3000)) {
        std::abort();
    }
    InitNetwork(kPort);
    gsm_InitCalls(kPort, 1);
    gsm_InitPhonebook(kPort);
    gsm_InitSms(kPort);
    gsm_InitInet(kPort);
    gsm_InetSetApnReader(gsmtest::readTestApn);
    if (!gsmtest::tickAnswering(
            mem, gsmtest::moduleAnswers(), [] { return gsm_GetNetStat() == 1; }, 3000)) {
        std::abort();
    }
    return mem;
}

void startRequest(uint8_t which) {
    static const uc_char_t kText[] = {'H', 'i', 0};
    switch (which % 8) {
        case 1:
            gsm_Dial("0301234567", onDial);
            break;
        case 2:
            gsm_AcceptCall(onAccept);
            break;
        case 3:
            gsm_RejectCall(onAccept);
            break;
        case 4:
            gsm_NetworkSearch(onSearch);
            break;
        case 5:
            gsm_SMSSend("+4917612345", kText, 1440, SMS_SEND_AUTO, onSms);
            break;
        case 6:
            gsm_SetInternetConnection(1, onInet);
            break;
        case 7:
            gsm_SetInternetConnection(0, onInet);
            break;
        default:
            break;
    }
}

// Answers whatever the engine writes with OK until it has been quiet for a while.
void settle(gsmtest::MemPort& mem) {
    int quiet = 0;
    for (int n = 0; n < 2000 && quiet < 40; ++n) {
        if (mem.written.empty()) {
            ++quiet;
        } else {
            quiet = 0;
            mem.written.clear();
            mem.toEngine += gsmtest::ok();
        }
        gsmtest::ticks(1);
    }
    mem.toEngine.clear();
    mem.written.clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static gsmtest::MemPort& mem = upLibrary();
    if (size == 0) {
        return 0;
    }
    mem.readChunk = 512;
    startRequest(data[0]);
    std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::size_t from = 0;
    while (from <= rest.size()) {
        std::size_t to = rest.find('\xff', from);
        if (to == std::string::npos) {
            to = rest.size();
        }
        mem.written.clear();
        mem.toEngine += rest.substr(from, to - from);
        gsmtest::ticks(1);
        from = to + 1;
    }
    settle(mem);
    return 0;
}
