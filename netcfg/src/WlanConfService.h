#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "proxies/DiagnosticInterface.h"
#include "proxies/WlanConfServiceBase.h"
#include "tarn/armi/Flavour.h"
#include "util/SeamTimer.h"

// Server of WlanConfInterface: drives network 0 of wpa_supplicant through its control
// socket, polls the link every 2 s, broadcasts link events and reports to diagnostics.
// One request is on the way to wpa_supplicant at a time; a reply that does not come in
// time, a full socket queue or a failed send count as the loss of wpa_supplicant. The
// control socket is connected again on the next poll, and a "PING" answered "PONG" (the
// replies before it are stale) marks its return, after which the configuration chain runs
// again with the stored parameters.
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
        ScanResults,
        Ping
    };

    // Time wpa_supplicant has for each reply (on the time seam's clock, not scaled).
    static constexpr uint64_t kReplyTimeoutMs = 5000;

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

    enum class Peer { Absent, Syncing, Ready };
    struct Request {
        WpaCommand command;
        unsigned chain;  // the chain that sent it (chain commands only)
    };

    std::string commandText(WpaCommand command) const;
    std::string loggedText(WpaCommand command) const;
    void sendChainCommand(WpaCommand command);
    void sendWpaCommand(WpaCommand command, unsigned chain = 0);
    void sendNext();
    bool connectWpa();
    void lostWpa(const std::string& reason);
    void returnedWpa();
    void startReceive();
    void handleReceiveWpa(const tarn::armi::ErrorCode& ec, size_t length);
    void handleReply(const Request& request, const std::string& reply);
    void handleChainReply(const Request& request, bool ok);
    void handleStatus(const std::string& reply);
    void handleSignalPoll(const std::string& reply);
    void handleScan(const std::string& reply);
    void handleScanResults(const std::string& reply);
    void queryWpaStatus(const tarn::armi::ErrorCode& ec);
    void startChain();
    void runChain();
    bool parametersStored() const;
    void reportStatus(const char* what);
    void setArpParams();

    DiagnosticInterface& m_diagnostic;
    Socket m_wpaSocket;
    std::array<char, 4096> m_receiveBuffer{};
    Timer m_queryTimer;
    Timer m_restartTimer;
    Timer m_scanResultsTimer;
    util::SeamTimer m_replyTimer;
    std::deque<Request> m_pendingCommands;  // waiting to be sent
    std::optional<Request> m_sent;          // sent, its reply not yet in
    Peer m_peer = Peer::Absent;
    bool m_lossLogged = false;
    unsigned m_chain = 0;  // the current chain; replies of older ones end theirs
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
