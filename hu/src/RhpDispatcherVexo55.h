// The unit's side of RHP toward the car's Bluetooth handset: its serial-port server ("QX APD"),
// the handshake, the answers to the handset's queries, its notifications, and the queries and
// commands the head-unit adapter service sends it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "bt/BTHDiagInfo.h"
#include "hu/src/ConnectionManagerVexo55.h"
#include "hu/src/DeviceSettingAgent.h"
#include "hu/src/HfRouter.h"
#include "hu/src/RhpDiagServiceResult.h"
#include "hu/src/RhpEngine.h"
#include "hu/src/spp/SppAdapter.h"
#include "tarn/armi/Flavour.h"
#include "util/RequestScope.h"
#include "util/Timer.h"
#include "util/event/EventGroup.h"
#include "util/event/SystemEventNotifier.h"

class RhpCmdEvent;

class RhpDispatcher {};

class RhpDispatcherVexo55 : private RhpDispatcher, private util::EventEmitter::EventListener {
public:
    class Listener {
    public:
        virtual ~Listener() = default;
        virtual void onRhpDisconnected() = 0;
        virtual void onDiagnosticsResult(const RhpDiagServiceResult& result) = 0;
    };

    // One-shot timer whose callback gets true on time-out and false when stopped.
    class Watcher {
    public:
        explicit Watcher(tarn::armi::IoService& io);
        void start(int seconds, std::function<void(bool)> callback);
        bool isActive() const { return m_timer.isActive(); }
        void stop() { m_timer.stop(); }

    private:
        util::Timer m_timer;
    };

    enum KeypadTestAction { keypadTestOff = 0, keypadTestOn = 1, keypadTestDelete = 2 };

    static constexpr uint32_t kBufferSize = 4096;
    static constexpr int kPrivacyBlockSeconds = 15;
    // The identification texts of the handshake.
    static constexpr const char* kHandsetIdentification = "QX-BTH-HANDSET-VEXO55-MK5-A";
    static constexpr const char* kUnitIdentification = "QX-TELSG-HEADUNIT-TELEPHONY-VEXO55A";

    RhpDispatcherVexo55(tarn::armi::IoService& io, HfRouter& hfRouter, SystemEventNotifier& notifier,
                        ConnectionManagerVexo55& connectionManager, DeviceSettingAgent& settingAgent);
    ~RhpDispatcherVexo55() override;
    RhpDispatcherVexo55(const RhpDispatcherVexo55&) = delete;
    RhpDispatcherVexo55& operator=(const RhpDispatcherVexo55&) = delete;
    static RhpDispatcherVexo55& get();

    bool activate();
    bool deactivate();
    void setListener(Listener* listener) { m_listener = listener; }
    // Whether the handset passed its identification on the current link.
    bool isRhpConnected() const { return m_rhpInitialized; }

    // Called by the head-unit adapter service: one message to the handset each.
    virtual uint8_t keypadTest(KeypadTestAction action);
    virtual uint8_t getChargingState();
    virtual uint8_t illuminationTest(uint8_t function, uint8_t search, uint8_t mask);
    virtual uint8_t startAudioTest(bool start);
    virtual uint8_t stopAllTests();
    virtual uint8_t sendAtCommand(const std::string& line);
    virtual uint8_t triggerLogFileWrite(const std::string& reason);
    virtual void setupIlluminationParameters(uint8_t nightDay, uint8_t dimMode, uint8_t level,
                                             uint8_t functionLevel);
    // True and the handset's data when it sent them on the current link.
    virtual bool getDiagnosticInformation(BTHDiagInfo& info);
    virtual BtStatus disconnectBthDevice();

protected:
    void onEvent(const util::Event& event) override;
    bool m_rhpInitialized = false;
    Listener* m_listener = nullptr;

private:
    void onLinkEvent(int id);
    void onCommand(const RhpCmdEvent& event);
    void onSystemEvent(const util::Event& event);
    void handshake(const RhpCmdEvent& event);
    void requestRcon();
    void sendCurrentTime(bool instant);
    void notifySilentMode(const RhpCmdEvent& event);
    void notifyPrivacyMode(const RhpCmdEvent& event);
    void post(std::function<void()> work);
    RhpRespondent& respondent() { return m_rhpEngine.getRespondent(); }

    tarn::armi::IoService& m_io;
    SppAdapter m_sppAdapter;
    RhpEngine m_rhpEngine;
    HfRouter& m_hfRouter;
    SystemEventNotifier& m_systemEventNotifier;
    ConnectionManagerVexo55& m_connectionManager;
    DeviceSettingAgent& m_deviceSettingAgent;
    uint8_t m_illumination = 255;
    uint8_t m_dayNight = 3;
    uint8_t m_brightness = 255;
    int m_silentMode = 2;
    int m_microphoneMute = 0;
    int m_chargingMode = 1;
    int m_privacyMode = 0;
    util::EventGroup m_eventGroup;
    BTHDiagInfo m_diagInfo;
    bool m_diagInfoValid = false;
    Watcher m_privacyWatcher;
    // The handset's link sessions: an answer applies only within the session that asked.
    util::RequestScope m_link;
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);

    static RhpDispatcherVexo55* m_instance;
};
