// The RDP link's engine: RdpParser and RdpRespondent on the head unit's serial-port link.
#pragma once

#include "hu/src/AtEngine.h"
#include "hu/src/RdpParser.h"
#include "hu/src/RdpRespondent.h"

class RdpEngine : public AtEngine<RdpParser, RdpRespondent> {
public:
    RdpEngine(tarn::armi::IoService& io, util::EventEmitter& linkEmitter, SppIo& link)
        : AtEngine("RdpEngine", io, linkEmitter, link) {}
};
