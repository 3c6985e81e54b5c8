// Service discovery on a phone. Later work builds it; until then every search is refused and no
// event is emitted.
#pragma once

#include <vector>

#include "bluesdk/btkit.h"
#include "bt/BtAddress.h"
#include "bt/BtTypes.h"
#include "util/event/EventEmitter.h"

namespace ph {

class BtSdp : public util::EventEmitter {
public:
    BtSdp() : util::EventEmitter("sdp") {}

    BtStatus searchServices(const bt::BtAddress&, const std::vector<bt::SdpServiceClass>&, BtHandler*) {
        return BT_STATUS_FAILED;
    }
    // Kit events of the discovery family, on the kit's thread.
    void handleEvent(const ::BtEvent*) {}
};

}  // namespace ph
