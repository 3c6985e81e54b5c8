#pragma once

#include <array>
#include <deque>
#include <string>

#include "proxies/DiagnosticInterface.h"
#include "proxies/WlanConfServiceBase.h"
#include "tarn/armi/Flavour.h"

// Server of WlanConfInterface: drives network 0 of wpa_supplicant through its control
// socket, polls the link every 2 s, broadcasts link events and reports to diagnostics.
class WlanConfService : public WlanConfServiceBase {
public:
    enum WpaCommand : int32_t {
        Status = 0,
        SignalPoll,
        Disconnect,
        Reconnect,
        SelectNetwork,
        EnableNetwork,
        DisableNetwork,
        SetSsid,
        SetPsk,
        SetMode,
        SetBssid,
        SetFrequency,
        SetProto,
        SetKeyMgmt,
        SetAuth,
        Scan,
        ScanResults
    };

    WlanConfService(tarn::armi::IoService& io, tarn::armi::Acceptor& acceptor,
                    DiagnosticInterface& diagnostic);
    ~WlanConfService() override;

    bool initialize();
    void setScanEnabled(bool enabled) { m_scanEnabled = enabled; }

    void setConnectionParameters(Mode mode, const std::string& ssid, const std::string& psk,
                                 Encryption encryption, const std::string& mac,
                                 tarn::armi::Completion<> done) override;
    void setNetworkParameters(const std::string& ip, const std::string& netmask,
                              tarn::armi::Completion<> done) override;

    void onConnectionError(tarn::armi::Transport& t, const tarn::armi::ErrorCode& ec) override;
    void onConnected(tarn::armi::Transport& t) override { (void)t; }
    void onAcceptError(const tarn::armi::ErrorCode& ec) override;

    // 8 to 63 printable characters, or 64 hex digits.
    static bool validPsk(const std::string& psk);

private:
    using Socket = tarn::armi::net::local::datagram_protocol::socket;
    using Timer = tarn::armi::net::steady_timer;

    void sendWpaCommand(const std::string& text, WpaCommand command);
    bool connectWpa();
    void lostWpa();
    void startReceive();
    void handleReceiveWpa(const tarn::armi::ErrorCode& ec, size_t length);
    void handleReply(WpaCommand command, const std::string& reply);
    void handleChainReply(WpaCommand command, bool ok);
    void handleStatus(const std::string& reply);
    void handleSignalPoll(const std::string& reply);
    void handleScan(const std::string& reply);
    void handleScanResults(const std::string& reply);
    void queryWpaStatus(const tarn::armi::ErrorCode& ec);
    void startChain();
    void sendChainCommand(WpaCommand command);
    void reportStatus(const char* what);
    void setArpParams();

    DiagnosticInterface& m_diagnostic;
    Socket m_wpaSocket;
    std::array<char, 4096> m_receiveBuffer{};
    Timer m_queryTimer;
    Timer m_restartTimer;
    Timer m_scanResultsTimer;
    std::deque<WpaCommand> m_pendingCommands;
    bool m_peerConnected = false;
    Mode m_mode = Station;
    std::string m_ssid;
    std::string m_psk;
    Encryption m_encryption = WPA2;
    std::string m_mac;
    std::string m_ipAddress;
    std::string m_netmask;
    bool m_connected = false;
    int m_rssi = 0;
    unsigned m_linkSpeed = 0;
    bool m_scanEnabled = false;
    bool m_scanRequested = false;
    int m_scanCounter = 0;
};
