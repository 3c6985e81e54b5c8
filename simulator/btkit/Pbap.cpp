// The stand-in kit's PBAP client and the simulated phone's PBAP server behind it: the folder tree
// of the phonebooks, pulls answered page by page with leave to go on asked between pages.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "bluesdk/pbap.h"
#include "simulator/btkit/KitCore.h"
#include "simulator/btkit/Neighbours.h"
#include "simulator/btkit/SimPbap.h"
#include "simulator/btkit/SimPhonebook.h"
#include "util/TextConversion.h"

namespace btkit {
namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// Answers a PBAP client's calls from simulated phonebook data. Requests check the registered
// client and the connection, take the single operation slot in start(), and schedule a step that
// does the work later. That step ends in fail() or a completion event, or cuts its answer into
// pages that nextPage() hands out one at a time, waiting for PBAP_ClientContinue between them. The
// registration, connection, current folder and running operation sit in one PbapState guarded by
// the recursive core mutex. Events pass through deliver(), which releases its own lock before
// calling the client back.
constexpr uint16_t kPbapService = 0x112F;
constexpr uint8_t kNotFound = 0x44;
constexpr uint8_t kForbidden = 0x43;
constexpr uint8_t kBadRequest = 0x40;
constexpr std::size_t kMaxName = 2100;
// Returned by start() while another operation still holds the slot.
constexpr BtStatus kBusy = 11;

// The one operation slot. PBAPOP_NONE means it is free, and assigning Operation{} frees it and
// drops unsent pages in the same step.
struct Operation {
    uint8_t oper = PBAPOP_NONE;
    std::deque<std::vector<uint8_t>> pages;
    // Set when a page goes out with more behind it. nextPage() does nothing while it is true, and
    // PBAP_ClientContinue is refused while it is false.
    bool awaitingContinue = false;
};

// Assigning a fresh PbapState, as reset() and PBAP_DeregisterClient do, also forgets the recorded
// requests and puts the page size back to 4000.
struct PbapState {
    // Belongs to the caller and is not copied, so the object must outlive its registration.
    PbapClient* client = nullptr;
    bool connected = false;
    BD_ADDR address{};
    // Folder names from the root down; empty means the root.
    std::vector<std::string> path;
    Operation op;
    std::size_t pageSize = 4000;
    // Request texts in call order, including those start() turned down as unconnected or busy.
    std::vector<std::string> requests;
};

PbapState& state() {
    static PbapState instance;
    return instance;
}

// Takes the parameters by value so that it can fill in the client. The callback gets a pointer to
// this local copy, which is gone once the call returns. With no client registered the event is
// dropped.
void deliver(PbapClientCallbackParms parms) {
    PbapClient* client;
    {
        Lock lock(core::mutex());
        client = state().client;
    }
    if (client != nullptr && client->callback != nullptr) {
        parms.client = client;
        client->callback(&parms);
    }
}

void event(uint8_t type, uint8_t oper) {
    PbapClientCallbackParms parms{};
    parms.event = type;
    parms.oper = oper;
    deliver(parms);
}

// Only reports the abort. The slot has to be freed beforehand, as fail() and
// pbapPhoneDisconnects() do.
void aborted(uint8_t oper, uint8_t reason) {
    PbapClientCallbackParms parms{};
    parms.event = PBAP_EVENT_ABORTED;
    parms.oper = oper;
    parms.u.abortReason = reason;
    deliver(parms);
}

// An 8-byte property mask as the little-endian number it stands for.
long long maskValue(const uint8_t (&mask)[8]) {
    unsigned long long v = 0;
    // Starts at the highest byte so that mask[0] ends up lowest: with mask[0] = 1, mask[1] = 2 and
    // the rest 0, v becomes 2 and then 2 << 8 | 1 = 513.
    for (int i = 7; i >= 0; --i) {
        v = v << 8 | mask[i];
    }
    return static_cast<long long>(v);
}

// A null name gives an empty string, which PBAP_SetPhonebook takes as no folder to enter.
std::string text(const GoepUniType* name) {
    std::string out;
    if (name != nullptr) {
        util::goepUniTypeToUtf8(name, kMaxName, out);
    }
    return out;
}

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) {
        // The slash is left out before the first part, so {"a", "b"} gives "a/b" and an empty path
        // gives "".
        out += (out.empty() ? "" : "/") + p;
    }
    return out;
}

// Stack thread: the next page of the running operation, then continue or complete.
void nextPage() {
    std::vector<uint8_t> page;
    uint8_t oper;
    bool more;
    {
        Lock lock(core::mutex());
        Operation& op = state().op;
        // The operation may have been aborted or disconnected between scheduling and running, in
        // which case there is nothing left to send.
        if (op.oper == PBAPOP_NONE || op.awaitingContinue) {
            return;
        }
        oper = op.oper;
        // An empty answer has no pages; page then stays empty, the data event is skipped and only
        // the completion goes out.
        if (!op.pages.empty()) {
            page = std::move(op.pages.front());
            op.pages.pop_front();
        }
        more = !op.pages.empty();
        // Set before the data event is delivered, so a client that calls PBAP_ClientContinue from
        // inside that callback is accepted.
        op.awaitingContinue = more;
        // Frees the slot before the completion event, so the callback can start its next request
        // without getting kBusy.
        if (!more) {
            op = Operation{};
        }
    }
    if (!page.empty()) {
        PbapClientCallbackParms parms{};
        parms.event = PBAP_EVENT_DATA_IND;
        parms.oper = oper;
        // Both pointer pairs refer to the local page, so the client must copy the bytes before its
        // callback returns. The length fields are 16 bits wide, so pages must not exceed 65535
        // bytes.
        parms.raw = page.data();
        parms.rawLen = static_cast<uint16_t>(page.size());
        parms.u.dataInd.buffer = page.data();
        parms.u.dataInd.len = static_cast<uint16_t>(page.size());
        deliver(parms);
    }
    // With a page size of 4000, a 9000-byte body gives data and continue twice (4000, 4000), then
    // data and complete (1000).
    event(more ? PBAP_EVENT_CONTINUE : PBAP_EVENT_COMPLETE, oper);
}

void sendParams(uint8_t oper, unsigned size, bool missed) {
    PbapClientCallbackParms parms{};
    parms.event = PBAP_EVENT_PARAMS_RX;
    parms.oper = oper;
    // The missed-call count is filled in below in either case; the presence bit tells the client
    // whether to read it.
    parms.u.paramsRx.presence =
        PBAP_PARAM_PHONEBOOK_SIZE | PBAP_PARAM_DATABASE_ID | (missed ? PBAP_PARAM_NEW_MISSED_CALLS : 0);
    parms.u.paramsRx.phonebookSize = static_cast<uint16_t>(size);
    parms.u.paramsRx.newMissedCalls = static_cast<uint8_t>(phonebook::newMissedCalls());
    // The same bytes in each answer, so the client sees an unchanging database identifier.
    std::memset(parms.u.paramsRx.databaseId, 0x5A, sizeof parms.u.paramsRx.databaseId);
    deliver(parms);
}

// Starts an operation whose answer is `body` (none: only the size); the caller holds the lock.
BtStatus start(uint8_t oper, const std::string& request, std::function<void()> run) {
    PbapState& s = state();
    // Recorded ahead of the checks, so refused requests show up in pbapRequests() too.
    s.requests.push_back(request);
    if (!s.connected) {
        return BT_STATUS_NO_CONNECTION;
    }
    if (s.op.oper != PBAPOP_NONE) {
        return kBusy;
    }
    // The slot is taken now rather than in the scheduled step, so a second request made before
    // that step runs is already refused.
    s.op.oper = oper;
    core::schedule(std::move(run));
    return BT_STATUS_PENDING;
}

// Sends the parameters ahead of any data, then queues the pages and delivers the first. A size
// without a body gives the parameters followed directly by completion.
void answerWith(uint8_t oper, const std::string& body, unsigned size, bool params, bool missed) {
    if (params) {
        sendParams(oper, size, missed);
    }
    {
        Lock lock(core::mutex());
        Operation& op = state().op;
        // An empty body adds no page. The loop moves on only because setPbapPageSize() keeps the
        // page size at 1 or more.
        for (std::size_t pos = 0; pos < body.size(); pos += state().pageSize) {
            const std::string part = body.substr(pos, state().pageSize);
            op.pages.emplace_back(part.begin(), part.end());
        }
    }
    nextPage();
}

// Frees the slot before reporting, so the client can start another request from the abort
// callback.
void fail(uint8_t oper, uint8_t reason) {
    {
        Lock lock(core::mutex());
        state().op = Operation{};
    }
    aborted(oper, reason);
}

std::string cardsText(const std::vector<std::string>& cards, unsigned offset, unsigned max, uint8_t format) {
    std::string out;
    // Comparing i - offset with max avoids adding the two. Offset 2 and max 3 out of 10 cards give
    // indexes 2, 3 and 4; an offset past the end gives an empty text.
    for (std::size_t i = offset; i < cards.size() && i - offset < max; ++i) {
        std::string card = cards[i];
        // Format 0 changes just the version line of the stored card; 11 is the length of
        // "VERSION:3.0". The rest of the card goes out unchanged.
        if (format == 0) {
            const auto v = card.find("VERSION:3.0");
            if (v != std::string::npos) {
                card.replace(v, 11, "VERSION:2.1");
            }
        }
        out += card;
    }
    return out;
}

}  // namespace

// A size of 0 is raised to 1, since the loop in answerWith() could not advance otherwise. Pages
// already cut keep their size.
void setPbapPageSize(std::size_t size) {
    Lock lock(core::mutex());
    state().pageSize = std::max<std::size_t>(size, 1);
}

std::vector<std::string> pbapRequests() {
    Lock lock(core::mutex());
    return state().requests;
}

std::string pbapFolder() {
    Lock lock(core::mutex());
    return joined(state().path);
}

// Drops the link in a scheduled step. A running operation is reported as aborted before the
// disconnect event, or dropped silently when reportRunning is false.
void pbapPhoneDisconnects(bool reportRunning) {
    core::schedule([reportRunning] {
        uint8_t running;
        {
            Lock lock(core::mutex());
            // Two queued disconnects thus produce one event: the second finds the link already
            // down.
            if (!state().connected) {
                return;
            }
            state().connected = false;
            running = state().op.oper;
            // Clearing the slot also discards unsent pages, so a nextPage() still queued does
            // nothing.
            state().op = Operation{};
        }
        if (running != PBAPOP_NONE && reportRunning) {
            aborted(running, 0x50);
        }
        PbapClientCallbackParms parms{};
        parms.event = PBAP_EVENT_TP_DISCONNECTED;
        parms.u.discReason = 0x13;
        deliver(parms);
    });
}

namespace pbapcore {
void reset() {
    Lock lock(core::mutex());
    state() = PbapState{};
}
}  // namespace pbapcore

}  // namespace btkit

using namespace btkit;

extern "C" {

BtStatus PBAP_RegisterClientEx(PbapClient* client, const PbapRegistration* registration) {
    core::record("PBAP_RegisterClientEx");
    if (client == nullptr || registration == nullptr || registration->callback == nullptr) {
        return BT_STATUS_FAILED;
    }
    BtStatus status = core::resultOf("PBAP_RegisterClientEx", BT_STATUS_SUCCESS);
    // The callback is stored in the caller's object, and only on success. A later registration
    // replaces the earlier client.
    if (status == BT_STATUS_SUCCESS) {
        Lock lock(core::mutex());
        client->callback = registration->callback;
        state().client = client;
    }
    return status;
}

BtStatus PBAP_DeregisterClient(PbapClient* client) {
    core::record("PBAP_DeregisterClient");
    Lock lock(core::mutex());
    if (client == nullptr || state().client != client) {
        return BT_STATUS_FAILED;
    }
    // Clears the connection, folder and operation along with the client. Steps still queued then
    // find no client and deliver nothing.
    state() = PbapState{};
    return BT_STATUS_SUCCESS;
}

BtStatus PBAP_ClientConnect(PbapClient* client, const ObexTpAddr* target) {
    core::record("PBAP_ClientConnect");
    Lock lock(core::mutex());
    PbapState& s = state();
    if (client == nullptr || target == nullptr || s.client != client) {
        return BT_STATUS_FAILED;
    }
    if (s.connected) {
        return BT_STATUS_IN_USE;
    }
    // Copied because the step runs later, when the caller's target may no longer exist.
    const BD_ADDR address = target->addr;
    core::schedule([address] {
        Neighbour n;
        // The phone must be a known neighbour and list the PBAP service; otherwise the attempt
        // ends in a disconnect event without a connected one.
        const bool served = neighbourcore::find(address, n) &&
                            std::find(n.services.begin(), n.services.end(), kPbapService) != n.services.end();
        if (!served) {
            PbapClientCallbackParms parms{};
            parms.event = PBAP_EVENT_TP_DISCONNECTED;
            parms.u.discReason = 0x04;
            deliver(parms);
            return;
        }
        {
            Lock inner(core::mutex());
            // Becomes true only here, so requests made before this step has run get
            // BT_STATUS_NO_CONNECTION.
            state().connected = true;
            state().address = address;
            // Each new connection starts at the root folder, whatever was open before.
            state().path.clear();
        }
        PbapClientCallbackParms parms{};
        parms.event = PBAP_EVENT_TP_CONNECTED;
        parms.oper = PBAPOP_CONNECT;
        parms.u.connect.profileVersion = 0x0102;
        parms.u.connect.suppRepositories = 0x03;
        parms.u.connect.suppFeatures = 0x3FF;
        deliver(parms);
        event(PBAP_EVENT_COMPLETE, PBAPOP_CONNECT);
    });
    return BT_STATUS_PENDING;
}

BtStatus PBAP_ClientDisconnect(PbapClient* client) {
    core::record("PBAP_ClientDisconnect");
    Lock lock(core::mutex());
    if (client == nullptr || state().client != client) {
        return BT_STATUS_FAILED;
    }
    if (!state().connected) {
        return BT_STATUS_NO_CONNECTION;
    }
    // Shares the path of a disconnect by the phone, so the client gets its event from the
    // scheduled step, after this call has returned.
    pbapPhoneDisconnects();
    return BT_STATUS_PENDING;
}

// Applies reset, then one level up, then the named folder, on a copy of the path that is stored
// only if all of it succeeds. From {"a", "b"} with flags 1 and name "c" it goes to {"a"}, then
// {"a", "c"}, and checks the folder "a/c". On failure the current folder stays as it was.
BtStatus PBAP_SetPhonebook(PbapClient* client, const PbapSetPbParms* parms) {
    Lock lock(core::mutex());
    if (client == nullptr || parms == nullptr || state().client != client) {
        return BT_STATUS_FAILED;
    }
    const std::string name = text(parms->folderName);
    const uint8_t flags = parms->flags;
    const bool reset = parms->reset;
    core::record("PBAP_SetPhonebook", {flags, reset});
    return start(PBAPOP_SET_PHONEBOOK, "setphonebook " + name, [name, flags, reset] {
        std::vector<std::string> path;
        {
            Lock inner(core::mutex());
            path = state().path;
        }
        bool ok = true;
        if (reset) {
            path.clear();
        }
        // Bit 0 asks for the parent folder. At the root this fails, and so it does when combined
        // with reset, which has just emptied the path.
        if (flags & 1) {
            ok = !path.empty();
            if (ok) {
                path.pop_back();
            }
        }
        // Without a name there is no folder to look up, so a plain reset or step up succeeds here.
        if (ok && !name.empty()) {
            path.push_back(name);
            ok = phonebook::isFolder(joined(path));
        }
        if (!ok) {
            fail(PBAPOP_SET_PHONEBOOK, kNotFound);
            return;
        }
        {
            Lock inner(core::mutex());
            state().path = path;
            // The slot is freed together with storing the path, before the completion event lets
            // the client send its next request.
            state().op = Operation{};
        }
        event(PBAP_EVENT_COMPLETE, PBAPOP_SET_PHONEBOOK);
    });
}

BtStatus PBAP_PullPhonebook(PbapClient* client, const PbapPullPbParms* parms) {
    Lock lock(core::mutex());
    if (client == nullptr || parms == nullptr || state().client != client) {
        return BT_STATUS_FAILED;
    }
    std::string name = text(parms->objectName);
    const PbapPullPbParms p = *parms;
    core::record("PBAP_PullPhonebook", {p.maxListCount, p.listStartOffset, p.format, maskValue(p.filter),
                                        maskValue(p.vcardSelector), p.vcardSelectorOp});
    return start(PBAPOP_PULL_PHONEBOOK, "pullphonebook " + name, [name, p] {
        std::vector<std::string> cards;
        const std::string suffix = ".vcf";
        // The name needs at least one character before ".vcf". "a/b.vcf" looks up "a/b" as a full
        // path; the current folder plays no part.
        const bool named = name.size() > suffix.size() && name.compare(name.size() - 4, 4, suffix) == 0;
        if (!named || !phonebook::cards(name.substr(0, name.size() - 4), cards)) {
            fail(PBAPOP_PULL_PHONEBOOK, kNotFound);
            return;
        }
        // Only names containing "mch" or "cch" get the new-missed-calls field marked as present.
        const bool missed = name.find("mch") != std::string::npos || name.find("cch") != std::string::npos;
        const auto size = static_cast<unsigned>(cards.size());
        // A maximum count of 0 asks for the size alone, so the body is empty. The size counts all
        // cards in the phonebook, not just those the offset and maximum select.
        answerWith(PBAPOP_PULL_PHONEBOOK,
                   p.maxListCount == 0 ? "" : cardsText(cards, p.listStartOffset, p.maxListCount, p.format),
                   size, true, missed);
    });
}

BtStatus PBAP_PullVcardListing(PbapClient* client, const PbapPullVcardListingParms* parms) {
    Lock lock(core::mutex());
    if (client == nullptr || parms == nullptr || state().client != client) {
        return BT_STATUS_FAILED;
    }
    const std::string folder = text(parms->folderName);
    // Built from pointer and length, so the value needs no terminator; a null pointer means an
    // empty search.
    const std::string value =
        parms->searchValue != nullptr
            ? std::string(reinterpret_cast<const char*>(parms->searchValue), parms->searchValueLen)
            : std::string();
    const PbapPullVcardListingParms p = *parms;
    core::record("PBAP_PullVcardListing",
                 {p.maxListCount, p.listStartOffset, p.order, p.searchAttrib, p.searchValueLen});
    return start(PBAPOP_PULL_VCARD_LISTING, "pullvcardlisting " + folder, [folder, value, p] {
        std::vector<std::string> path;
        {
            Lock inner(core::mutex());
            path = state().path;
        }
        // The folder is relative to the current one; an empty name lists the current folder
        // itself.
        if (!folder.empty()) {
            path.push_back(folder);
        }
        std::vector<std::string> cards;
        if (!phonebook::cards(joined(path), cards)) {
            fail(PBAPOP_PULL_VCARD_LISTING, kNotFound);
            return;
        }
        // Counted with the same attribute and value as the listing, without regard to offset and
        // maximum.
        const unsigned size = phonebook::matches(cards, p.searchAttrib, value);
        answerWith(PBAPOP_PULL_VCARD_LISTING,
                   p.maxListCount == 0
                       ? ""
                       : phonebook::listing(cards, p.listStartOffset, p.maxListCount, p.searchAttrib, value),
                   size, true, false);
    });
}

// Pulls one card by its index in the current folder, so the client must have entered that folder
// with PBAP_SetPhonebook.
BtStatus PBAP_PullVcardEntry(PbapClient* client, const PbapPullVcardEntryParms* parms) {
    Lock lock(core::mutex());
    if (client == nullptr || parms == nullptr || state().client != client) {
        return BT_STATUS_FAILED;
    }
    const std::string name = text(parms->objectName);
    const uint8_t format = parms->format;
    core::record("PBAP_PullVcardEntry", {format, maskValue(parms->filter)});
    return start(PBAPOP_PULL_VCARD_ENTRY, "pullvcardentry " + name, [name, format] {
        std::vector<std::string> cards;
        std::string folder;
        {
            Lock inner(core::mutex());
            folder = joined(state().path);
        }
        char* end = nullptr;
        const unsigned long index = std::strtoul(name.c_str(), &end, 10);
        // "3.vcf" parses as index 3 with ".vcf" left over. A name without leading digits leaves
        // end at its start, and an index equal to the card count is already out of range.
        if (!phonebook::cards(folder, cards) || end == name.c_str() || std::string(end) != ".vcf" ||
            index >= cards.size()) {
            fail(PBAPOP_PULL_VCARD_ENTRY, name.empty() ? kBadRequest : kNotFound);
            return;
        }
        // No parameters event is sent for a single card, so the size of 0 goes unused.
        answerWith(PBAPOP_PULL_VCARD_ENTRY, cardsText(cards, static_cast<unsigned>(index), 1, format), 0,
                   false, false);
    });
}

BtStatus PBAP_ClientContinue(PbapClient* client) {
    core::record("PBAP_ClientContinue");
    Lock lock(core::mutex());
    if (client == nullptr || state().client != client || !state().op.awaitingContinue) {
        return BT_STATUS_FAILED;
    }
    // Must be cleared before nextPage() runs, or it would return at once. It also makes a second
    // continue for the same page fail.
    state().op.awaitingContinue = false;
    core::schedule(nextPage);
    return BT_STATUS_PENDING;
}

BtStatus PBAP_ClientAbort(PbapClient* client) {
    core::record("PBAP_ClientAbort");
    Lock lock(core::mutex());
    if (client == nullptr || state().client != client || state().op.oper == PBAPOP_NONE) {
        return BT_STATUS_FAILED;
    }
    const uint8_t oper = state().op.oper;
    // The slot stays taken until this step runs, so a new request made right after the abort is
    // still refused as busy.
    core::schedule([oper] { fail(oper, kForbidden); });
    return BT_STATUS_PENDING;
}

}  // extern "C"
