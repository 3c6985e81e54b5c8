#pragma once

#include <array>
#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "proxies/NadAdapterProxy.h"
#include "proxies/NadEvents.h"
#include "proxies/WlanConfProxy.h"
#include "telsg/src/wcc/WccFrame.h"
#include "util/event/Event.h"

class TelSGServiceImpl;

// The WCC link's settings from the variant coding.
struct WccParams {
    bool wccProtocolUsage = false;
    int32_t dpdKeepAliveFailedProbes = 0;
    int32_t dpdKeepAliveInterval = 0;
    int32_t dpdKeepAliveTime = 0;
};

// brisklet's TCP link to the WCC peer on the WLAN: mirrors the modem's mobile-data state to the
// peer and hands the peer's connect and disconnect requests to the telephone service. The link
// is up only while the WLAN is connected and the protocol is enabled, and is re-established 2 s
// after every error.
class WccClient {
public:
    WccClient(boost::asio::io_service& io, const std::shared_ptr<NadAdapterProxy>& nadAdapterProxy,
              const std::shared_ptr<WlanConfProxy>& wlanConfProxy, bool& connectionUserRequest,
              const std::shared_ptr<TelSGServiceImpl>& telSgService);
    ~WccClient();
    WccClient(const WccClient&) = delete;
    WccClient& operator=(const WccClient&) = delete;

    void setSocketConnection(std::string host, std::string port, WccParams params);
    void stopSocketConnection();
    // Whether the link to the peer is up.
    bool linkUp() const { return !m_stopped; }
    // Bytes waiting to be written to the peer, the frame being written included.
    std::size_t outputBacklog() const { return m_outputBytes; }
    // The final outcome of the peer's pending connect or disconnect request when no modem status
    // will bring it (the telephone service refused the request): ends the request and reports
    // status to the peer.
    void reportRequestOutcome(uint8_t status);

    void onWlanServiceEvent(WlanConfInterface::Event code);
    void onServiceEvent(const util::Event& event);

    // Names of the protocol's values for the log; empty for a value without a name.
    static const char* signalStrengthName(uint8_t value);
    static const char* networkTypeName(uint8_t value);
    static const char* connectionStatusName(uint8_t value);
    static const char* packageStatusName(uint8_t value);
    static std::string toStringWcc(uint8_t type, const std::string& payload);

private:
    class NadAdapterListener : public tarn::armi::Proxy<NadAdapterInterface, 8u>::ServiceListener {
    public:
        explicit NadAdapterListener(WccClient& owner) : m_owner(owner) {}
        void onServiceEvent(const util::Event& event) override { m_owner.onServiceEvent(event); }

    private:
        WccClient& m_owner;
    };
    class WlanAdapterListener : public tarn::armi::Proxy<WlanConfInterface, 1u>::ServiceListener {
    public:
        explicit WlanAdapterListener(WccClient& owner) : m_owner(owner) {}
        void onServiceEvent(const WlanConfInterface::Event& code) override {
            m_owner.onWlanServiceEvent(code);
        }

    private:
        WccClient& m_owner;
    };

    using Timer = boost::asio::steady_timer;
    // The peer's request whose outcome the modem has still to report.
    enum class Request : uint8_t { None, Connect, Disconnect };

    void armConnect(int seconds, const char* logLine);
    void startSocketConnection(boost::asio::ip::tcp::endpoint endpoint);
    void handleConnect(const boost::system::error_code& ec);
    void setSocketConf();
    void startRead();
    void handleRead(const boost::system::error_code& ec, std::size_t size);
    void connectTimedOut(uint64_t link);
    void controlIGConnectionRequest(uint8_t value);
    void internetConnectionStatusManager();
    bool pendingRequestStatus();
    void report(uint8_t value);
    void reportChange(uint8_t value);
    void sendStatus(uint8_t value);
    void sendWccData(uint8_t type, const std::string& payload);
    void deliver(uint8_t type, std::string frame);
    void startWccWrite();
    void handleWrite(const boost::system::error_code& ec);
    void linkLost(const char* what, const boost::system::error_code& ec);
    void signalAndDnsNow();
    void stopTimers();
    void sendSignalStrengthData();
    void sendDnsData();
    void sendDataAfterConnection();
    void restart(Timer& timer, void (WccClient::*action)());
    void closeSocket();

    void onSignalStrength(const nad::ConnectionEvent& event);
    void onAccessPointChanged(const nad::ConnectionEvent& event);

    boost::asio::io_service& m_io;
    std::shared_ptr<NadAdapterProxy> m_nadAdapterProxy;
    std::shared_ptr<WlanConfProxy> m_wlanConfProxy;
    uint8_t m_signalStrength = 255;
    uint8_t m_networkType = 0;
    uint8_t m_internetConnectionStatus = 255;
    uint8_t m_huInternetConnectionStatus = 255;
    Request m_pending = Request::None;
    uint8_t m_dataVolumePackageStatus = 255;
    uint8_t m_dataVolumeRoamingPackageStatus = 255;
    uint32_t m_primaryDnsServer = 0;
    uint32_t m_secondaryDnsServer = 0;
    WccParams m_params;
    uint16_t m_lastMnc = 0;
    bool m_stopped = true;
    bool m_connecting = false;
    bool m_readPaused = false;  // the peer's requests wait while the peer does not read our answers
    uint64_t m_link = 0;        // changes at every stop: completions of an earlier link do nothing
    boost::asio::ip::tcp::socket m_socket;
    std::optional<boost::asio::ip::tcp::endpoint> m_endpoint;  // none until valid host and port were given
    bool m_noEndpointLogged = false;
    bool m_wlanConnected = false;
    wcc::FrameReader m_reader;
    std::array<char, 512> m_readChunk{};
    Timer m_dnsTimer;
    Timer m_signalTimer;
    Timer m_connectTimer;
    std::deque<std::string> m_outputQueue;
    std::size_t m_outputBytes = 0;
    bool& m_connectionUserRequest;
    const std::shared_ptr<TelSGServiceImpl>& m_telSgService;
    NadAdapterListener m_nadListener;
    WlanAdapterListener m_wlanListener;
    std::shared_ptr<char> m_alive = std::make_shared<char>(0);  // late completions do nothing
};
