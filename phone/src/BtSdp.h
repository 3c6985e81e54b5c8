// Service discovery on a connected phone: one SDP service search per requested class, one after
// the other, ending with one "SDP Services" or "SDP Failed" event. Kit events arrive on the kit's
// thread, where the events of this class are emitted.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "bluesdk/btkit.h"
#include "bluesdk/sdp.h"
#include "bt/BtAddress.h"
#include "bt/BtEvents.h"
#include "bt/BtTypes.h"
#include "util/event/EventEmitter.h"

namespace ph {

class BtSdp : public util::EventEmitter {
public:
    using ParameterBlock = std::array<uint8_t, 7>;

    BtSdp();

    BtStatus searchServices(const bt::BtAddress& address, const std::vector<bt::SdpServiceClass>& services,
                            BtHandler* handler);
    BtStatus requestService(bt::SdpServiceClass service, BtRemoteDevice* remDev, BtCallback callback);
    // Kit events of the discovery family, on the kit's thread.
    void handleEvent(const ::BtEvent* event);

    // The service-search parameter block of a class; false for a class without one.
    static bool parameterBlock(bt::SdpServiceClass service, ParameterBlock& block);

private:
    using Events = std::vector<std::shared_ptr<bt::BtSdpEvent>>;

    void onResponse(const SdpQueryToken& token, Events& events);
    // Ends the search with "SDP Failed".
    void fail(Events& events);

    std::recursive_mutex m_mutex;
    std::deque<bt::SdpServiceClass> m_pending;
    std::vector<bt::SdpServiceClass> m_found;
    bt::BtAddress m_address;
    ParameterBlock m_block{};
    SdpQueryToken m_query{};
};

}  // namespace ph
