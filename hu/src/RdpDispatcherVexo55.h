// RDP dispatcher toward the head unit. Placeholder with the final signatures until the
// protocol issues build it: at activation it only sets up and loads the auto-connect list.
#pragma once

#include <string>

#include "hu/src/ConnectionManagerVexo55.h"
#include "hu/src/DeviceSettingAgent.h"
#include "hu/src/HfRouter.h"
#include "hu/src/HuParams.h"
#include "hu/src/MapRouter.h"
#include "hu/src/PbapRouter.h"
#include "proxies/DiagnosticProxy.h"
#include "util/Status.h"
#include "util/event/SystemEventNotifier.h"

class RdpDispatcherVexo55 {
public:
    RdpDispatcherVexo55(ConnectionManagerVexo55& connectionManager, HfRouter& hfRouter,
                        PbapRouter& pbapRouter, MapRouter& mapRouter, DeviceSettingAgent& settingAgent,
                        SystemEventNotifier& notifier, VariantCoding& variantCoding,
                        DiagnosticProxy& diagnostic)
        : m_connectionManager(connectionManager),
          m_hfRouter(hfRouter),
          m_pbapRouter(pbapRouter),
          m_mapRouter(mapRouter),
          m_settingAgent(settingAgent),
          m_notifier(notifier),
          m_variantCoding(variantCoding),
          m_diagnostic(diagnostic) {}
    virtual ~RdpDispatcherVexo55() = default;

    virtual bool activate(const std::string& acLocation, util::ConnectionMode mode,
                          bool noPairingRestrictions, bool sapReconnect) {
        (void)mode;
        (void)noPairingRestrictions;
        (void)sapReconnect;
        m_connectionManager.setAutoConnectFileLocation(acLocation);
        (void)m_connectionManager.loadAutoConnectList();
        return true;
    }
    virtual void deactivate() {}
    virtual void disconnectHuDevice() {}
    // Placeholder: no reset is possible yet (1, failed).
    virtual util::Status resetUserData(unsigned char mode) {
        (void)mode;
        return util::Status::failed;
    }

protected:
    ConnectionManagerVexo55& m_connectionManager;
    HfRouter& m_hfRouter;
    PbapRouter& m_pbapRouter;
    MapRouter& m_mapRouter;
    DeviceSettingAgent& m_settingAgent;
    SystemEventNotifier& m_notifier;
    VariantCoding& m_variantCoding;
    DiagnosticProxy& m_diagnostic;
};
