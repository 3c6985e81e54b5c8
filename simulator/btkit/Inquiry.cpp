// The stand-in kit's inquiry family: the neighbours are found one step apart, their names come
// as the neighbour table says.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "bluesdk/inquiry.h"
#include "simulator/btkit/BtKitControl.h"
#include "simulator/btkit/KitCore.h"
#include "simulator/btkit/Neighbours.h"

namespace btkit {
namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// Error code of a name answer when the neighbour is unknown or is set to fail.
constexpr uint8_t kPageTimeout = 0x04;

// State of the inquiry family, read and changed under core::mutex() because API callers and
// stack-thread steps share it.
struct Inquiry {
    std::vector<Neighbour> neighbours;
    std::chrono::milliseconds step{10};
    uint8_t version = 6;
    unsigned generation = 0;  // bumped by every start and cancel; stale steps do nothing
    bool running = false;
    // Not owned: the caller's request must stay alive until its answer, and a request is in here
    // just as long as that answer is due.
    std::vector<MeNameRequest*> busyRequests;
};

Inquiry& inq() {
    static Inquiry instance;
    return instance;
}

bool same(const BD_ADDR& a, const BD_ADDR& b) {
    return std::memcmp(a.addr, b.addr, 6) == 0;
}

// The iterator is good only while the caller holds the lock and leaves the list alone.
std::vector<Neighbour>::iterator findIn(std::vector<Neighbour>& list, const BD_ADDR& address) {
    return std::find_if(list.begin(), list.end(),
                        [&](const Neighbour& n) { return same(n.address, address); });
}

// One EIR item; nothing when it does not fit.
void addItem(std::vector<uint8_t>& eir, uint8_t type, const uint8_t* data, std::size_t length) {
    // An item takes two bytes besides its data: a length, which counts the type byte as well, and
    // the type. One byte of flags is stored as 2, type, 0x1A.
    if (eir.size() + 2 + length > BT_EIR_SIZE) {
        return;
    }
    eir.push_back(static_cast<uint8_t>(length + 1));
    eir.push_back(type);
    eir.insert(eir.end(), data, data + length);
}

// Stack thread: the neighbour joins the kit's device list in range and is reported.
void found(const Neighbour& n, unsigned generation) {
    // Zeroed so that the unused tail of the EIR data reads as a zero length, which is where
    // ME_GetEirAdData stops.
    BtInquiryResult result{};
    {
        Lock lock(core::mutex());
        // Cancelling does not take steps out of the queue. The running flag stops them after a
        // cancel, and the generation stops them when a new inquiry has started since.
        if (!inq().running || inq().generation != generation) {
            return;
        }
        // A known device keeps its other state bits and only gains the in-range one.
        if (BtDeviceContext* context = DS_FindDevice(&n.address)) {
            context->state |= BDS_IN_RANGE;
            context->classOfDevice = n.classOfDevice;
        } else {
            RemoteDesc desc;
            desc.address = n.address;
            desc.classOfDevice = n.classOfDevice;
            addDevice(desc);
        }
        result.bdAddr = n.address;
        result.psRepMode = 1;
        result.clockOffset = 0x1234;
        result.classOfDevice = n.classOfDevice;
        result.rssi = -60;
        result.inqMode = INQ_MODE_EXTENDED;
        std::vector<uint8_t> eir;
        const uint8_t flags = 0x1A;
        addItem(eir, BT_EIR_FLAGS, &flags, 1);
        std::vector<uint8_t> uuids;
        // Each UUID goes low byte first: 0x111F becomes 0x1F, 0x11.
        for (uint16_t s : n.services) {
            uuids.push_back(static_cast<uint8_t>(s & 0xFF));
            uuids.push_back(static_cast<uint8_t>(s >> 8));
        }
        addItem(eir, BT_EIR_SRV_CLASS_16_WHOLE, uuids.data(), uuids.size());
        addItem(eir, BT_EIR_REM_NAME_WHOLE, reinterpret_cast<const uint8_t*>(n.name.data()),
                std::min<std::size_t>(n.name.size(), 60));
        std::copy(eir.begin(), eir.end(), result.extInqResp);
    }
    BtEvent event{};
    event.eType = BTEVENT_INQUIRY_RESULT;
    // The event points at a local, so handlers may use the result only during the dispatch. The
    // lock taken above is released by then.
    event.p.family = &result;
    core::dispatch(event);
}

void finish(unsigned generation) {
    {
        Lock lock(core::mutex());
        if (!inq().running || inq().generation != generation) {
            return;
        }
        // Cleared before the event goes out; cleared afterwards, it would end an inquiry that a
        // handler starts from this very event.
        inq().running = false;
    }
    BtEvent event{};
    event.eType = BTEVENT_INQUIRY_COMPLETE;
    core::dispatch(event);
}

// Stack thread: the answer to one name request.
void answerName(MeNameRequest* request) {
    BD_ADDR address;
    BtHandler* handler;
    std::string name;
    uint8_t errCode = 0;
    {
        Lock lock(core::mutex());
        auto& busy = inq().busyRequests;
        auto it = std::find(busy.begin(), busy.end(), request);
        // The request was forgotten in the meantime, for example by a reset, so its pointer must
        // not be followed.
        if (it == busy.end()) {
            return;
        }
        // Removed before the callback, so the handler can issue the same request again from inside
        // it.
        busy.erase(it);
        address = request->bdAddr;
        handler = request->handler;
        auto n = findIn(inq().neighbours, address);
        // An unknown or failing neighbour gives an error. Otherwise emptyNames counts down: with
        // 2, the first two requests succeed with an empty name and the third gets the real one.
        if (n == inq().neighbours.end() || n->nameFails) {
            errCode = kPageTimeout;
        } else if (n->emptyNames > 0) {
            --n->emptyNames;
        } else {
            name = n->name;
        }
    }
    // The name belongs to a local string, so the receiver has to copy it during the callback. The
    // reported length is capped at 248.
    MeNameResult result{request, address, name.c_str(),
                        static_cast<uint8_t>(std::min<std::size_t>(name.size(), 248))};
    BtEvent event{};
    event.eType = BTEVENT_NAME_RESULT;
    event.errCode = errCode;
    event.handler = handler;
    event.p.family = &result;
    // The answer goes to the request's own handler, not to the global ones.
    if (handler != nullptr && handler->callback != nullptr) {
        handler->callback(&event);
    }
}

}  // namespace

// One entry per address: adding a known address replaces the whole entry, including what is left
// of its emptyNames count.
void addNeighbour(const Neighbour& neighbour) {
    Lock lock(core::mutex());
    auto it = findIn(inq().neighbours, neighbour.address);
    if (it == inq().neighbours.end()) {
        inq().neighbours.push_back(neighbour);
    } else {
        *it = neighbour;
    }
}

// Steps already queued carry their own copy, so a running inquiry still reports the neighbour,
// while a name request answered from now on fails.
void removeNeighbour(const BD_ADDR& address) {
    Lock lock(core::mutex());
    auto it = findIn(inq().neighbours, address);
    if (it != inq().neighbours.end()) {
        inq().neighbours.erase(it);
    }
}

// Only builds the entry; it takes part in inquiries once it is passed to addNeighbour.
Neighbour phoneNeighbour(const BD_ADDR& address) {
    Neighbour n;
    n.address = address;
    n.name = "Sim Phone";
    n.services = {0x111F, 0x112D, 0x112F, 0x1132};
    return n;
}

// Applies to what is scheduled from now on; queued steps keep their delay.
void setInquiryStep(std::chrono::milliseconds step) {
    Lock lock(core::mutex());
    inq().step = step;
}

void setBtVersion(uint8_t version) {
    Lock lock(core::mutex());
    inq().version = version;
}

namespace neighbourcore {

void reset() {
    Lock lock(core::mutex());
    // Replaces everything at once: neighbours and pending name requests go, and the step returns
    // to 10 ms and the version to 6.
    inq() = Inquiry{};
    resetSdp();
}

// Hands out a copy, usable without the lock; on false the output is left untouched.
bool find(const BD_ADDR& address, Neighbour& neighbour) {
    Lock lock(core::mutex());
    auto it = findIn(inq().neighbours, address);
    if (it == inq().neighbours.end()) {
        return false;
    }
    neighbour = *it;
    return true;
}

}  // namespace neighbourcore
}  // namespace btkit

using namespace btkit;

extern "C" {

BtStatus ME_SetInquiryMode(uint8_t mode) {
    core::record("ME_SetInquiryMode", {mode});
    BtStatus status = core::resultOf("ME_SetInquiryMode", BT_STATUS_PENDING);
    // The confirmation follows only a pending result; any other scripted status is returned
    // without an event.
    if (status == BT_STATUS_PENDING) {
        BtEvent event{};
        event.eType = BTEVENT_SET_INQUIRY_MODE_CNF;
        core::schedule([event] { core::dispatch(event); });
    }
    return status;
}

// Neighbours are reported one step apart and completion follows one step after the last. With a
// step of 10 ms, three neighbours and maxResp 2, results come at 10 and 20 ms and the end at 30
// ms. With maxResp 0 only the end comes, after one step. The lap and length are recorded but
// change nothing.
BtStatus ME_Inquiry(uint32_t lap, uint8_t length, uint8_t maxResp) {
    core::record("ME_Inquiry", {lap, length, maxResp});
    BtStatus status = core::resultOf("ME_Inquiry", BT_STATUS_PENDING);
    if (status != BT_STATUS_PENDING) {
        return status;
    }
    Lock lock(core::mutex());
    Inquiry& q = inq();
    q.running = true;
    const unsigned generation = ++q.generation;
    std::size_t count = std::min<std::size_t>(q.neighbours.size(), maxResp);
    for (std::size_t i = 0; i < count; ++i) {
        // The neighbour is copied into the step, since the list may change before it runs.
        core::schedule([n = q.neighbours[i], generation] { found(n, generation); }, q.step * (i + 1));
    }
    core::schedule([generation] { finish(generation); }, q.step * (count + 1));
    return status;
}

BtStatus ME_CancelInquiry(void) {
    core::record("ME_CancelInquiry");
    Lock lock(core::mutex());
    // With no inquiry running, the call fails and no event follows.
    if (!inq().running) {
        return BT_STATUS_FAILED;
    }
    inq().running = false;
    // The queued results and the completion are now stale, so the cancel event takes the place of
    // the completion event.
    ++inq().generation;
    BtEvent event{};
    event.eType = BTEVENT_INQUIRY_CANCELED;
    core::schedule([event] { core::dispatch(event); });
    return BT_STATUS_PENDING;
}

BtStatus ME_GetRemoteDeviceName(MeNameRequest* request) {
    core::record("ME_GetRemoteDeviceName");
    if (request == nullptr || request->handler == nullptr) {
        return BT_STATUS_FAILED;
    }
    Lock lock(core::mutex());
    auto& busy = inq().busyRequests;
    // The pointer identifies a request, so the same one cannot be pending twice; this check comes
    // before the scripted result.
    if (std::find(busy.begin(), busy.end(), request) != busy.end()) {
        return BT_STATUS_IN_USE;
    }
    BtStatus status = core::resultOf("ME_GetRemoteDeviceName", BT_STATUS_PENDING);
    // With any other scripted status the request is not kept and its handler is not called.
    if (status == BT_STATUS_PENDING) {
        busy.push_back(request);
        core::schedule([request] { answerName(request); }, inq().step);
    }
    return status;
}

BtStatus DS_GetPageScanInfo(const BD_ADDR* address, BtPageScanInfo* psi) {
    if (address == nullptr || psi == nullptr || DS_FindDevice(address) == nullptr) {
        return BT_STATUS_DEVICE_NOT_FOUND;
    }
    *psi = BtPageScanInfo{1, 0, 0x1234};
    return BT_STATUS_SUCCESS;
}

// Walks the items by their length bytes. For 2, type, 0x1A at the start, the data is at offset 2
// with length 1, and the next item begins at offset 3. A zero length ends the walk, and an item
// reaching past BT_EIR_SIZE gives null. The buffer must hold BT_EIR_SIZE bytes unless a zero
// length comes earlier.
const uint8_t* ME_GetEirAdData(const uint8_t* eir, uint8_t type, uint8_t* length) {
    if (eir == nullptr) {
        return nullptr;
    }
    std::size_t pos = 0;
    while (pos < BT_EIR_SIZE && eir[pos] != 0) {
        const std::size_t itemLength = eir[pos];
        if (pos + 1 + itemLength > BT_EIR_SIZE) {
            return nullptr;
        }
        if (eir[pos + 1] == type) {
            if (length != nullptr) {
                *length = static_cast<uint8_t>(itemLength - 1);
            }
            return eir + pos + 2;
        }
        pos += 1 + itemLength;
    }
    return nullptr;
}

uint8_t ME_GetBtVersion(void) {
    Lock lock(core::mutex());
    return inq().version;
}

// The flags take 3 bytes and the 12-character name 14, its terminating NUL left out, so the full
// response has 17. A smaller size cuts it there, and a null buffer just returns the length.
uint8_t ME_AutoCreateExtInquiryRsp(uint8_t* buffer, uint8_t size) {
    static const char name[] = "QX Telephone";
    std::vector<uint8_t> eir;
    const uint8_t flags = 0x1A;
    addItem(eir, BT_EIR_FLAGS, &flags, 1);
    addItem(eir, BT_EIR_REM_NAME_WHOLE, reinterpret_cast<const uint8_t*>(name), sizeof name - 1);
    const std::size_t length = std::min<std::size_t>(eir.size(), size);
    if (buffer != nullptr) {
        std::copy(eir.begin(), eir.begin() + static_cast<long>(length), buffer);
    }
    return static_cast<uint8_t>(length);
}

BtStatus ME_SetExtInquiryRsp(uint8_t fec, const uint8_t* buffer, uint8_t length) {
    (void)buffer;
    // Only the two numbers are recorded; the response bytes are neither read nor kept.
    core::record("ME_SetExtInquiryRsp", {fec, length});
    return core::resultOf("ME_SetExtInquiryRsp", BT_STATUS_SUCCESS);
}

}  // extern "C"
