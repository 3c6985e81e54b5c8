// Pairing in the stand-in kit: a remote device asks to pair, the program answers through
// SEC_UserConfirm or SEC_SetPin, and an accepted pairing leaves the device's link key in the
// program's device database.
#include <array>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <random>

#include "simulator/btkit/BtKitControl.h"
#include "simulator/btkit/KitCore.h"

// Hooks of the program; the stand-in runs without them.
extern "C" {
#pragma weak DDB_AddRecord
#pragma weak DDB_FindRecord
}

namespace btkit {
namespace {

using Lock = std::lock_guard<std::recursive_mutex>;
using Key = std::array<uint8_t, 6>;

constexpr uint8_t kAuthenticateFailure = 0x05;
constexpr uint8_t kRemoteUserTerminated = 0x13;
// The kind of record the kit keeps for a device's link key.
constexpr uint8_t kLinkKeyRecord = 1;

enum class Request { Numeric, Pin };

// How long a device waits for the program's answer before it gives the attempt up.
constexpr std::chrono::seconds kAnswerWait{60};

struct Attempt {
    Request request;
    uint32_t numeric;
    bool deviceAccepts;     // false: the device refuses on its side, whatever the program answers
    unsigned id = 0;        // tells a later attempt of the device apart
    bool answered = false;  // answered (or given up); the attempt ends with its completion
};

// Per device, the attempt under way first; a device asks again only after it has ended.
std::map<Key, std::deque<Attempt>>& attempts() {
    static std::map<Key, std::deque<Attempt>> perDevice;
    return perDevice;
}

Key keyOf(const BD_ADDR& address) {
    Key key;
    std::memcpy(key.data(), address.addr, key.size());
    return key;
}

BtDevAddr lookupKey(const BD_ADDR& address) {
    BtDevAddr key{};
    key.addr = address;
    return key;
}

void finish(const BD_ADDR& address, Request request, bool accepted);

// Stack thread: no answer came in time; the attempt fails.
void giveUp(const BD_ADDR& address, unsigned id) {
    Request request;
    {
        Lock lock(core::mutex());
        auto it = attempts().find(keyOf(address));
        if (it == attempts().end() || it->second.front().id != id || it->second.front().answered) {
            return;
        }
        it->second.front().answered = true;
        request = it->second.front().request;
    }
    finish(address, request, false);
}

// Stack thread: the device connects in and asks the program for its answer.
void begin(const BD_ADDR& address, const Attempt& attempt) {
    core::linkUp(address);
    BtEvent e{};
    {
        Lock lock(core::mutex());
        BtRemoteDevice* remDev = core::device(address, false);
        if (remDev == nullptr) {
            return;
        }
        if (attempt.request == Request::Numeric) {
            e.eType = BTEVENT_CONFIRM_NUMERIC_REQ;
            e.p.userIoReq.remDev = remDev;
            e.p.userIoReq.numeric = attempt.numeric;
        } else {
            e.eType = BTEVENT_PIN_REQ;
            e.p.pinReq.remDev = remDev;
        }
    }
    const unsigned id = attempt.id;
    core::schedule([address, id] { giveUp(address, id); }, kAnswerWait);
    core::dispatch(e);
}

// Stack thread: a new attempt of the device; it waits while an earlier one is under way.
void start(const BD_ADDR& address, Request request, uint32_t numeric, bool deviceAccepts) {
    static unsigned lastId = 0;
    Attempt attempt{request, numeric, deviceAccepts};
    {
        Lock lock(core::mutex());
        attempt.id = ++lastId;
        auto& queue = attempts()[keyOf(address)];
        queue.push_back(attempt);
        if (queue.size() > 1) {
            return;
        }
    }
    begin(address, attempt);
}

// Stack thread: the pairing ends; accepted, the link key goes into the database. The device lets
// its link go afterwards (a profile connection makes its own), then starts its next attempt.
void finish(const BD_ADDR& address, Request request, bool accepted) {
    BtRemoteDevice* remDev = core::device(address, false);
    if (remDev == nullptr) {
        return;
    }
    if (accepted) {
        BtDeviceRecord record{};
        record.bdAddr = address;
        record.crlType = kLinkKeyRecord;
        std::random_device random;
        for (uint8_t& byte : record.linkKey) {
            byte = static_cast<uint8_t>(random());
        }
        accepted =
            DDB_AddRecord == nullptr || !core::databaseOpen() || DDB_AddRecord(&record) == BT_STATUS_SUCCESS;
    }
    if (accepted) {
        Lock lock(core::mutex());
        if (BtDeviceContext* context = core::contextOf(remDev)) {
            context->state |= BDS_PAIRED;
        }
    }
    const uint8_t errCode = accepted ? 0 : kAuthenticateFailure;
    if (request == Request::Numeric) {
        core::dispatch(BTEVENT_SIMPLE_PAIRING_COMPLETE, errCode, remDev);
    }
    core::dispatch(BTEVENT_PAIRING_COMPLETE, errCode, remDev);
    core::linkDown(address, kRemoteUserTerminated);
    Attempt next{};
    {
        Lock lock(core::mutex());
        auto it = attempts().find(keyOf(address));
        if (it == attempts().end()) {
            return;  // the kit was reset
        }
        it->second.pop_front();
        if (it->second.empty()) {
            attempts().erase(it);
            return;
        }
        next = it->second.front();
    }
    begin(address, next);
}

// The program's answer to the attempt under way of the device; false when none awaits one.
bool answer(const BtRemoteDevice* remDev, Request request, bool accepted) {
    if (remDev == nullptr) {
        return false;
    }
    const BD_ADDR address = remDev->bdAddr;
    {
        Lock lock(core::mutex());
        auto it = attempts().find(keyOf(address));
        if (it == attempts().end()) {
            return false;
        }
        Attempt& attempt = it->second.front();
        if (attempt.answered || attempt.request != request) {
            return false;
        }
        attempt.answered = true;
        accepted = accepted && attempt.deviceAccepts;
    }
    core::schedule([address, request, accepted] { finish(address, request, accepted); });
    return true;
}

}  // namespace

namespace core {

bool storedPairing(const BD_ADDR& address) {
    const BtDevAddr key = lookupKey(address);
    return DDB_FindRecord != nullptr && databaseOpen() &&
           DDB_FindRecord(&key, kLinkKeyRecord, nullptr) == BT_STATUS_SUCCESS;
}

void pairingReset() {
    Lock lock(mutex());
    attempts().clear();
}

}  // namespace core

void requestPairing(const BD_ADDR& address, uint32_t numeric) {
    core::schedule([address, numeric] { start(address, Request::Numeric, numeric, true); });
}

void requestPairingRefusedByDevice(const BD_ADDR& address, uint32_t numeric) {
    core::schedule([address, numeric] { start(address, Request::Numeric, numeric, false); });
}

void requestPinPairing(const BD_ADDR& address) {
    core::schedule([address] { start(address, Request::Pin, 0, true); });
}

}  // namespace btkit

using namespace btkit;

extern "C" {

BtStatus SEC_SetPin(BtRemoteDevice* remDev, const uint8_t*, uint8_t length, uint8_t type) {
    // The PIN itself is not recorded.
    core::record("SEC_SetPin", {length, type});
    const BtStatus status = core::resultOf("SEC_SetPin", BT_STATUS_PENDING);
    if (status == BT_STATUS_PENDING) {
        answer(remDev, Request::Pin, length > 0);
    }
    return status;
}

BtStatus SEC_UserConfirm(BtRemoteDevice* remDev, bool accept, uint8_t type) {
    core::record("SEC_UserConfirm", {accept, type});
    const BtStatus status = core::resultOf("SEC_UserConfirm", BT_STATUS_PENDING);
    if (status == BT_STATUS_PENDING || status == BT_STATUS_SUCCESS) {
        // A rejected legacy request is answered through SEC_UserConfirm too.
        if (!answer(remDev, Request::Numeric, accept) && !accept) {
            answer(remDev, Request::Pin, false);
        }
    }
    return status;
}

}  // extern "C"
