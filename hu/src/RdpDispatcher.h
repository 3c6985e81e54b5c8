// Base of the RDP dispatcher: the head unit's serial-port link ("Dev A") with its engine, and the
// modules the dispatcher acts on.
#pragma once

#include <cstdint>
#include <string>

#include "hu/src/HfRouter.h"
#include "hu/src/HuParams.h"
#include "hu/src/MapRouter.h"
#include "hu/src/PbapRouter.h"
#include "hu/src/RdpEngine.h"
#include "hu/src/spp/SppAdapter.h"
#include "proxies/DiagnosticProxy.h"
#include "util/Status.h"
#include "util/event/SystemEventNotifier.h"

class RdpDispatcher : private util::EventEmitter::EventListener {
public:
    static constexpr uint32_t kRxBufferSize = 8192;
    static constexpr uint32_t kTxBufferSize = 16384;

    RdpDispatcher(tarn::armi::IoService& io, HfRouter& hfRouter, PbapRouter& pbapRouter, MapRouter& mapRouter,
                  SystemEventNotifier& notifier, VariantCoding& variantCoding, DiagnosticProxy& diagnostic)
        : m_sppAdapter(kRxBufferSize, kTxBufferSize),
          m_rdpEngine(io, m_sppAdapter, m_sppAdapter),
          m_diagnostic(diagnostic),
          m_hfRouter(hfRouter),
          m_pbapRouter(pbapRouter),
          m_mapRouter(mapRouter),
          m_systemEventNotifier(notifier),
          m_variantCoding(variantCoding) {}
    ~RdpDispatcher() override;

    void onEvent(const util::Event& event) override = 0;
    virtual bool activate(const std::string& acLocation, util::ConnectionMode mode,
                          bool noPairingRestrictions, bool sapReconnect) = 0;
    virtual void deactivate() = 0;
    virtual util::Status resetUserData(uint8_t mode) = 0;

protected:
    // This dispatcher as the listener of the link, the engine and the event bus.
    util::EventEmitter::EventListener* listener() { return this; }

    SppAdapter m_sppAdapter;
    RdpEngine m_rdpEngine;
    DiagnosticProxy& m_diagnostic;
    HfRouter& m_hfRouter;
    PbapRouter& m_pbapRouter;
    MapRouter& m_mapRouter;
    SystemEventNotifier& m_systemEventNotifier;
    VariantCoding& m_variantCoding;
};
