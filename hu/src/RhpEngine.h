// The RHP link's engine: RhpParser and RhpRespondent on the handset's serial-port link.
#pragma once

#include "hu/src/AtEngine.h"
#include "hu/src/RhpParser.h"
#include "hu/src/RhpRespondent.h"

class RhpEngine : public AtEngine<RhpParser, RhpRespondent> {
public:
    RhpEngine(tarn::armi::IoService& io, util::EventEmitter& linkEmitter, SppIo& link)
        : AtEngine("RhpEngine", io, linkEmitter, link) {}
};
