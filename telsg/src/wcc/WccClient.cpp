/*
 * Keeps one TCP link to a peer, sends it the modem's internet state as WCC frames and acts on the
 * connect and disconnect requests it sends back. A WLAN event or new settings arm a timer, the
 * timer starts the connect, and the link then lives in asio handlers until an error or the loss of
 * WLAN stops it. Modem events pass through onServiceEvent into a status mirror that compares the
 * modem's state with the one last told to the peer. Frames leave through sendWccData, deliver and
 * startWccWrite. There is no lock, so calls and handlers must not run at the same time.
 */
#include "telsg/src/wcc/WccClient.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <exception>
#include <optional>
#include <stdexcept>

#include "debug/OSW_debug.h"
#include "telsg/src/TelSGServiceImpl.h"
#include "util/TimeScale.h"

using Events = nad::ConnectionEvents;

namespace {

const char* const kName = "WccClient";

// One-byte connection status, used for the modem's state and in the peer's frames alike. The
// values are also indexes into the table of connectionStatusName: kConnectedRoaming is 13 and
// names[13] is "CONNECTED_ROAMING". kUnknown doubles as "peer's view not known" after a lost link
// and as "nothing to report" in pendingRequestStatus.
enum : uint8_t {
    kDisconnected = 0,
    kDisconnecting = 1,
    kConnected = 2,
    kConnecting = 3,
    kNoCarrier = 4,
    kInternetNotAvailable = 9,
    kConnectedRoaming = 13,
    kDataVolumeExceeded = 15,
    kRoamingNotPermitted = 17,
    kConnectionNotPermitted = 18,
    kNoNetwork = 19,
    kUnknown = 255,
};

// A connect attempt that has not completed by then is given up: with a silent peer the system's
// SYN retries would hold one attempt for about two minutes.
constexpr int kConnectTimeoutSeconds = 10;
// While more answer bytes than this wait for the peer, its requests are not read; past
// kMaxBacklog (a peer that stopped reading while the unit reports by itself) the link is dropped.
constexpr std::size_t kReadPauseBytes = 1024;
// Counted over whole encoded frames, the one being written included: 16384 bytes are still
// accepted, and deliver drops the link at 16385.
constexpr std::size_t kMaxBacklog = 16 * 1024;

// A value past the table gives an empty string instead of a read out of bounds, so count must be
// the table's real length: with 10 names, 9 is the last index read.
const char* nameOf(uint8_t value, const char* const* names, std::size_t count) {
    return value < count ? names[value] : "";
}

bool isConnected(uint8_t status) {
    return status == kConnected || status == kConnectedRoaming;
}

// Modem states that end a connection attempt without a connection.
bool isFailure(uint8_t status) {
    // Covers 4 to 9, 15 and 17 to 19. Plain kDisconnected is left out because it may be the end of
    // an earlier disconnection, so pendingRequestStatus treats it separately.
    return (status >= kNoCarrier && status <= kInternetNotAvailable) || status == kDataVolumeExceeded ||
           (status >= kRoamingNotPermitted && status <= kNoNetwork);
}

// The port text: decimal digits after optional blanks, 1 to 65535.
std::optional<uint16_t> parsePort(const std::string& text) {
    // Only leading blanks are skipped: " 80" gives 80, while "80 " is refused at its trailing
    // blank by the digit test. Empty or all-blank text gives nullopt.
    std::size_t i = text.find_first_not_of(" \t");
    if (i == std::string::npos) {
        return std::nullopt;
    }
    uint32_t value = 0;
    for (; i < text.size(); ++i) {
        // isdigit accepts only unsigned char values and EOF; without the cast a char above 127
        // could arrive as a negative number, which is undefined.
        if (std::isdigit(static_cast<unsigned char>(text[i])) == 0) {
            return std::nullopt;
        }
        value = value * 10 + static_cast<uint32_t>(text[i] - '0');
        // Tested after each digit, so value is at most 65535 before a multiplication and at most
        // 655359 after it, which fits 32 bits however long the text is. "70000" gets as far as
        // 7000 and is refused at 70000.
        if (value > 65535) {
            return std::nullopt;
        }
    }
    if (value == 0) {
        return std::nullopt;
    }
    return static_cast<uint16_t>(value);
}

}  // namespace

WccClient::WccClient(boost::asio::io_service& io, const std::shared_ptr<NadAdapterProxy>& nadAdapterProxy,
                     const std::shared_ptr<WlanConfProxy>& wlanConfProxy, bool& connectionUserRequest,
                     const std::shared_ptr<TelSGServiceImpl>& telSgService)
    : m_io(io),
      m_nadAdapterProxy(nadAdapterProxy),
      m_wlanConfProxy(wlanConfProxy),
      m_socket(io),
      m_dnsTimer(io),
      m_signalTimer(io),
      m_connectTimer(io),
      m_connectionUserRequest(connectionUserRequest),
      m_telSgService(telSgService),
      m_nadListener(*this),
      m_wlanListener(*this) {
    // Done in the body, when the members are initialised, because from here on the listeners can
    // call back into this object.
    m_nadAdapterProxy->addServiceListener(&m_nadListener);
    m_wlanConfProxy->addServiceListener(&m_wlanListener);
}

// The proxies are shared and may outlive the client, so both listeners are taken off here. Pending
// asio handlers hold only a weak_ptr of m_alive and return without touching the client once it has
// expired.
WccClient::~WccClient() {
    m_nadAdapterProxy->removeServiceListener(&m_nadListener);
    m_wlanConfProxy->removeServiceListener(&m_wlanListener);
}

const char* WccClient::signalStrengthName(uint8_t value) {
    static const char* const names[] = {"LEVEL_0", "LEVEL_1", "LEVEL_2", "LEVEL_3", "LEVEL_4", "LEVEL_5"};
    return value == 255 ? "NO_CARRIER" : nameOf(value, names, 6);
}

const char* WccClient::networkTypeName(uint8_t value) {
    static const char* const names[] = {"NO_SERVICE",
                                        "CDMA_VOICE_ONLY",
                                        "CDMA_1xRTT_DATA_ONLY",
                                        "CDMA_EVDO_DATA_ONLY",
                                        "LTE",
                                        "GPRS",
                                        "EDGE",
                                        "UMTS",
                                        "HSPA",
                                        "HSPA_PLUS"};
    return nameOf(value, names, 10);
}

const char* WccClient::connectionStatusName(uint8_t value) {
    static const char* const names[] = {"DISCONNECTED_NO_ERROR",
                                        "DISCONNECING",
                                        "CONNECTED",
                                        "CONNECTING",
                                        "NO_CARRIER",
                                        "NO_DIALTONE",
                                        "NETWORK_BUSY",
                                        "PPP_CONFIGURATION_FALIED",
                                        "MNO_AUTHENTICATION_FALIED",
                                        "INTERNET_NOT_AVAILABLE",
                                        "PASS_USED_HI_PRIO",
                                        "PASS_USED_HI_PRIO_I",
                                        "PASS_USED_HI_PRIO_R",
                                        "CONNECTED_ROAMING",
                                        "CONNECTED_NO_HIGH_DATA_RATE_APPS",
                                        "DISCONNECTED_DATA_VOLUME_EXCEEDED",
                                        "CONNECTED_NOT_ALL_APN_AVAILABLE",
                                        "ROAMING_NOT_PERMITTED",
                                        "CONNECTION_NOT_PERMITTED",
                                        "NO_NETWORK"};
    return value == 255 ? "UNKNOWN" : nameOf(value, names, 20);
}

const char* WccClient::packageStatusName(uint8_t value) {
    static const char* const names[] = {"NO", "YES", "CONSUMED"};
    return value == 255 ? "UNKNOW" : nameOf(value, names, 3);
}

std::string WccClient::toStringWcc(uint8_t type, const std::string& payload) {
    std::string text = "WCC frame-> ";
    // An empty payload is named like value 0, which keeps the text functions from reading a byte
    // that is not there.
    uint8_t first = payload.empty() ? 0 : static_cast<uint8_t>(payload[0]);
    // Prints up to four bytes from the given offset as unsigned numbers and stops at the payload's
    // end: the bytes 1, 2, 3 alone give "1.2.3", and an offset past the end gives an empty text.
    auto dotted = [&payload](std::size_t from) {
        std::string out;
        for (std::size_t i = from; i < from + 4 && i < payload.size(); ++i) {
            out += (i == from ? "" : ".") + std::to_string(static_cast<uint8_t>(payload[i]));
        }
        return out;
    };
    switch (type) {
        case wcc::SignalStrength:
            return text + "Signal strength:" + signalStrengthName(first);
        case wcc::NetworkType:
            return text + "Network type: " + networkTypeName(first);
        case wcc::ConnectionStatus:
            return text + "Connection status: " + connectionStatusName(first);
        case wcc::DnsServers:
            return text + "DNS PRIMARY: " + dotted(0) + " DNS SECONDARY: " + dotted(4);
        case wcc::DataVolumePackageStatus:
            return text + "Data volume package status: " + packageStatusName(first);
        case wcc::DataVolumeRoamingPackageStatus:
            return text + "Data volume roaming package status: " + packageStatusName(first);
        default:
            return text;
    }
}

void WccClient::setSocketConnection(std::string host, std::string port, WccParams params) {
    // Both values are read first: the endpoint changes only when both are valid, else it stays.
    std::optional<uint16_t> number = parsePort(port);
    boost::system::error_code ec;
    // make_address parses numeric addresses only and looks up no names, so a host name sets ec.
    // The overload without ec would throw instead.
    boost::asio::ip::address address = boost::asio::ip::make_address(host, ec);
    if (!number) {
        OSW_ERROR("WCC exception - endpoint: port \"%s\" is not a number from 1 to 65535", port.c_str());
    } else if (ec || address.is_unspecified()) {
        OSW_ERROR("WCC exception - endpoint: host \"%s\" is not an address of a peer", host.c_str());
    } else {
        m_endpoint = boost::asio::ip::tcp::endpoint(address, *number);
    }
    // The parameters are taken even when the endpoint was refused. A link that is up is not
    // touched: m_endpoint is read at the next connect, and the keepalive values in setSocketConf
    // once that connect succeeds.
    m_params = params;
    OSW_debugOut(0, "%s() WCC host[%s], port[%s], wccProotcolUsage[%s]", "setSocketConnection", host.c_str(),
                 port.c_str(), m_params.wccProtocolUsage ? "true" : "false");
    // While WLAN is down nothing is armed here; the Connected event does it later.
    if (m_wlanConnected && m_stopped && m_params.wccProtocolUsage) {
        armConnect(2, nullptr);
    }
}

// Replaces whatever wait runs on m_connectTimer. A logLine other than nullptr is used as a format
// string with exactly one %s, and only its pointer is kept, so it must outlive the wait, as the
// string literals passed here do.
void WccClient::armConnect(int seconds, const char* logLine) {
    m_connectTimer.cancel();
    m_connectTimer.expires_from_now(util::scaled(std::chrono::seconds(seconds)));
    std::weak_ptr<char> alive = m_alive;
    m_connectTimer.async_wait([this, alive, logLine](const boost::system::error_code& ec) {
        if (ec || alive.expired()) {
            return;
        }
        // Tested again at expiry because WLAN, the link or the settings may have changed during
        // the wait. If a condition fails, no new wait is armed; a later WLAN event or
        // setSocketConnection starts over.
        if (m_wlanConnected && m_stopped && m_params.wccProtocolUsage) {
            if (!m_endpoint) {
                // Nothing to connect to until a valid endpoint is given.
                if (!m_noEndpointLogged) {
                    m_noEndpointLogged = true;
                    OSW_ERROR("WCC no valid peer endpoint - no connection");
                }
                return;
            }
            if (logLine != nullptr) {
                OSW_debugOut(0, logLine, "operator()");
            }
            startSocketConnection(*m_endpoint);
        }
    });
}

void WccClient::startSocketConnection(boost::asio::ip::tcp::endpoint endpoint) {
    OSW_debugOut(0, "%s() WCC startSocketConnection", "startSocketConnection");
    OSW_debugOut(0, "%s() WCC start async_connect", "startSocketConnection");
    std::weak_ptr<char> alive = m_alive;
    // Number of the link this attempt belongs to. stopSocketConnection raises m_link, so the
    // completion of an attempt that was given up finds a different number and is dropped.
    uint64_t link = m_link;
    m_connecting = true;
    // The timer that delayed the start now limits the attempt itself. handleConnect cancels it on
    // success, stopSocketConnection on failure.
    m_connectTimer.cancel();
    m_connectTimer.expires_from_now(util::scaled(std::chrono::seconds(kConnectTimeoutSeconds)));
    m_connectTimer.async_wait([this, alive, link](const boost::system::error_code& ec) {
        if (!ec && !alive.expired()) {
            connectTimedOut(link);
        }
    });
    m_socket.async_connect(endpoint, [this, alive, link](const boost::system::error_code& ec) {
        // The order of the two tests matters: once the client is destroyed, m_link must not be
        // read.
        if (!alive.expired() && link == m_link) {
            handleConnect(ec);
        }
    });
}

// Leaves m_link unchanged, unlike stopSocketConnection: the connect aborted by the close must
// still pass its link test, so that handleConnect runs and arms the retry.
void WccClient::connectTimedOut(uint64_t link) {
    // A timer handler that was already queued can no longer be cancelled and runs without an
    // error, so the state decides. m_connecting is false once handleConnect has run, and a
    // different link number means that this attempt was stopped.
    if (!m_connecting || link != m_link) {
        return;
    }
    OSW_debugOut(0, "%s() WCC connect timed out", "connectTimedOut");
    // The pending connect completes as aborted and takes the connect error's way.
    closeSocket();
}

void WccClient::handleConnect(const boost::system::error_code& ec) {
    OSW_debugOut(0, "%s() WCC  handleConnect", "handleConnect");
    m_connecting = false;
    if (ec) {
        OSW_debugOut(0, "%s() WCC connect error [%s]", "handleConnect", ec.message().c_str());
        // Also closes the failed socket, so that the next async_connect opens a fresh one.
        stopSocketConnection();
        armConnect(2, "%s() WCC client reconnect");
        return;
    }
    OSW_debugOut(0, "%s() WCC client connected", "handleConnect");
    m_connectTimer.cancel();
    // Queue, byte count and pause flag start afresh together. deliver starts a write only when the
    // queue was empty before, so a leftover frame would keep the new link silent.
    m_outputQueue.clear();
    m_outputBytes = 0;
    m_readPaused = false;
    m_dnsTimer.cancel();
    m_signalTimer.cancel();
    // Must come before the calls below: handleRead, sendWccData and startWccWrite do nothing while
    // m_stopped is true.
    m_stopped = false;
    setSocketConf();
    startRead();
    sendDataAfterConnection();
}

void WccClient::setSocketConf() {
    OSW_debugOut(0,
                 "%s() setSocketConf keepalive_count[%d], dpdKeepAliveInterval[%d], tcp_keepalive_time[%d]",
                 "setSocketConf", m_params.dpdKeepAliveFailedProbes, m_params.dpdKeepAliveInterval,
                 m_params.dpdKeepAliveTime);
    if (!m_socket.is_open()) {
        OSW_ERROR("ERROR get socket socket");
        return;
    }
    int fd = m_socket.native_handle();
    int on = 1;
    struct Option {
        int level;
        int name;
        const int* value;
        const char* error;
    };
    // On an idle link the system probes the peer after dpdKeepAliveTime seconds, then every
    // dpdKeepAliveInterval seconds, and fails the connection after dpdKeepAliveFailedProbes
    // unanswered probes. With 10, 5 and 3 that takes about 10 + 3 * 5 = 25 seconds; the pending
    // read then ends with an error and linkLost reconnects.
    const Option options[] = {
        {SOL_SOCKET, SO_KEEPALIVE, &on, "WCC SO_KEEPALIVE set falied"},
        {IPPROTO_TCP, TCP_KEEPIDLE, &m_params.dpdKeepAliveTime, "WCC TCP_KEEPIDLE set falied"},
        {IPPROTO_TCP, TCP_KEEPCNT, &m_params.dpdKeepAliveFailedProbes, "WCC TCP_KEEPCNT set falied"},
        {IPPROTO_TCP, TCP_KEEPINTVL, &m_params.dpdKeepAliveInterval, "WCC TCP_KEEPINTVL set falied"},
    };
    // The first failure ends the loop. Options set before it stay in force, and the link is used
    // all the same.
    for (const Option& option : options) {
        if (setsockopt(fd, option.level, option.name, option.value, sizeof(int)) != 0) {
            OSW_ERROR("%s", option.error);
            return;
        }
    }
}

// Writes nothing to the peer itself and only asks the service for the status. Status frames come
// from modem events or from the peer's own requests.
void WccClient::sendDataAfterConnection() {
    OSW_debugOut(0, "%s() WCC sendDataAfterConnection", "sendDataAfterConnection");
    if (m_telSgService) {
        m_telSgService->internetGatewayGetInternetConnectionStatus();
    }
}

// One read runs at a time, because each fills the same m_readChunk. It is started after the
// connect, then again by handleRead, or by handleWrite when handleRead has paused.
void WccClient::startRead() {
    std::weak_ptr<char> alive = m_alive;
    uint64_t link = m_link;
    m_socket.async_read_some(boost::asio::buffer(m_readChunk),
                             [this, alive, link](const boost::system::error_code& ec, std::size_t size) {
                                 if (!alive.expired() && link == m_link) {
                                     handleRead(ec, size);
                                 }
                             });
}

void WccClient::handleRead(const boost::system::error_code& ec, std::size_t size) {
    if (m_stopped) {
        return;
    }
    if (ec) {
        linkLost("read", ec);
        return;
    }
    for (const wcc::Frame& frame : m_reader.push(m_readChunk.data(), size)) {
        // Frames of another type, and requests whose payload is not exactly one byte, are passed
        // over without an answer.
        if (frame.type == wcc::ConnectionRequest && frame.payload.size() == 1) {
            controlIGConnectionRequest(static_cast<uint8_t>(frame.payload[0]));
            // An answer can exceed the backlog limit and drop the link inside the call. The
            // remaining frames of this chunk then belong to a dead link and must not be acted on,
            // and no read may be started.
            if (m_stopped) {
                return;
            }
        }
    }
    if (m_outputBytes > kReadPauseBytes) {
        m_readPaused = true;  // handleWrite reads on when the peer has taken the answers
        return;
    }
    startRead();
}

// Ends the link after a read or write error, or a full backlog in deliver, and arms a reconnection
// in two seconds. Callers must return at once, because the queue has been emptied. Only the first
// letter of what is tested: 'r' selects the read texts, anything else the write texts.
void WccClient::linkLost(const char* what, const boost::system::error_code& ec) {
    stopSocketConnection();
    OSW_debugOut(0, "%s() WCC %s error [%s]", what[0] == 'r' ? "handleRead" : "handleWrite", what,
                 ec.message().c_str());
    // The peer's view and its request end with the link. From kUnknown, the next modem status
    // event sends kDisconnected whatever the modem's state is, unless the peer has made a request
    // before it.
    m_huInternetConnectionStatus = kUnknown;
    m_pending = Request::None;
    m_primaryDnsServer = m_secondaryDnsServer = 0;
    armConnect(2, what[0] == 'r' ? "%s() WCC connection lost (read) - start reconnect"
                                 : "%s() WCC connection lost (write) - start reconnect");
}

void WccClient::sendStatus(uint8_t value) {
    sendWccData(wcc::ConnectionStatus, std::string(1, static_cast<char>(value)));
}

void WccClient::stopTimers() {
    m_dnsTimer.cancel();
    m_signalTimer.cancel();
}

// Each sender re-arms its own timer, so the periodic sends count from this moment. The status told
// to the peer must already be a connected one, else both skip their frame.
void WccClient::signalAndDnsNow() {
    m_signalTimer.cancel();
    sendSignalStrengthData();
    m_dnsTimer.cancel();
    sendDnsData();
}

// Answers at once where the modem's last known state is enough. Otherwise it hands the request to
// the service and leaves m_pending set, so that later modem events complete it through
// pendingRequestStatus. Values other than 1 and 2 change nothing.
void WccClient::controlIGConnectionRequest(uint8_t value) {
    OSW_debugOut(
        0, "%s() controlIGConnectionRequest - internetConnectionStatus=%u, huInternetConnectionStatus=%u",
        "controlIGConnectionRequest", m_internetConnectionStatus, m_huInternetConnectionStatus);
    uint8_t s = m_internetConnectionStatus;
    if (value == 1) {
        OSW_debugOut(0, "%s() WCC frame<- InternetGatewayConnectionRequest:CONNECT",
                     "controlIGConnectionRequest");
        m_connectionUserRequest = false;
        m_pending = Request::None;
        // An attempt is already running, so the service is not asked again; m_pending ties the
        // result of that attempt to this request.
        if (s == kConnecting) {
            sendStatus(s);
            m_huInternetConnectionStatus = s;
            m_pending = Request::Connect;
        } else if (s == kConnected || s == kConnectedRoaming) {
            // The peer gets the full sequence although nothing has to be done: modem state 2 gives
            // the frames 3 and 2, then the signal strength and, if a primary server is known, the
            // DNS servers.
            sendStatus(kConnecting);
            sendStatus(s);
            m_huInternetConnectionStatus = s;
            signalAndDnsNow();
        } else if (s == kNoNetwork) {
            // Without a network no attempt is made: the frames 3 and 4 close the request, and
            // nothing stays pending.
            sendStatus(kConnecting);
            sendStatus(kNoCarrier);
        } else {
            sendStatus(kConnecting);
            // Set together with m_pending before the service is called, because the callback below
            // accepts an outcome only while one of the two still shows the connect.
            m_huInternetConnectionStatus = kConnecting;
            m_pending = Request::Connect;
            if (m_telSgService && m_telSgService->getRequestNetworkProviderListOperationProgress()) {
                // The service is not asked, so no modem event will answer this request. The
                // pending mark is taken back and the peer gets a closing status: kNoCarrier here,
                // kInternetNotAvailable in offline mode.
                m_pending = Request::None;
                sendStatus(kConnecting);
                sendStatus(kNoCarrier);
                m_huInternetConnectionStatus = kNoCarrier;
                OSW_debugOut(
                    0,
                    "%s() WCC connect internet impossible - RequestNetworkProviderList Operation In Progress",
                    "controlIGConnectionRequest");
            } else if (m_telSgService && m_telSgService->getOfflineMode()) {
                m_pending = Request::None;
                sendStatus(kConnecting);
                sendStatus(kInternetNotAvailable);
                m_huInternetConnectionStatus = kInternetNotAvailable;
                OSW_debugOut(0, "%s() WCC connect internet impossible - Offline Mode",
                             "controlIGConnectionRequest");
            } else if (m_telSgService) {
                // Told when the connect never reaches the modem (refused when it was to start, or
                // cancelled): the peer would wait at "connecting" for ever.
                std::weak_ptr<char> alive = m_alive;
                // An outcome may arrive after a reconnection; the link number keeps it from a link
                // on which the connect was not requested.
                uint64_t link = m_link;
                m_telSgService->internetGatewayRequestConnect([this, alive, link](uint8_t status) {
                    // A disconnect that cancels the connect has ended the request but not yet
                    // told the peer.
                    if (!alive.expired() && link == m_link &&
                        (m_pending == Request::Connect || m_huInternetConnectionStatus == kConnecting)) {
                        reportRequestOutcome(status);
                    }
                });
            }
        }
    } else if (value == 2) {
        OSW_debugOut(0, "%s() WCC frame<- InternetGatewayConnectionRequest:DISCONNECT",
                     "controlIGConnectionRequest");
        m_connectionUserRequest = true;
        m_pending = Request::None;
        if (s == kDisconnecting) {
            // A disconnection is already under way: the service gets no second request, and the
            // pending mark lets the end of the running one be reported.
            sendStatus(s);
            m_huInternetConnectionStatus = s;
            m_pending = Request::Disconnect;
        } else if (s == kNoNetwork) {
            sendStatus(kDisconnecting);
            sendStatus(kDisconnected);
        } else {
            // First: a connect of the peer that it cancels is answered before "disconnecting".
            if (m_telSgService) {
                m_telSgService->internetGatewayRequestDisconnect();
            }
            sendStatus(kDisconnecting);
            m_huInternetConnectionStatus = kDisconnecting;
            m_pending = Request::Disconnect;
        }
    }
}

// Decides what the peer is told from the status it was last told (r) and the modem's state (s). A
// pending request goes first and bypasses the table. Pairs without an entry send nothing: a peer
// last told kDisconnected hears of a new connection only after asking for one.
void WccClient::internetConnectionStatusManager() {
    uint8_t& r = m_huInternetConnectionStatus;
    const uint8_t s = m_internetConnectionStatus;
    OSW_debugOut(0,
                 "%s() internetConnectionStatusManager -IN- internetConnectionStatus=%u, "
                 "huInternetConnectionStatus=%u",
                 "internetConnectionStatusManager", s, r);
    // A loss the peer did not ask for is sent as the two steps of a disconnection, 1 and then 0.
    // Both get into the queue, since deliver drops a status only when it equals the last one
    // waiting.
    auto down = [this, &r] {
        stopTimers();
        sendStatus(kDisconnecting);
        sendStatus(kDisconnected);
        r = kDisconnected;
    };
    bool lost = s == kDisconnected || s == kNoCarrier || s == kRoamingNotPermitted ||
                s == kConnectionNotPermitted || s == kNoNetwork;
    if (!pendingRequestStatus()) {
        switch (r) {
            case kUnknown:
                stopTimers();
                // The peer starts from kDisconnected even when the modem is connected. If it then
                // requests a connect, controlIGConnectionRequest answers with 3 and 2 without
                // involving the service.
                report(kDisconnected);
                break;
            case kDisconnecting:
                if (s == kNoCarrier) {
                    stopTimers();
                    report(kDisconnected);
                } else if (s == kDisconnected || s == kNoNetwork) {
                    report(kDisconnected);
                }
                break;
            case kConnected:
                if (lost) {
                    down();
                } else if (s == kDisconnecting) {
                    report(kDisconnecting);
                } else if (s == kConnectedRoaming) {
                    report(kConnectedRoaming);
                }
                break;
            case kConnecting:
                if (s == kDisconnected || s == kNoCarrier || s == kNoNetwork) {
                    report(kNoCarrier);
                } else if (s == kConnected || s == kConnectedRoaming) {
                    report(s);
                    signalAndDnsNow();
                } else if (s == kRoamingNotPermitted) {
                    report(kRoamingNotPermitted);
                } else if (s == kConnectionNotPermitted) {
                    // The same translation as in pendingRequestStatus: 18 is told to the peer as
                    // 9.
                    report(kInternetNotAvailable);
                }
                break;
            case kConnectedRoaming:
                if (lost) {
                    down();
                } else if (s == kDisconnecting) {
                    report(kDisconnecting);
                } else if (s == kConnected) {
                    report(kConnected);
                    signalAndDnsNow();
                }
                break;
            default:
                break;
        }
    }
    OSW_debugOut(0,
                 "%s() internetConnectionStatusManager -OUT- internetConnectionStatus=%u, "
                 "huInternetConnectionStatus=%u",
                 "internetConnectionStatusManager", s, r);
}

void WccClient::report(uint8_t value) {
    // Stored before sending, because sendStatus can exceed the backlog limit and end in linkLost,
    // whose reset to kUnknown must not be overwritten.
    m_huInternetConnectionStatus = value;
    sendStatus(value);
}

// While the peer's connect or disconnect request is pending, every modem state that answers it
// reaches the peer, failures included: a state the table of the status mirror does not list
// would leave the peer believing the request still runs. false: no request is pending.
bool WccClient::pendingRequestStatus() {
    if (m_pending == Request::None) {
        return false;
    }
    const uint8_t s = m_internetConnectionStatus;
    uint8_t value = kUnknown;  // not reported
    bool final = false;
    if (isConnected(s)) {
        value = s;  // for a disconnect: it failed
        final = true;
    } else if (s == kConnecting || s == kDisconnecting) {
        // An intermediate state is passed on while the request stays pending.
        value = s;
    } else if (m_pending == Request::Connect) {
        if (s == kDisconnected) {
            // Not final: it may end a disconnection that the connect waits for.
            value = kNoCarrier;
        } else if (isFailure(s)) {
            // Failures go out unchanged, for example 17 as 17, except for two: 18 is told as 9 and
            // 19 as 4.
            value = s;
            if (s == kConnectionNotPermitted) {
                value = kInternetNotAvailable;
            } else if (s == kNoNetwork) {
                value = kNoCarrier;
            }
            final = true;
        }
    } else if (s == kDisconnected || isFailure(s)) {
        // For a disconnect, a failure state also means that no connection is left, so the peer is
        // told plain kDisconnected.
        value = kDisconnected;
        final = true;
    }
    if (final) {
        m_pending = Request::None;
    }
    // States outside the groups above, such as 10 or 255, leave value at kUnknown: nothing is sent
    // and the request goes on waiting.
    if (value != kUnknown) {
        reportChange(value);
    }
    // Returned even when nothing was sent or the request has just ended, so that the table does
    // not handle the same event a second time.
    return true;
}

// Reports a status that differs from the one last reported; the periodic sends run only while
// connected.
void WccClient::reportChange(uint8_t value) {
    // A modem that repeats kConnecting during one request costs the peer a single frame, and a
    // repeated connected state does not restart the periodic sends.
    if (value == m_huInternetConnectionStatus) {
        return;
    }
    report(value);
    if (isConnected(value)) {
        signalAndDnsNow();
    } else {
        stopTimers();
    }
}

void WccClient::reportRequestOutcome(uint8_t status) {
    OSW_debugOut(0, "%s() WCC request outcome %u, huInternetConnectionStatus=%u", "reportRequestOutcome",
                 status, m_huInternetConnectionStatus);
    // No modem event is going to end this request, so the mark is cleared here; otherwise a later,
    // unrelated event would be taken for its answer.
    m_pending = Request::None;
    reportChange(status);
}

void WccClient::onServiceEvent(const util::Event& event) {
    // Has to precede the cast: the assertion below holds only if events with this class id are
    // ConnectionEvents.
    if (event.getClassId() != 8) {
        return;
    }
    const auto* connEv = dynamic_cast<const nad::ConnectionEvent*>(&event);
    OSW_ASSERT(connEv != nullptr);
    const util::ParcelCollection& p = connEv->getParcels();
    try {
        switch (connEv->getEventId()) {
            case Events::EventIdInternetConnectionSignalStrength:
                m_signalStrength = static_cast<uint8_t>(p.get<uint32_t>("signalStrength"));
                // The new value is not sent at once. It goes out when the timer expires, and each
                // such event starts the 60 seconds again.
                restart(m_signalTimer, &WccClient::sendSignalStrengthData);
                break;
            case Events::EventIdInternetConnectionNetworkType:
                m_networkType =
                    static_cast<uint8_t>(p.get<nad::InternetConnectionNetworkType>("networkType"));
                sendWccData(wcc::NetworkType, std::string(1, static_cast<char>(m_networkType)));
                break;
            case Events::EventIdInternetConnectionStatus:
                m_internetConnectionStatus =
                    static_cast<uint8_t>(p.get<nad::InternetConnectionStatus>("status"));
                internetConnectionStatusManager();
                // The servers belong to the connection that has ended. While they are zero,
                // sendDnsData sends nothing on the next connection until new ones arrive.
                if (m_internetConnectionStatus == kDisconnected) {
                    m_primaryDnsServer = m_secondaryDnsServer = 0;
                }
                break;
            case Events::EventIdInternetConnectionDnsConfiguration: {
                // Both values are read before either is stored: if the second get throws, the old
                // pair stays together.
                uint32_t primary = p.get<uint32_t>("primaryDnsServer");
                uint32_t secondary = p.get<uint32_t>("secondaryDnsServer");
                m_primaryDnsServer = primary;
                m_secondaryDnsServer = secondary;
                m_dnsTimer.cancel();
                sendDnsData();
                break;
            }
            case Events::EventIdInternetConnectionDataVolumePackageStatus:
                m_dataVolumePackageStatus =
                    static_cast<uint8_t>(p.get<nad::InternetDataVolumePackageStatus>("status"));
                sendWccData(wcc::DataVolumePackageStatus,
                            std::string(1, static_cast<char>(m_dataVolumePackageStatus)));
                break;
            case Events::EventIdInternetConnectionDataVolumeRoamingPackageStatus:
                m_dataVolumeRoamingPackageStatus =
                    static_cast<uint8_t>(p.get<nad::InternetDataVolumePackageStatus>("status"));
                sendWccData(wcc::DataVolumeRoamingPackageStatus,
                            std::string(1, static_cast<char>(m_dataVolumeRoamingPackageStatus)));
                break;
            case Events::EventIdInternetAccessPointChanged: {
                uint16_t mnc = p.get<uint16_t>("mnc");
                // A network is available again. The state becomes kDisconnected without a frame to
                // the peer, and the next connect request goes to the service instead of being
                // turned down for kNoNetwork.
                if (mnc != 0 && m_internetConnectionStatus == kNoNetwork) {
                    m_internetConnectionStatus = kDisconnected;
                } else if (mnc == 0 && m_lastMnc != 0) {
                    // Only the change from a non-zero mnc to 0 counts as losing the network; a
                    // repeated 0 does nothing. The manager is called directly, so the peer learns
                    // of it without a status event.
                    m_internetConnectionStatus = kNoNetwork;
                    internetConnectionStatusManager();
                }
                m_lastMnc = mnc;
                break;
            }
            case Events::EventIdSimIdReady:
                m_primaryDnsServer = m_secondaryDnsServer = 0;
                m_huInternetConnectionStatus = kUnknown;
                break;
            default:
                break;
        }
    } catch (const std::exception& e) {
        OSW_ERROR("%s: malformed modem event %d ignored: %s", kName, static_cast<int>(connEv->getEventId()),
                  e.what());
    }
}

void WccClient::onWlanServiceEvent(WlanConfInterface::Event code) {
    if (code == WlanConfInterface::Connected) {
        m_wlanConnected = true;
        OSW_debugOut(0, "%s() WCC WlanConnected, stopped:%d", "onWlanServiceEvent", m_stopped);
        // A repeated Connected event leaves a working link alone.
        if (m_stopped) {
            armConnect(5, "%s() WCC WlanConnected - start connect");
        }
    } else if (code == WlanConfInterface::Disconnected) {
        OSW_debugOut(0, "%s() WCC WlanDisconnected", "onWlanServiceEvent");
        // Also stops a connect timer handler that is already queued, since it tests this flag
        // before connecting.
        m_wlanConnected = false;
        stopSocketConnection();
    }
}

// Arms a single wait of 60 seconds, scaled by util::scaled. The sends become periodic only because
// each action passed here calls restart again at its end.
void WccClient::restart(Timer& timer, void (WccClient::*action)()) {
    timer.cancel();
    timer.expires_from_now(util::scaled(std::chrono::seconds(60)));
    std::weak_ptr<char> alive = m_alive;
    timer.async_wait([this, alive, action](const boost::system::error_code& ec) {
        if (!ec && !alive.expired()) {
            (this->*action)();
        }
    });
}

void WccClient::sendSignalStrengthData() {
    if (m_huInternetConnectionStatus == kConnected || m_huInternetConnectionStatus == kConnectedRoaming) {
        sendWccData(wcc::SignalStrength, std::string(1, static_cast<char>(m_signalStrength)));
    }
    // Re-armed whether or not a frame went out, so the cycle goes on until the timer is cancelled.
    restart(m_signalTimer, &WccClient::sendSignalStrengthData);
}

void WccClient::sendDnsData() {
    // The payload has places for two servers, so a missing second one is filled with the first.
    // The copy stays in the member and is used by later sends too.
    if (m_secondaryDnsServer == 0) {
        m_secondaryDnsServer = m_primaryDnsServer;
    }
    if (m_primaryDnsServer != 0 &&
        (m_huInternetConnectionStatus == kConnected || m_huInternetConnectionStatus == kConnectedRoaming)) {
        std::string payload;
        for (uint32_t value : {m_primaryDnsServer, m_secondaryDnsServer}) {
            // Most significant byte first: 0x01020304 becomes the bytes 1, 2, 3, 4, the order in
            // which toStringWcc prints them. Two servers make a payload of 8 bytes.
            for (int shift = 24; shift >= 0; shift -= 8) {
                payload.push_back(static_cast<char>((value >> shift) & 0xFF));
            }
        }
        sendWccData(wcc::DnsServers, payload);
    }
    restart(m_dnsTimer, &WccClient::sendDnsData);
}

void WccClient::sendWccData(uint8_t type, const std::string& payload) {
    // Without a link the frame is dropped, not kept for the next one.
    if (m_stopped) {
        return;
    }
    OSW_debugOut(0, "%s() %s", "sendWccData", toStringWcc(type, payload).c_str());
    deliver(type, wcc::encodeFrame(type, payload));
}

// Queues a frame; at most one write is in flight (the front frame). Frames that wait are
// coalesced: a status equal to the last status waiting adds nothing, and any other frame replaces
// the waiting one of its type (the peer needs only the latest value).
void WccClient::deliver(uint8_t type, std::string frame) {
    // Position of the type byte in an encoded frame; it has to match the layout that
    // wcc::encodeFrame writes.
    const std::size_t typeAt = 5;
    // Runs from the newest frame down to index 1. Index 0 is the frame being written and is not
    // compared, so with that frame alone the body does not run.
    for (std::size_t i = m_outputQueue.size(); i-- > 1;) {
        const std::string& waiting = m_outputQueue[i];
        if (static_cast<uint8_t>(waiting[typeAt]) != type) {
            continue;
        }
        if (type == wcc::ConnectionStatus) {
            if (waiting == frame) {
                return;
            }
            // Looking no further than the last waiting status keeps the steps in order: with 1 and
            // 0 waiting, another 0 is dropped, but a 1 is added behind them.
            break;
        }
        m_outputBytes -= waiting.size();
        m_outputQueue.erase(m_outputQueue.begin() + static_cast<std::ptrdiff_t>(i));
        break;
    }
    // Taken before the push. A queue that was not empty has a write in flight, and handleWrite
    // goes on to the new frame when its turn comes.
    bool idle = m_outputQueue.empty();
    m_outputBytes += frame.size();
    m_outputQueue.push_back(std::move(frame));
    if (m_outputBytes > kMaxBacklog) {
        OSW_ERROR("WCC peer does not read: %zu bytes wait for it", m_outputBytes);
        // Runs inside the sender's call, so after any send the link may already be gone and
        // m_stopped set.
        linkLost("write", boost::asio::error::no_buffer_space);
        return;
    }
    if (idle) {
        startWccWrite();
    }
}

void WccClient::startWccWrite() {
    if (m_stopped || m_outputQueue.empty()) {
        return;
    }
    const std::string& frame = m_outputQueue.front();
    OSW_debugOut(0, "%s() memdump @ %p [%s], size: %u", "startWccWrite",
                 static_cast<const void*>(frame.data()), "m_outputQueue.front().c_str()",
                 static_cast<unsigned>(frame.size()));
    OSW_debugMemDump(0, frame.data(), static_cast<unsigned>(frame.size()));
    std::weak_ptr<char> alive = m_alive;
    uint64_t link = m_link;
    // async_write completes only when the whole frame is written or an error occurs, so
    // handleWrite never has to deal with part of a frame.
    boost::asio::async_write(m_socket, boost::asio::buffer(frame),
                             [this, alive, link](const boost::system::error_code& ec, std::size_t) {
                                 if (!alive.expired() && link == m_link) {
                                     handleWrite(ec);
                                 }
                             });
}

void WccClient::handleWrite(const boost::system::error_code& ec) {
    if (m_stopped) {
        return;
    }
    if (ec) {
        linkLost("write", ec);
        return;
    }
    // The size has to be read before the pop. deliver adds each frame's size and this line takes
    // it off, which keeps m_outputBytes equal to the sum over the queue.
    m_outputBytes -= m_outputQueue.front().size();
    m_outputQueue.pop_front();
    // handleRead left no read running when it paused, so it is resumed here, and clearing the flag
    // keeps a second one from starting. With 1100 bytes waiting and a frame of 100 written, 1000
    // are left and reading goes on.
    if (m_readPaused && m_outputBytes <= kReadPauseBytes) {
        m_readPaused = false;
        startRead();
    }
    startWccWrite();
}

// Operations still pending on the socket complete with an aborted error; whether their handlers
// then act is decided by m_link.
void WccClient::closeSocket() {
    boost::system::error_code ec;
    m_socket.close(ec);
    if (ec) {
        OSW_ERROR("WCC socket close failed: %s", ec.message().c_str());
    }
}

// Brings the client to the stopped state and arms nothing, so reconnecting is up to the caller. It
// may run without a link, since closing a closed socket does nothing.
void WccClient::stopSocketConnection() {
    m_connectTimer.cancel();
    m_stopped = true;
    m_connecting = false;
    m_readPaused = false;
    // The read and write aborted by the close find a different number and return, so one loss is
    // not handled twice.
    ++m_link;
    // A failing close neither throws nor keeps the caller from arming its reconnection.
    closeSocket();
    m_outputQueue.clear();
    m_outputBytes = 0;
    // A partly received frame of the old link must not be joined with the first bytes of the next
    // one.
    m_reader.clear();
    stopTimers();
}
