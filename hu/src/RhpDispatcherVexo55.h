// RHP dispatcher toward the handset. Placeholder with the final module signatures until
// the protocol issues build it: it opens no link.
#pragma once

#include <string>

#include "bt/BTHDiagInfo.h"
#include "hu/src/ConnectionManagerVexo55.h"
#include "hu/src/DeviceSettingAgent.h"
#include "hu/src/HfRouter.h"
#include "hu/src/RhpDiagServiceResult.h"
#include "util/event/SystemEventNotifier.h"

class RhpDispatcherVexo55 {
public:
    class Listener {
    public:
        virtual ~Listener() = default;
        virtual void onRhpDisconnected() = 0;
        virtual void onDiagnosticsResult(const RhpDiagServiceResult& result) = 0;
    };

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
    void setListener(Listener* listener) { m_listener = listener; }

    // Handset diagnosis: 1 and the record filled when the handset identified itself, else 0.
    virtual int getDiagnosticInformation(BTHDiagInfo& info) {
        (void)info;
        return 0;
    }
    virtual void startAudioTest(bool start) { (void)start; }
    virtual void keypadTest(int action) { (void)action; }
    virtual void getChargingState() {}
    virtual void illuminationTest(unsigned char func, unsigned char search, unsigned char mask) {
        (void)func;
        (void)search;
        (void)mask;
    }
    virtual void stopAllTests() {}
    virtual void sendAtCommand(const std::string& line) { (void)line; }
    virtual void setupIlluminationParameters(unsigned char nightDay, unsigned char dimMode,
                                             unsigned char level, unsigned char functionLevel) {
        (void)nightDay;
        (void)dimMode;
        (void)level;
        (void)functionLevel;
    }
    virtual void triggerLogFileWrite(const std::string& reason) { (void)reason; }

protected:
    Listener* m_listener = nullptr;
    HfRouter& m_hfRouter;
    SystemEventNotifier& m_notifier;
    ConnectionManagerVexo55& m_connectionManager;
    DeviceSettingAgent& m_settingAgent;
    bool m_rhpConnected = false;
};
