// Serial link to the cradle of the car's Bluetooth handset: command frames out (address,
// pass code, presence requests, charging), the words "BTHF:PAIRING" and "BTHF:PRESENT" in,
// the presence poll, and the link's state reported to the vehicle diagnostics.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hu/src/HandsetFrame.h"
#include "proxies/DiagnosticProxy.h"
#include "tarn/armi/Flavour.h"

class HandsetProxy {
public:
    static constexpr const char* portPath = "/dev/tarn/bthctrl/port";
    static constexpr const char* enablePath = "/dev/tarn/bthctrl/enable";
    static constexpr unsigned presencePeriodMs = 500;
    static constexpr unsigned presenceRequests = 10;

    class Listener {
    public:
        virtual ~Listener() = default;
        // The cradle asks for a handset pairing; true when the pairing window opened.
        virtual bool onBthPairingRequest() = 0;
    };

    // One-shot timer of the presence poll; its callback gets true on expiry, false when cancelled.
    class Watcher {
    public:
        explicit Watcher(tarn::armi::IoService& io) : m_io(io), m_timer(io) {}
        void start(unsigned milliseconds, std::function<void(bool)> callback);
        void cancel() { m_timer.cancel(); }
        bool isActive() const { return static_cast<bool>(m_callback); }
        void drop() {
            m_callback = nullptr;
            m_timer.cancel();
        }

    private:
        tarn::armi::IoService& m_io;
        tarn::armi::net::steady_timer m_timer;
        std::function<void(bool)> m_callback;
        std::shared_ptr<int> m_alive = std::make_shared<int>(0);
    };

    HandsetProxy(tarn::armi::IoService& io, DiagnosticProxy& diagnostic);
    virtual ~HandsetProxy();
    HandsetProxy(const HandsetProxy&) = delete;
    HandsetProxy& operator=(const HandsetProxy&) = delete;

    void setListener(Listener* listener) { m_listener = listener; }
    virtual bool serialInit();
    virtual void controlLineEnable();
    virtual void sendBdAdress(const std::string& address);
    virtual void sendBtPasscode(uint32_t passcode);
    virtual void sendPresenceRequest();
    // Sent 200 ms later; a newer state within that time replaces it.
    virtual void sendCharging(bool state);
    // Starts a presence query and returns false; during a running query returns true and the
    // callback gets that query's result.
    virtual bool getHeadsetPresence(std::function<void(bool)> callback);
    virtual bool serialClose();
    // Frames waiting for the port, the one being written included.
    std::size_t queuedFrames() const { return m_writeQueue.size(); }
    static uint16_t calculateChecksum(const uint8_t* data, uint16_t length) {
        return handset::checksum(data, length);
    }

protected:
    Listener* m_listener = nullptr;

private:
    void startRead();
    void onRead(const tarn::armi::ErrorCode& ec, std::size_t bytes);
    void onWord(const std::string& word);
    void queueFrame(handset::PendingFrame frame);
    void writeNext();
    void onWritten(const tarn::armi::ErrorCode& ec);
    void onPresenceWatch(bool expired);
    void finishPresenceQuery(bool present);
    void report(const char* key);

    DiagnosticProxy& m_diagnostic;
    uint8_t m_frameCounter = 0;
    tarn::armi::net::serial_port m_port;
    std::vector<char> m_readChunk;
    handset::LineReader m_lineReader;
    std::deque<handset::PendingFrame> m_writeQueue;
    std::vector<uint8_t> m_writeBuffer;  // the stamped head frame while it is written
    bool m_writing = false;
    std::unique_ptr<handset::PendingFrame> m_chargingFrame;
    tarn::armi::net::steady_timer m_pairingTimer;
    tarn::armi::net::steady_timer m_sendTimer;
    std::vector<std::function<void(bool)>> m_presenceCallbacks;
    bool m_isBhtPresent = false;
    uint32_t m_requestCounter = 0;
    Watcher m_watcher;
    std::shared_ptr<HandsetProxy*> m_self;  // handlers outliving the object see null
};
