// The message store's own file: the first byte picks how the module answers, the rest is the
// store file of the SIM. Each input starts a fresh store over that file on a memory port (the
// library itself is brought up once), waits until it is ready, then uses what it loaded: looks
// up every entry and the parts of its message, receives further parts of the long messages,
// lists the boxes, deletes, marks and moves messages, reloads the inbox from the SIM, pushes one
// message to send, lets the sender and the remover run against the module's answers and moves
// time past the expiry of missing parts. The store is closed and its file removed before the
// next input.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "nad/gsmlib/gsm/gsm_base.h"
#include "nad/gsmlib/gsm/gsm_mas.h"
#include "nad/gsmlib/gsm/gsm_network.h"
#include "nad/gsmlib/gsm/gsm_phonebook.h"
#include "nad/gsmlib/gsm/gsm_sms.h"
#include "nad/gsmlib/test/MemPort.h"
#include "nad/gsmlib/test/ModuleAnswers.h"
#include "testing/TestRoot.h"
#include "util/tarn_platform.h"
#include "util/tarn_time.h"

namespace {

const char kPort[] = "/dev/ttyMEM";
// The store of the SIM that the module answers report (AT+CCID).
const char kStore[] = "./data/l89490200001234567890.mas";
const char* const kBoxes[] = {"inbox", "outbox", "draft", "sent"};

// The module's answers that the first byte of an input picks.
enum : uint8_t {
    kSimListFails = 1,  // AT+CPMS? fails: the store keeps its pending removals
    kDeleteEmpty = 2,   // AT+CMGD: the location is empty already (321)
    kDeleteFails = 4,   // AT+CMGD: an error (500), tried again later
    kSendFails = 8,     // the message data: an error (38)
    kExpire = 16,       // time moves on a day and a bit
    kDelete = 32,       // messages are deleted, marked and moved
};

struct Module {
    gsmtest::MemPort mem;
    uint8_t mode = 0;

    std::string reply(const std::string& line) const {
        auto starts = [&line](const char* prefix) { return line.rfind(prefix, 0) == 0; };
        if (starts("AT+CMGS=")) {
            return "\r\n> ";
        }
        if (starts("AT+CMGD=")) {
            return (mode & kDeleteEmpty)   ? "\r\n+CMS ERROR: 321\r\n"
                   : (mode & kDeleteFails) ? "\r\n+CMS ERROR: 500\r\n"
                                           : gsmtest::ok();
        }
        if (starts("AT+CPMS?")) {
            return (mode & kSimListFails) ? "\r\nERROR\r\n"
                                          : gsmtest::ok("+CPMS: \"SM\",0,20,\"SM\",0,20,\"SM\",0,20");
        }
        for (const auto& answer : gsmtest::moduleAnswers()) {
            if (starts(answer.prefix.c_str())) {
                return answer.reply;
            }
        }
        return gsmtest::ok();
    }

    // Answers what the engine wrote: command lines, and message data up to its Ctrl-Z (or the
    // escape that cancels it). True when it wrote anything.
    bool answer() {
        bool any = !mem.written.empty();
        for (;;) {
            mem.written.erase(0, mem.written.find_first_not_of("\r\n"));
            if (mem.written.empty()) {
                break;
            }
            if (mem.written.rfind("AT", 0) == 0) {
                const std::size_t end = mem.written.find("\r\n");
                if (end == std::string::npos) {
                    break;
                }
                mem.toEngine += reply(mem.written.substr(0, end));
                mem.written.erase(0, end + 2);
                continue;
            }
            const std::size_t end = mem.written.find_first_of("\x1a\x1b");
            if (end == std::string::npos) {
                break;
            }
            if (mem.written[end] == '\x1a') {
                mem.toEngine += (mode & kSendFails) ? "\r\n+CMS ERROR: 38\r\n" : gsmtest::ok("+CMGS: 7");
            }
            mem.written.erase(0, end + 1);
        }
        return any;
    }

    // Ticks and answers until done holds and the engine has been quiet for a while.
    template <class Done>
    void run(Done done, int limit = 3000) {
        int quiet = 0;
        for (int n = 0; n < limit && (quiet < 40 || !done()); ++n) {
            quiet = answer() ? 0 : quiet + 1;
            gsmtest::ticks(1);
        }
    }
};

// The store's files are written whole but not synced to the disk: they live as long as one input.
int noSync(const char*, void*) {
    return 1;
}

Module& upLibrary() {
    static Module module;
    testkit::enterFuzzRoot("gsm_mas_store_fuzz");
    if (chdir(std::getenv("TARN_ROOT")) != 0) {
        std::abort();
    }
    tarn_platform_set_sync_hook(noSync, nullptr);
    InitAtEngine();
    gsmtest::attachMemPort(module.mem, kPort);
    InitBase(kPort);
    module.run([] { return gsm_GetPinState() == SIM_READY; });
    InitNetwork(kPort);
    gsm_InitPhonebook(kPort);
    gsm_InitSms(kPort);
    auto up = [] { return gsm_GetNetStat() == 1 && gsm_SmsCenterGet(nullptr, 0) == 0; };
    module.run(up);
    if (!up()) {
        std::abort();
    }
    return module;
}

void onNote(ma_notification_t*) {}

int g_listedEntries = 0;
bool g_listed = false;
void onListing(ma_listing_t* rec) {
    if (rec->flags & MA_EV_CONTINUE) {
        rec->cont = 1;
    }
    g_listedEntries += (rec->flags & MA_EV_ENTRY) != 0;
    if (rec->flags & MA_EV_END) {
        g_listed = true;
    }
}

bool g_reloaded = false;
void onReload(int) {
    g_reloaded = true;
}

std::vector<gsm_smsentry_t> entriesOf(const char* name) {
    const ma_box_t* box = gsm_GetBox(name);
    const auto* list = static_cast<const gsm_smsentry_t*>(box->entries);
    return std::vector<gsm_smsentry_t>(list, list + box->count);
}

// Looks up every entry by its id and its reference, and the parts of its message.
void lookUp() {
    for (const char* name : kBoxes) {
        for (const gsm_smsentry_t& e : entriesOf(name)) {
            (void)gsm_GetEntryByUID(e.uid);
            (void)gsm_GetEntryByMrefSeqNo(e.ref, e.seq);
            for (int seq = 0; seq <= e.parts + 1; ++seq) {
                (void)gsm_GetMessagePart(&e, seq);
            }
        }
    }
}

// Receives the next part of each long message in the inbox, and one it holds already.
void receiveParts() {
    const std::vector<gsm_smsentry_t> inbox = entriesOf("inbox");
    for (std::size_t i = 0; i < inbox.size() && i < 8; ++i) {
        gsm_smsentry_t part = inbox[i];
        (void)gsm_StoreReceivedSms(&part);
        if (part.parts > 1) {
            part.seq = static_cast<uint8_t>(part.seq % part.parts + 1);
            part.uid = ~part.uid;
            (void)gsm_StoreReceivedSms(&part);
        }
    }
}

// Lists each box whole, then again broken off after its first entry.
void listBoxes(Module& module) {
    for (const char* name : {"inbox", "outbox", "draft", "sent", "msg"}) {
        for (const bool whole : {true, false}) {
            g_listed = false;
            g_listedEntries = 0;
            if (gsm_BoxLoad(gsm_GetBox(name), 0, 3, onListing) != 0) {
                continue;
            }
            if (!whole) {
                module.run([] { return g_listed || g_listedEntries > 0; });
                gsm_BreakBoxSync();
            }
            module.run([] { return g_listed; });
        }
    }
}

// Marks the last message of each box read and deletes its first; moves the first inbox entry to
// the drafts.
void deleteMarkAndMove() {
    for (const char* name : kBoxes) {
        const std::vector<gsm_smsentry_t> entries = entriesOf(name);
        if (!entries.empty()) {
            (void)gsm_SetReadStatus(entries.back().uid, 1);
            (void)gsm_DeleteMessage(entries.front().uid);
        }
    }
    const std::vector<gsm_smsentry_t> inbox = entriesOf("inbox");
    if (!inbox.empty()) {
        (void)gsm_MoveEntryToList(gsm_GetBox("draft"), &inbox.front());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Module& module = upLibrary();
    if (size == 0) {
        return 0;
    }
    module.mode = data[0];
    std::ofstream(kStore, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
    gsm_InitMAS(nullptr);
    module.run([] { return gsm_IsAdapterReady() != 0; });
    if (gsm_IsAdapterReady()) {
        gsm_RegisterMapNotification(onNote);
        lookUp();
        receiveParts();
        listBoxes(module);
        if (module.mode & kDelete) {
            deleteMarkAndMove();
        }
        g_reloaded = false;
        if (gsm_BoxReLoad(gsm_GetBox("inbox"), onReload) == 0) {
            module.run([] { return g_reloaded; });
        }
        (void)gsm_PushMsg("+4917612345", "Hi", "outbox");
        module.run([] { return gsm_GetBox("outbox")->count == 0; });
        if (module.mode & kExpire) {
            tarn_time_advance_ms(25ull * 3600 * 1000);
        }
        module.run([] { return true; });
        lookUp();
    }
    gsm_CloseMAS();
    module.run([] { return true; });
    unlink(kStore);
    return 0;
}
