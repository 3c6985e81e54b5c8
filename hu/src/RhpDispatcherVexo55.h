// RHP dispatcher toward the handset. Placeholder with the final module signatures until
// the protocol issues build it: it opens no link.
#pragma once

#include "hu/src/ConnectionManagerVexo55.h"
#include "hu/src/DeviceSettingAgent.h"
#include "hu/src/HfRouter.h"
#include "util/event/SystemEventNotifier.h"

class RhpDispatcherVexo55 {
public:
    RhpDispatcherVexo55(HfRouter& hfRouter, SystemEventNotifier& notifier,
                        ConnectionManagerVexo55& connectionManager, DeviceSettingAgent& settingAgent)
        : m_hfRouter(hfRouter),
          m_notifier(notifier),
          m_connectionManager(connectionManager),
          m_settingAgent(settingAgent) {}
    virtual ~RhpDispatcherVexo55() = default;

    virtual bool activate() { return true; }
    virtual void deactivate() {}
    virtual void disconnectBthDevice() {}
    bool isRhpConnected() const { return m_rhpConnected; }

protected:
    HfRouter& m_hfRouter;
    SystemEventNotifier& m_notifier;
    ConnectionManagerVexo55& m_connectionManager;
    DeviceSettingAgent& m_settingAgent;
    bool m_rhpConnected = false;
};
