// The stand-in kit's SDP client: service searches answered from the neighbour table.
#include <algorithm>
#include <mutex>
#include <vector>

#include "bluesdk/sdp.h"
#include "simulator/btkit/KitCore.h"
#include "simulator/btkit/Neighbours.h"

namespace btkit {
namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

constexpr uint8_t kSdpInvalidSyntax = 0x03;

// Tokens of queries not yet answered, told apart by address and used under core::mutex(). A token
// stays listed from SDP_Query until its answer runs or a reset clears the list.
std::vector<SdpQueryToken*>& busyTokens() {
    static std::vector<SdpQueryToken*> tokens;
    return tokens;
}

// The UUID of a search for one 16-bit UUID (35 03 19 hi lo ...), or 0.
uint16_t searchedUuid(const SdpQueryToken& token) {
    if (token.parms == nullptr || token.plen < 5 || token.parms[0] != 0x35 || token.parms[1] != 0x03 ||
        token.parms[2] != 0x19) {
        return 0;
    }
    return static_cast<uint16_t>(token.parms[3] << 8 | token.parms[4]);
}

// Stack thread: the device's answer.
void answer(SdpQueryToken* token, BD_ADDR address) {
    // The response lives in this local vector while the callback runs.
    std::vector<uint8_t> response;
    BtEventType type = SDEVENT_QUERY_RSP;
    uint8_t errCode = 0;
    {
        Lock lock(core::mutex());
        auto& busy = busyTokens();
        auto it = std::find(busy.begin(), busy.end(), token);
        // A reset has dropped the query; the token is not touched, since its owner may have freed
        // it.
        if (it == busy.end()) {
            return;
        }
        // Removed before the callback, which may therefore start a new query with the same token.
        busy.erase(it);
        Neighbour n;
        const uint16_t uuid = searchedUuid(*token);
        // The link is looked up again because it may have gone since the query was accepted. A
        // missing device or link gives a failed query, an unreadable search an error with a code.
        if (!neighbourcore::find(address, n) || n.sdpFails || ME_FindRemoteDeviceP(address.addr) == nullptr) {
            type = SDEVENT_QUERY_FAILED;
        } else if (uuid == 0) {
            type = SDEVENT_QUERY_ERR;
            errCode = kSdpInvalidSyntax;
        } else {
            const uint16_t count =
                static_cast<uint16_t>(std::count(n.services.begin(), n.services.end(), uuid));
            // Total count, then the count in this response, both high byte first. One match for
            // 0x1101 gives 00 01 00 01, the handle 00 01 11 01 and the final 0. No match is still
            // a valid response, with both counts 0.
            response = {static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count & 0xFF),
                        static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count & 0xFF)};
            for (uint16_t i = 0; i < count; ++i) {
                const uint32_t handle = 0x00010000u + uuid;
                response.insert(response.end(),
                                {static_cast<uint8_t>(handle >> 24), static_cast<uint8_t>(handle >> 16),
                                 static_cast<uint8_t>(handle >> 8), static_cast<uint8_t>(handle)});
            }
            response.push_back(0);  // no continuation
        }
    }
    // Valid only until the callback returns, as it points into the local vector.
    token->results = response.empty() ? nullptr : response.data();
    token->rLen = static_cast<uint16_t>(response.size());
    token->errCode = errCode;
    BtEvent event{};
    event.eType = type;
    event.p.family = token;
    if (token->callback != nullptr) {
        token->callback(&event);
    }
}

}  // namespace

namespace neighbourcore {
// Answers already scheduled still run, but find their token missing and return.
void resetSdp() {
    Lock lock(core::mutex());
    busyTokens().clear();
}
}  // namespace neighbourcore

}  // namespace btkit

using namespace btkit;

extern "C" {

// Pending means that the callback will bring the outcome; with any other status no answer is
// scheduled.
BtStatus SDP_Query(SdpQueryToken* token, uint8_t mode) {
    if (token == nullptr || token->callback == nullptr || token->rm == nullptr) {
        return BT_STATUS_FAILED;
    }
    core::record("SDP_Query", {searchedUuid(*token), mode});
    Lock lock(core::mutex());
    const BD_ADDR address = token->rm->bdAddr;
    // A search needs an existing link; none is set up here.
    if (ME_FindRemoteDeviceP(address.addr) == nullptr) {
        return BT_STATUS_NO_CONNECTION;
    }
    auto& busy = busyTokens();
    // A token carries the results of one query, so it cannot be used for two at once.
    if (std::find(busy.begin(), busy.end(), token) != busy.end()) {
        return BT_STATUS_IN_USE;
    }
    BtStatus status = core::resultOf("SDP_Query", BT_STATUS_PENDING);
    if (status == BT_STATUS_PENDING) {
        busy.push_back(token);
        std::chrono::milliseconds delay;
        core::completes("SDP_Query", delay);
        core::schedule([token, address] { answer(token, address); }, delay);
    }
    return status;
}

}  // extern "C"
