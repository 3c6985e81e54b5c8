// Device inquiry and remote-name requests. Later work builds them; until then every request is
// refused and no event is emitted.
#pragma once

#include <cstdint>

#include "bluesdk/btkit.h"
#include "bt/BtAddress.h"
#include "util/event/EventEmitter.h"

namespace ph {

class BtInquiry : public util::EventEmitter {
public:
    // Class-of-device filter of an inquiry; 0: no filter.
    using BtCod = uint32_t;

    BtInquiry() : util::EventEmitter("inquiry") {}

    BtStatus startInquiry(BtCod, BtHandler*) { return BT_STATUS_FAILED; }
    BtStatus cancelInquiry() { return BT_STATUS_FAILED; }
    BtStatus getRemoteName(const bt::BtAddress&, BtHandler*) { return BT_STATUS_FAILED; }
    // Kit events of the inquiry family, on the kit's thread.
    void handleEvent(const ::BtEvent*) {}
};

}  // namespace ph
