#include "netcfg/src/WlanConfService.h"

#include <unistd.h>

#include <cctype>
#include <chrono>
#include <stdexcept>

#include "debug/OSW_debug.h"
#include "netcfg/src/Iface.h"
#include "netcfg/src/WpaReply.h"
#include "util/SysPath.h"
#include "util/TimeScale.h"
#include "util/WlanCredentials.h"

namespace {

using namespace std::chrono_literals;
using tarn::armi::ErrorCode;
using wpareply::startsWith;

const char* const kLocalPath = "/tmp/wpa_ctrl";
const char* const kWpaPath = "/var/run/wpa_supplicant/wlan0";
const char* const kArpAddress = "192.168.220.1";

struct ChainStep {
    const char* success;
    const char* failure;
};

// Success and error lines of the configuration chain, by command.
const ChainStep* chainStep(WlanConfService::WpaCommand c) {
    static const ChainStep steps[] = {
        {nullptr, nullptr},
        {nullptr, nullptr},
        {"%s() wpa network disconnected", "failed to disconnect wpa network"},
        {"%s() wpa network reconnected", "failed to reconnect wpa network"},
        {"%s() wpa network selected correctly", "failed to select wpa network"},
        {"%s() wpa network enabled correctly", "failed to enable wpa network mode"},
        {"%s() wpa network disabled correctly", "failed to disable wpa network"},
        {"%s() wpa network ssid set correctly", "failed to set wpa network ssid"},
        {"%s() wpa network psk set correctly", "failed to set wpa network psk"},
        {"%s() wpa network mode set correctly", "failed to set wpa network mode"},
        {"%s() wpa network bssid set correctly", "failed to set wpa network bssid"},
        {"%s() AP frequency set correctly", "failed to set AP frequecy"},
        {"%s() wpa network proto set correctly", "failed to set wpa network proto"},
        {"%s() wpa network key management set correctly", "failed to set wpa network key management"},
        {"%s() wpa network auth algorithm set correctly", "failed to set wpa network auth algorithm"},
    };
    return static_cast<size_t>(c) < sizeof(steps) / sizeof(steps[0]) && steps[c].success != nullptr
               ? &steps[c]
               : nullptr;
}

const char* masked(const std::string& secret) {
    return secret.empty() ? "" : "***";
}

}  // namespace

WlanConfService::WlanConfService(tarn::armi::IoService& io, tarn::armi::Acceptor& acceptor,
                                 DiagnosticInterface& diagnostic)
    : WlanConfServiceBase(acceptor),
      m_diagnostic(diagnostic),
      m_wpaSocket(io),
      m_queryTimer(io),
      m_restartTimer(io),
      m_scanResultsTimer(io) {}

WlanConfService::~WlanConfService() {
    ErrorCode ec;
    m_wpaSocket.close(ec);
}

bool WlanConfService::validPsk(const std::string& psk) {
    return util::wlanPskProblem(psk) == nullptr;
}

bool WlanConfService::initialize() {
    std::string local = util::sysPath(kLocalPath);
    ::unlink(local.c_str());
    m_wpaSocket.open();
    OSW_debugOut(0, "%s() ", "initialize");
    ErrorCode ec;
    m_wpaSocket.bind(tarn::armi::net::local::datagram_protocol::endpoint(local), ec);
    if (ec) {
        OSW_ERROR("bind %s failed: %s", local.c_str(), ec.message().c_str());
        return false;
    }
    startReceive();
    if (!connectWpa()) {
        OSW_ERROR("WLAN not available");
        reportStatus("updateConnectionStatus");
    }
    // The poll also retries the control socket while wpa_supplicant is away.
    queryWpaStatus(ErrorCode());
    if (!m_ssid.empty()) {
        startChain();
    }
    return true;
}

bool WlanConfService::connectWpa() {
    std::string peer = util::sysPath(kWpaPath);
    ErrorCode ec;
    m_wpaSocket.connect(tarn::armi::net::local::datagram_protocol::endpoint(peer), ec);
    if (ec) {
        OSW_ERROR("connect %s failed: %s", peer.c_str(), ec.message().c_str());
        return false;
    }
    m_peerConnected = true;
    return true;
}

void WlanConfService::lostWpa() {
    m_peerConnected = false;
    m_pendingCommands.clear();
    if (m_connected) {
        m_connected = false;
        m_rssi = 0;
        m_linkSpeed = 0;
        broadcastEvent(Disconnected);
        reportStatus("updateConnectionStatus");
    }
}

void WlanConfService::reportStatus(const char* what) {
    try {
        m_diagnostic.updateWlanStatus(m_connected, m_rssi, m_linkSpeed);
    } catch (const std::runtime_error& e) {
        OSW_debugOut(0, "%s() %s failed: %s", "handleReceiveWpa", what, e.what());
    }
}

void WlanConfService::sendWpaCommand(const std::string& text, WpaCommand command) {
    if (!m_wpaSocket.is_open() || !m_peerConnected) {
        return;
    }
    // The key never reaches the log.
    OSW_debugOut(0, "%s() send to wpa: %s", "sendWpaCommand",
                 command == SetPsk ? "SET_NETWORK 0 psk ***" : text.c_str());
    ErrorCode ec;
    m_wpaSocket.send(tarn::armi::net::buffer(text), 0, ec);
    if (ec) {
        OSW_ERROR("error sending to wpa: %s", ec.message().c_str());
        lostWpa();
        return;
    }
    m_pendingCommands.push_back(command);
}

void WlanConfService::sendChainCommand(WpaCommand command) {
    switch (command) {
        case Status:
            return sendWpaCommand("STATUS", command);
        case SignalPoll:
            return sendWpaCommand("SIGNAL_POLL", command);
        case Disconnect:
            return sendWpaCommand("DISCONNECT", command);
        case Reconnect:
            return sendWpaCommand("RECONNECT", command);
        case SelectNetwork:
            return sendWpaCommand("SELECT_NETWORK 0", command);
        case EnableNetwork:
            return sendWpaCommand("ENABLE_NETWORK 0", command);
        case DisableNetwork:
            return sendWpaCommand("DISABLE_NETWORK 0", command);
        case SetSsid:
            return sendWpaCommand("SET_NETWORK 0 ssid \"" + m_ssid + "\"", command);
        case SetPsk:
            return sendWpaCommand("SET_NETWORK 0 psk " + (m_psk.size() > 63 ? m_psk : "\"" + m_psk + "\""),
                                  command);
        case SetMode:
            return sendWpaCommand(std::string("SET_NETWORK 0 mode ") + (m_mode == AccessPoint ? "2" : "0"),
                                  command);
        case SetBssid:
            return sendWpaCommand("BSSID 0 " + m_mac, command);
        case SetFrequency:
            return sendWpaCommand("SET_NETWORK 0 frequency 2437", command);
        case SetProto:
            return sendWpaCommand("SET_NETWORK 0 proto RSN", command);
        case SetKeyMgmt:
            return sendWpaCommand("SET_NETWORK 0 key_mgmt WPA-PSK", command);
        case SetAuth:
            return sendWpaCommand("SET_NETWORK 0 auth_alg OPEN", command);
        case Scan:
            return sendWpaCommand("SCAN", command);
        case ScanResults:
            return sendWpaCommand("SCAN_RESULTS", command);
    }
}

void WlanConfService::startChain() {
    sendChainCommand(Disconnect);
    if (m_scanEnabled) {
        m_scanRequested = true;
        m_scanCounter = 0;
    }
}

void WlanConfService::startReceive() {
    m_wpaSocket.async_receive(tarn::armi::net::buffer(m_receiveBuffer),
                              [this](const ErrorCode& ec, size_t length) { handleReceiveWpa(ec, length); });
}

void WlanConfService::handleReceiveWpa(const ErrorCode& ec, size_t length) {
    if (ec == tarn::armi::net::error::operation_aborted || !m_wpaSocket.is_open()) {
        return;
    }
    if (ec) {
        OSW_ERROR("error receiving from wpa socket: %s", ec.message().c_str());
        startReceive();
        return;
    }
    std::string reply(m_receiveBuffer.data(), length);
    OSW_debugOut(0, "%s() received from wpa: %s", "handleReceiveWpa", reply.c_str());
    if (m_pendingCommands.empty()) {
        OSW_ERROR("reply from wpa without pending command ignored");
    } else {
        WpaCommand command = m_pendingCommands.front();
        m_pendingCommands.pop_front();
        handleReply(command, reply);
    }
    startReceive();
}

void WlanConfService::handleReply(WpaCommand command, const std::string& reply) {
    switch (command) {
        case Status:
            return handleStatus(reply);
        case SignalPoll:
            return handleSignalPoll(reply);
        case Scan:
            return handleScan(reply);
        case ScanResults:
            return handleScanResults(reply);
        default:
            return handleChainReply(command, startsWith(reply, "OK"));
    }
}

void WlanConfService::handleChainReply(WpaCommand command, bool ok) {
    const ChainStep* step = chainStep(command);
    if (step == nullptr) {
        return;
    }
    if (!ok) {
        OSW_ERROR("%s", step->failure);
        m_restartTimer.expires_after(util::scaled(10s));
        m_restartTimer.async_wait([this](const ErrorCode& ec) {
            if (ec == tarn::armi::net::error::operation_aborted) {
                return;
            }
            if (ec) {
                OSW_ERROR("error for wpa disconnect timer: %s", ec.message().c_str());
                return;
            }
            sendChainCommand(Disconnect);
        });
        return;
    }
    OSW_debugOut(0, step->success, "handleReceiveWpa");
    bool ap = m_mode == AccessPoint;
    switch (command) {
        case Disconnect:
            return sendChainCommand(DisableNetwork);
        case DisableNetwork:
            return sendChainCommand(SetProto);
        case SetProto:
            return sendChainCommand(SetKeyMgmt);
        case SetKeyMgmt:
            return sendChainCommand(SetAuth);
        case SetAuth:
            return sendChainCommand(SetSsid);
        case SetSsid:
            return sendChainCommand(SetPsk);
        case SetPsk:
            return sendChainCommand(ap ? SetFrequency : SetMode);
        case SetFrequency:
            return sendChainCommand(SetMode);
        case SetMode:
            return sendChainCommand(ap ? SelectNetwork : EnableNetwork);
        case EnableNetwork:
            return sendChainCommand(SelectNetwork);
        case SelectNetwork:
            if (ap) {
                return;
            }
            return sendChainCommand(!m_mac.empty() && m_mac != "00:00:00:00:00:00" ? SetBssid : Reconnect);
        case SetBssid:
            return sendChainCommand(Reconnect);
        default:
            return;
    }
}

void WlanConfService::queryWpaStatus(const ErrorCode& ec) {
    if (ec == tarn::armi::net::error::operation_aborted) {
        return;
    }
    if (ec) {
        OSW_ERROR("error for wpa query timer: %s", ec.message().c_str());
        return;
    }
    m_queryTimer.expires_after(util::scaled(2s));
    m_queryTimer.async_wait([this](const ErrorCode& e) { queryWpaStatus(e); });
    if (!m_peerConnected && !connectWpa()) {
        return;
    }
    sendChainCommand(Status);
}

void WlanConfService::handleStatus(const std::string& reply) {
    bool previous = m_connected;
    m_connected = wpareply::statusCompleted(reply);
    if (m_connected) {
        m_scanRequested = false;
        sendChainCommand(SignalPoll);
        if (!previous) {
            broadcastEvent(Connected);
            reportStatus("updateConnectionStatus");
        }
        return;
    }
    m_rssi = 0;
    m_linkSpeed = 0;
    if (m_scanEnabled && m_scanRequested && ++m_scanCounter > 9) {
        sendChainCommand(Scan);
        m_scanCounter = 0;
    }
    if (previous) {
        broadcastEvent(Disconnected);
        reportStatus("updateConnectionStatus");
    }
}

void WlanConfService::handleSignalPoll(const std::string& reply) {
    int previousRssi = m_rssi;
    unsigned previousSpeed = m_linkSpeed;
    wpareply::SignalPoll poll = wpareply::parseSignalPoll(reply);
    long rssi = poll.hasRssi ? poll.rssi : 0;
    if (poll.hasRssi) {
        m_rssi = static_cast<int>(poll.rssi);
    }
    if (poll.hasLinkSpeed) {
        m_linkSpeed = poll.linkSpeed;
    }
    if (m_rssi == previousRssi && m_linkSpeed == previousSpeed) {
        return;
    }
    try {
        m_diagnostic.updateWlanStatus(m_connected, m_rssi, m_linkSpeed);
        OSW_debugOut(0, "%s() rssi=%d lvl=%d link speed=%d", "handleReceiveWpa", static_cast<int>(rssi),
                     m_rssi, static_cast<int>(m_linkSpeed));
    } catch (const std::runtime_error& e) {
        OSW_debugOut(0, "%s() updateSignalLevelStatus failed: %s", "handleReceiveWpa", e.what());
    }
}

void WlanConfService::handleScan(const std::string& reply) {
    if (startsWith(reply, "OK")) {
        m_scanResultsTimer.expires_after(util::scaled(3s));
        m_scanResultsTimer.async_wait([this](const ErrorCode& ec) {
            if (ec == tarn::armi::net::error::operation_aborted) {
                return;
            }
            if (ec) {
                OSW_ERROR("error for wpa get scan results timer: %s", ec.message().c_str());
                return;
            }
            sendChainCommand(ScanResults);
        });
        OSW_debugOut(0, "%s() wpa network scan started", "handleReceiveWpa");
    } else if (startsWith(reply, "FAIL-BUSY")) {
        if (!m_connected) {
            m_scanCounter = 8;
            OSW_debugOut(0, "%s() wpa is disconnected but busy - reshedule new network scan",
                         "handleReceiveWpa");
        }
    } else {
        OSW_ERROR("failed to start scan wpa network");
    }
}

void WlanConfService::handleScanResults(const std::string& reply) {
    auto lines = wpareply::scanResults(reply);
    for (size_t i = 0; i < lines.size(); ++i) {
        OSW_debugOut(0, "%s() AP#%02d: %s", "handleReceiveWpa", static_cast<int>(i + 1), lines[i].c_str());
    }
}

void WlanConfService::setConnectionParameters(Mode mode, const std::string& ssid, const std::string& psk,
                                              Encryption encryption, const std::string& mac,
                                              tarn::armi::Completion<> done) {
    OSW_debugOut(0, "%s() ssid: [%s], psk: [%s], mac: [%s]", "setConnectionParameters", ssid.c_str(),
                 masked(psk), mac.c_str());
    if (mode == m_mode && ssid == m_ssid && psk == m_psk && encryption == m_encryption && mac == m_mac) {
        OSW_debugOut(0, "%s() WLAN parameters not changed", "setConnectionParameters");
    } else if (encryption != WAPI && !validPsk(psk)) {
        OSW_ERROR("pre-shared key refused: neither 8-63 printable characters nor 64 hex digits");
    } else {
        m_mode = mode;
        m_ssid = ssid;
        m_psk = psk;
        m_encryption = encryption;
        m_mac = mac;
        if (!m_mac.empty()) {
            setArpParams();
        }
        if (encryption == WAPI) {
            OSW_debugOut(0, "%s() ERROR: WAPI encryption is currently not supported",
                         "setConnectionParameters");
        } else if (m_wpaSocket.is_open()) {
            startChain();
        }
    }
    done(ErrorCode());
}

void WlanConfService::setArpParams() {
    int result = iface_wlan_arp(kArpAddress, m_mac.c_str());
    OSW_debugOut(0, "%s() set ARP: [%s -> %s]result: %d", "setArpParams", kArpAddress, m_mac.c_str(), result);
}

void WlanConfService::setNetworkParameters(const std::string& ip, const std::string& netmask,
                                           tarn::armi::Completion<> done) {
    OSW_debugOut(0, "%s() set requested IP: %s & netmask: %s", "setNetworkParameters", ip.c_str(),
                 netmask.c_str());
    m_ipAddress = ip;
    m_netmask = netmask;
    iface_ipv4_wlan_setup(ip.c_str(), netmask.c_str());
    iface_ipv6_wlan_setup("fd00:1111:1111:0010::20", "64");
    done(ErrorCode());
}

void WlanConfService::onConnectionError(tarn::armi::Transport& t, const ErrorCode& ec) {
    (void)t;
    OSW_ERROR("service connection error: %s", ec.message().c_str());
}

void WlanConfService::onAcceptError(const ErrorCode& ec) {
    OSW_ERROR("service accept failed: %s", ec.message().c_str());
}
