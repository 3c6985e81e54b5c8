/*
 * Keeps a wireless link configured by exchanging text commands and replies with wpa_supplicant
 * over a local datagram socket. A request waits in a queue, becomes the one outstanding request
 * when it is sent, and its reply picks the handler, which may queue the next request. A timer asks
 * for the link state and also reconnects the socket while the peer is away. Configuration runs as
 * a chain in which the OK to one command triggers the next, under a number that lets a newer chain
 * replace an older one. Commands go out only after initialize(); parameters given earlier are
 * stored and sent once the peer has answered.
 */
#include "netcfg/src/WlanConfService.h"

#include <unistd.h>

#include <cerrno>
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

// success is a printf format with one %s for the method name, while failure is plain text logged
// through a separate format; a new row has to keep that difference.
struct ChainStep {
    const char* success;
    const char* failure;
};

// Success and error lines of the configuration chain, by command.
const ChainStep* chainStep(WlanConfService::WpaCommand c) {
    // Indexed by the command's number, so the rows have to stay in the order of WpaCommand. Status
    // and SignalPoll need null rows because they come first in the enum but belong to no chain.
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
    // Scan is 15 and the last row is 14, so Scan and the commands after it fail the bound check
    // and give null. Null is how callers tell a poll from a chain command.
    return static_cast<size_t>(c) < sizeof(steps) / sizeof(steps[0]) && steps[c].success != nullptr
               ? &steps[c]
               : nullptr;
}

// An empty key stays visible as empty in the log, so a missing key can be told from a hidden one.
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
      m_scanResultsTimer(io),
      m_replyTimer(io) {}

WlanConfService::~WlanConfService() {
    ErrorCode ec;
    m_wpaSocket.close(ec);
}

bool WlanConfService::validPsk(const std::string& psk) {
    return util::wlanPskProblem(psk) == nullptr;
}

bool WlanConfService::initialize() {
    // A socket file left by an earlier run would make the bind fail with "address in use", so it
    // is removed first.
    std::string local = util::sysPath(kLocalPath);
    ::unlink(local.c_str());
    m_wpaSocket.open();
    // A peer that stops reading must never stop the loop.
    m_wpaSocket.non_blocking(true);
    OSW_debugOut(0, "%s() ", "initialize");
    ErrorCode ec;
    m_wpaSocket.bind(tarn::armi::net::local::datagram_protocol::endpoint(local), ec);
    if (ec) {
        OSW_ERROR("bind %s failed: %s", local.c_str(), ec.message().c_str());
        return false;
    }
    startReceive();
    // The poll connects the control socket, and tries again every 2 s while it is away.
    queryWpaStatus(ErrorCode());
    // An absent wpa_supplicant is no failure: the method still returns true and the poll goes on.
    // lostWpa() reports only the end of an existing link, so the unconnected state at the start is
    // reported here.
    if (m_peer == Peer::Absent) {
        OSW_ERROR("WLAN not available");
        reportStatus("updateConnectionStatus");
    }
    return true;
}

bool WlanConfService::connectWpa() {
    std::string peer = util::sysPath(kWpaPath);
    ErrorCode ec;
    m_wpaSocket.connect(tarn::armi::net::local::datagram_protocol::endpoint(peer), ec);
    if (ec) {
        lostWpa("connect " + peer + " failed: " + ec.message());
        return false;
    }
    // Replies still on their way from before answer nothing we send now: the first
    // "PONG" ends them.
    m_peer = Peer::Syncing;
    // The state has to be Syncing by now, since sendWpaCommand() drops even PING while the peer is
    // Absent. A failed send sets it back to Absent, which the return value then shows.
    sendWpaCommand(Ping);
    return m_peer != Peer::Absent;
}

void WlanConfService::lostWpa(const std::string& reason) {
    // Logs one line per outage: the poll may fail again every 2 s, and the flag is cleared only
    // when the peer has answered PONG.
    if (!m_lossLogged) {
        OSW_ERROR("%s", reason.c_str());
        m_lossLogged = true;
    }
    m_peer = Peer::Absent;
    // Requests go with the peer that should have answered them. With its timer cancelled, a
    // request left in m_sent would keep sendNext() from sending anything more.
    m_pendingCommands.clear();
    m_sent.reset();
    m_replyTimer.cancel();
    m_restartTimer.cancel();
    m_scanResultsTimer.cancel();
    if (m_connected) {
        m_connected = false;
        m_rssi = 0;
        m_linkSpeed = 0;
        broadcastEvent(Disconnected);
        reportStatus("updateConnectionStatus");
    }
}

void WlanConfService::returnedWpa() {
    m_peer = Peer::Ready;
    if (m_lossLogged) {
        OSW_debugOut(0, "%s() wpa_supplicant answers again", "handleReceiveWpa");
        m_lossLogged = false;
    }
    sendWpaCommand(Status);
    // A new or restarted wpa_supplicant has lost what it was told: tell it again.
    if (parametersStored()) {
        startChain();
    }
}

// The argument only names the report in the log. The exception is stopped here so that a failed
// report does not break off the caller, which may still have to send or to receive again.
void WlanConfService::reportStatus(const char* what) {
    try {
        m_diagnostic.updateWlanStatus(m_connected, m_rssi, m_linkSpeed);
    } catch (const std::runtime_error& e) {
        OSW_debugOut(0, "%s() %s failed: %s", "handleReceiveWpa", what, e.what());
    }
}

// Built when the command is sent, not when it is queued, so a command that had to wait carries the
// newest stored parameters.
std::string WlanConfService::commandText(WpaCommand command) const {
    switch (command) {
        case Status:
            return "STATUS";
        case SignalPoll:
            return "SIGNAL_POLL";
        case Disconnect:
            return "DISCONNECT";
        case Reconnect:
            return "RECONNECT";
        case SelectNetwork:
            return "SELECT_NETWORK 0";
        case EnableNetwork:
            return "ENABLE_NETWORK 0";
        case DisableNetwork:
            return "DISABLE_NETWORK 0";
        case SetSsid:
            return "SET_NETWORK 0 ssid \"" + m_ssid + "\"";
        case SetPsk:
            // wpa_supplicant takes a quoted value as a passphrase and an unquoted one as the raw
            // key in hex. A 12-character key is therefore sent in quotes, a 64-character key
            // without them.
            return "SET_NETWORK 0 psk " + (m_psk.size() > 63 ? m_psk : "\"" + m_psk + "\"");
        case SetMode:
            return std::string("SET_NETWORK 0 mode ") + (m_mode == AccessPoint ? "2" : "0");
        case SetBssid:
            return "BSSID 0 " + m_mac;
        case SetFrequency:
            return "SET_NETWORK 0 frequency 2437";
        case SetProto:
            return "SET_NETWORK 0 proto RSN";
        case SetKeyMgmt:
            return "SET_NETWORK 0 key_mgmt WPA-PSK";
        case SetAuth:
            return "SET_NETWORK 0 auth_alg OPEN";
        case Scan:
            return "SCAN";
        case ScanResults:
            return "SCAN_RESULTS";
        case Ping:
            return "PING";
    }
    return "";
}

std::string WlanConfService::loggedText(WpaCommand command) const {
    // The key never reaches the log.
    return command == SetPsk ? "SET_NETWORK 0 psk ***" : commandText(command);
}

// Stamps the command with the current chain number, by which handleChainReply() can tell whether
// the chain was replaced in the meantime.
void WlanConfService::sendChainCommand(WpaCommand command) {
    sendWpaCommand(command, m_chain);
}

void WlanConfService::sendWpaCommand(WpaCommand command, unsigned chain) {
    // While wpa_supplicant is away only the return check goes out; the chain runs again
    // when it is back.
    if (!m_wpaSocket.is_open() || m_peer == Peer::Absent || (m_peer == Peer::Syncing && command != Ping)) {
        return;
    }
    // A poll, scan or check already waiting or on its way is not asked twice.
    if (chainStep(command) == nullptr) {
        if (m_sent && m_sent->command == command) {
            return;
        }
        for (const Request& waiting : m_pendingCommands) {
            if (waiting.command == command) {
                return;
            }
        }
    }
    // Chain commands are queued even when the same one is already waiting. If a new chain's
    // DISCONNECT were dropped in favour of an old chain's, the reply would carry the old number
    // and be ignored, and the new chain would never go on.
    m_pendingCommands.push_back(Request{command, chain});
    sendNext();
}

void WlanConfService::sendNext() {
    // A control reply does not name the command it answers, so the next request waits until the
    // outstanding one is settled; otherwise replies could not be matched to requests.
    if (m_sent || m_pendingCommands.empty()) {
        return;
    }
    Request request = m_pendingCommands.front();
    m_pendingCommands.pop_front();
    std::string text = commandText(request.command);
    OSW_debugOut(0, "%s() send to wpa: %s", "sendWpaCommand", loggedText(request.command).c_str());
    ErrorCode ec;
    m_wpaSocket.send(tarn::armi::net::buffer(text), 0, ec);
    if (ec) {
        // A full queue (would block) counts as a peer that no longer answers.
        lostWpa("error sending to wpa: " + ec.message());
        return;
    }
    m_sent = request;
    m_replyTimer.start(kReplyTimeoutMs, [this] {
        lostWpa("no reply from wpa to " + (m_sent ? loggedText(m_sent->command) : std::string()));
    });
}

bool WlanConfService::parametersStored() const {
    return !m_ssid.empty();
}

void WlanConfService::startChain() {
    // Unlike the retry after a failed step, which calls runChain() directly, a start also asks for
    // scans and resets their count.
    runChain();
    if (m_scanEnabled) {
        m_scanRequested = true;
        m_scanCounter = 0;
    }
}

// Example: chain 4 waits for the reply to its ssid command when new parameters raise m_chain to 5.
// That reply still belongs to 4 and is ignored, so only the DISCONNECT of chain 5 leads on.
void WlanConfService::runChain() {
    // A new chain replaces the one running and a pending restart.
    ++m_chain;
    m_restartTimer.cancel();
    sendChainCommand(Disconnect);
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
        // One receive call delivers one datagram, so a path that is to go on listening has to
        // start the next receive itself.
        startReceive();
        return;
    }
    std::string reply(m_receiveBuffer.data(), length);
    OSW_debugOut(0, "%s() received from wpa: %s", "handleReceiveWpa", reply.c_str());
    bool pong = startsWith(reply, "PONG");
    if (!m_sent && m_peer == Peer::Ready && !pong) {
        OSW_ERROR("reply from wpa without pending command ignored");
    } else if (!m_sent || (m_sent->command == Ping) != pong) {
        // Only "PING" is answered "PONG": this answers a request given up before.
        OSW_debugOut(0, "%s() stale reply from wpa dropped", "handleReceiveWpa");
    } else {
        // Copied, because the handler may send the next command and so overwrite m_sent while the
        // request is still being read. m_sent is emptied before the handler runs, or sendNext()
        // would hold that command back.
        Request request = *m_sent;
        m_sent.reset();
        m_replyTimer.cancel();
        handleReply(request, reply);
        sendNext();
    }
    startReceive();
}

void WlanConfService::handleReply(const Request& request, const std::string& reply) {
    switch (request.command) {
        case Ping:
            return returnedWpa();
        case Status:
            return handleStatus(reply);
        case SignalPoll:
            return handleSignalPoll(reply);
        case Scan:
            return handleScan(reply);
        case ScanResults:
            return handleScanResults(reply);
        default:
            return handleChainReply(request, startsWith(reply, "OK"));
    }
}

void WlanConfService::handleChainReply(const Request& request, bool ok) {
    const ChainStep* step = chainStep(request.command);
    if (step == nullptr) {
        return;
    }
    if (request.chain != m_chain) {
        OSW_debugOut(0, "%s() reply of a replaced chain ignored", "handleReceiveWpa");
        return;
    }
    if (!ok) {
        OSW_ERROR("%s", step->failure);
        // A failed step is not repeated alone: 10 s later the chain begins again at DISCONNECT,
        // under a new number.
        m_restartTimer.expires_after(util::scaled(10s));
        m_restartTimer.async_wait([this](const ErrorCode& ec) {
            if (ec == tarn::armi::net::error::operation_aborted) {
                return;
            }
            if (ec) {
                OSW_ERROR("error for wpa disconnect timer: %s", ec.message().c_str());
                return;
            }
            runChain();
        });
        return;
    }
    OSW_debugOut(0, step->success, "handleReceiveWpa");
    bool ap = m_mode == AccessPoint;
    // As a station the order is disconnect, disable, proto, key management, auth, ssid, psk, mode,
    // enable, select, BSSID if one is given, reconnect. As an access point the frequency is set
    // before the mode, enable is left out, and select ends the chain.
    switch (request.command) {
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
            // An empty or all-zero MAC ties the network to no access point, so the BSSID step is
            // skipped. With 02:11:22:33:44:55 that step comes first and its OK leads to RECONNECT.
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
    // Armed again before the work below, so that a failed connect or send does not end the poll. A
    // timer error other than the abort does end it.
    m_queryTimer.expires_after(util::scaled(2s));
    m_queryTimer.async_wait([this](const ErrorCode& e) { queryWpaStatus(e); });
    switch (m_peer) {
        case Peer::Absent:
            connectWpa();
            return;
        case Peer::Syncing:
            // The PING is still out. Either PONG makes the peer Ready, or the reply timer makes it
            // Absent and the next poll connects again.
            return;
        case Peer::Ready:
            return sendWpaCommand(Status);
    }
}

void WlanConfService::handleStatus(const std::string& reply) {
    bool previous = m_connected;
    m_connected = wpareply::statusCompleted(reply);
    if (m_connected) {
        // A link ends the request for scans. Only startChain() sets it again, so a later drop of
        // the link does not start scanning by itself.
        m_scanRequested = false;
        sendWpaCommand(SignalPoll);
        // The signal poll has only been requested, so this report carries the values from before
        // it; handleSignalPoll() passes on the measured ones.
        if (!previous) {
            broadcastEvent(Connected);
            reportStatus("updateConnectionStatus");
        }
        return;
    }
    m_rssi = 0;
    m_linkSpeed = 0;
    // Counts unconnected polls while scans are wanted: the tenth raises the count to 10 and starts
    // a scan, about 20 s after the chain was started.
    if (m_scanEnabled && m_scanRequested && ++m_scanCounter > 9) {
        sendWpaCommand(Scan);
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
        // SCAN is answered when the scan begins, not when it ends, so the results are fetched 3 s
        // later.
        m_scanResultsTimer.expires_after(util::scaled(3s));
        m_scanResultsTimer.async_wait([this](const ErrorCode& ec) {
            if (ec == tarn::armi::net::error::operation_aborted) {
                return;
            }
            if (ec) {
                OSW_ERROR("error for wpa get scan results timer: %s", ec.message().c_str());
                return;
            }
            sendWpaCommand(ScanResults);
        });
        OSW_debugOut(0, "%s() wpa network scan started", "handleReceiveWpa");
    } else if (startsWith(reply, "FAIL-BUSY")) {
        if (!m_connected) {
            // The next unconnected poll makes this 9 and the one after it 10, which starts a scan:
            // roughly 4 s of waiting instead of 20 s.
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
    // What wpa_supplicant would refuse, or cannot do (WAPI), is refused here, before anything is
    // stored or sent: the settings in force stay so.
    const char* problem = encryption == WPA2 ? nullptr : "encryption not supported (WPA2 only)";
    if (problem == nullptr) {
        problem = util::wlanSsidProblem(ssid);
    }
    if (problem == nullptr && !mac.empty()) {
        problem = util::wlanMacProblem(mac);
    }
    if (problem == nullptr) {
        problem = util::wlanPskProblem(psk);
    }
    if (problem != nullptr) {
        OSW_ERROR("WLAN parameters refused: %s", problem);
        done(tarn::armi::wireError(EINVAL));
        return;
    }
    // Repeated parameters leave the link alone, whereas a new chain would begin by disconnecting
    // it.
    if (mode == m_mode && ssid == m_ssid && psk == m_psk && encryption == m_encryption && mac == m_mac) {
        OSW_debugOut(0, "%s() WLAN parameters not changed", "setConnectionParameters");
    } else {
        m_mode = mode;
        m_ssid = ssid;
        m_psk = psk;
        m_encryption = encryption;
        m_mac = mac;
        if (!m_mac.empty()) {
            setArpParams();
        }
        // Before initialize() the parameters are only stored, and while the peer is away the first
        // command of the chain is dropped. In both cases returnedWpa() starts the chain later.
        if (m_wpaSocket.is_open()) {
            startChain();
        }
    }
    // Success means that the parameters were accepted, not that the link is up; a link made later
    // is announced by the Connected event.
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
