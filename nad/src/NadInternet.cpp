// The packet-data connection: connect and disconnect, the status broadcast, the access
// point in both directions, the automatic connection and the addresses of the data link.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "debug/OSW_debug.h"
#include "nad/gsmlib/gsm/gsm_base.h"
#include "nad/gsmlib/gsm/gsm_clbook.h"
#include "nad/src/NadAdapterService.h"
#include "nad/src/NadMappings.h"

namespace {

using S = nad::InternetConnectionStatus;

// Offsets of user id, dial string and password in the record's text block.
constexpr size_t kUserOffset = 0;
// The text block holds three fields of 40 bytes back to back, at 0, 40 and 80. The offsets and
// kTextField must change together, because setInternetAccessPoint writes through them and
// onInternetAccessPointChangedEvent reads through them.
constexpr size_t kDialOffset = 40;
constexpr size_t kPasswordOffset = 80;
constexpr size_t kTextField = 40;

// Cuts text that does not fit and ends the field with a NUL: a 50-character user id keeps its
// first 39 characters in a 40-byte field. The size must be at least 1, since size - 1 would wrap
// at 0. Bytes after the NUL stay as they were, so the caller starts from a zeroed record.
void copyText(char* out, size_t size, const std::string& text) {
    size_t n = std::min(text.size(), size - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

// A field filled to its last byte has no NUL, so strnlen stops at the array's size. N comes from
// the array type; a pointer into the text block has lost it and needs fieldText with an explicit
// size.
template <size_t N>
std::string boundedText(const char (&text)[N]) {
    return std::string(text, strnlen(text, N));
}

std::string fieldText(const char* text, size_t size) {
    return std::string(text, strnlen(text, size));
}

// Takes the record's numbering, not the configuration's, so 2 is IPv4v6 here.
const char* pdpText(int type) {
    switch (type) {
        case 1:
            return "Ipv4";
        case 2:
            return "Ipv4v6";
        case 3:
            return "Ipv6";
        default:
            return "Unknown";
    }
}

// The record's PDP type of a configuration's (1 IPv4, 3 IPv4v6, 2 IPv6); 0 for others.
int32_t recordPdpType(int32_t configurationType) {
    switch (configurationType) {
        case 1:
            return 1;
        case 3:
            return 2;
        case 2:
            return 3;
        // 0 doubles as the mark of an unusable type: setInternetAccessPoint refuses it when a
        // provider connection name is given.
        default:
            return 0;
    }
}

// The record is zeroed before the read, so that no stack contents are left in fields the library
// does not fill. The texts count as read only when the library returned 0.
bool readApn(gsm_apncfg_t& record) {
    record = gsm_apncfg_t{};
    return gsm_ReadApn(&record) == 0;
}

}  // namespace

// Asks the library afresh for link and registration instead of deriving the status from
// m_internetStatus, so it also gives the right start after a refused or failed request.
S NadAdapterService::statusAfterConnection() const {
    return nad::connectionStatusNow(gsm_GetConnectionStatus(), gsm_GetNetStat());
}

// The order matters: the name is looked at only after a successful read.
bool NadAdapterService::apnIsEmptyOrUnreadable() const {
    gsm_apncfg_t record;
    return !readApn(record) || record.apn[0] == '\0';
}

void NadAdapterService::connectInternet(Completion<> done) {
    OSW_debugOut(0, "NadAdapterService::%s() ", "connectInternet");
    // Another client's connect is under way: one used to take the other's place, which was then
    // never answered (a refusal of the second erased it).
    Key key = keyOf(&connectInternetComplete);
    if (refusedWhilePending(key, busyAnswer(done))) {
        return;
    }
    // Broadcast before the conditions are checked, so a refused connect is seen by clients as
    // connecting followed by the status of the refusal. From here on done is answered without an
    // error on each path, and the outcome travels in the status broadcast.
    m_internetStatus = S::connecting;
    broadcastInternetStatus();
    // Forgets an earlier accepted connect, so that a later disconnected status is not taken for
    // the outcome of that one.
    m_connectRequested = false;

    nad::ConnectConditions conditions;
    conditions.registrationState = gsm_GetNetStat();
    conditions.simState = gsm_GetPinState();
    gsm_apncfg_t record;
    // Reading and emptiness are kept apart here, unlike in apnIsEmptyOrUnreadable, because
    // connectRefusal gives each its own reason for the log.
    conditions.apnReadable = readApn(record);
    conditions.accessPointName = boundedText(record.apn);
    conditions.dataPermitted = m_dataConnectionPermitted;
    conditions.roamingDataPermitted = m_roamingDataConnectionPermitted;
    if (auto refusal = nad::connectRefusal(conditions)) {
        OSW_debugOut(0, "NadAdapterService::%s() %s", "connectInternet", refusal->reason);
        m_internetStatus = refusal->status;
        broadcastInternetStatus();
        done({});
        return;
    }
    // Stored before the library is called, because the callback may come on the library's thread
    // as soon as the request is accepted and has to find the entry.
    m_pendingOperations[key] = [done](int) { done({}); };
    int result = gsm_SetInternetConnection(1, &connectInternetComplete);
    // Accepted: the client is answered through connectInternetComplete, and the status stays
    // connecting until a later report.
    if (result == 0) {
        return;
    }
    // A return of 6 means the link is already up, so the current state is broadcast at once
    // instead of waiting for a callback.
    if (result == 6) {
        OSW_debugOut(0, "NadAdapterService::%s() already connected (%s)", "connectInternet",
                     conditions.registrationState == 5 ? "roam" : "home");
        m_internetStatus = statusAfterConnection();
    } else if (m_pendingOperations.count(keyOf(&disconnectInternetComplete)) != 0) {
        // The library is busy with a disconnect (a detach can take 20 s): the link may still be
        // up, so not "disconnected" (as it used to be reported); its end is reported when it comes.
        OSW_debugOut(0, "NadAdapterService::%s() refused during a disconnect", "connectInternet");
        m_internetStatus = S::disconnecting;
    } else {
        m_internetStatus = statusAfterConnection();
    }
    broadcastInternetStatus();
    // A refused request gets no answer from the callback, so the entry is removed and the client
    // answered here. An entry left behind would make refusedWhilePending turn away later connects.
    m_pendingOperations.erase(key);
    done({});
}

void NadAdapterService::connectInternetComplete(int status) {
    NadAdapterService& self = get();
    self.actionComplete(keyOf(&connectInternetComplete), status);
    // Success (-1) broadcasts nothing yet: it only notes that a connect was accepted. The next
    // status that goes through postInternetStatus uses the note to tell a failed connect from an
    // ordinary disconnect.
    if (status == -1) {
        self.m_connectRequested = true;
        return;
    }
    self.postInternetStatus([&self, status] {
        if (status == 30) {
            return S::noCarrier;
        }
        // The same codes that gsmErr2NadStatus turns into InvalidParameter. A status of 24, for
        // example, is broadcast as a failed PPP configuration whatever the link state is.
        if ((status >= 21 && status <= 27) || status == 1551) {
            return S::pppConfigurationFailed;
        }
        // Other failures say nothing certain about the link, so its present state is reported.
        return self.statusAfterConnection();
    });
}

// Answered done when the library took the link down or it is down; a disconnect the library did not
// start or whose detach failed, with the link still up, is answered failed (both used to be answered
// done, and the client asked again at once for as long as the link stayed up).
void NadAdapterService::disconnectInternet(Completion<> done) {
    OSW_debugOut(0, "NadAdapterService::%s() ", "disconnectInternet");
    Key key = keyOf(&disconnectInternetComplete);
    // A second one used to take the first one's place, which was then never answered.
    if (refusedWhilePending(key, busyAnswer(done))) {
        return;
    }
    // The link state is read when the answer is due, not when the request is made. A failed status
    // with the link already down (connection status 0) therefore still counts as done; only a
    // failure with the link up gives the client EIO.
    m_pendingOperations[key] = [done](int status) {
        if (status != -1 && gsm_GetConnectionStatus() != 0) {
            OSW_debugOut(0, "NadAdapterService::%s() not disconnected: %d", "disconnectInternet", status);
            done(tarn::armi::wireError(EIO));
            return;
        }
        done({});
    };
    m_internetStatus = S::disconnecting;
    broadcastInternetStatus();
    // The library did not start the disconnect, so no callback will answer. The stored completion
    // is run with 5000, a failure code: the client gets EIO if the link is up and a plain answer
    // if it is down. The status then goes back from disconnecting to what the link really is.
    if (gsm_SetInternetConnection(0, &disconnectInternetComplete) != 0) {
        runPending(key, 5000);
        m_internetStatus = statusAfterConnection();
        broadcastInternetStatus();
    }
}

void NadAdapterService::disconnectInternetComplete(int status) {
    NadAdapterService& self = get();
    self.actionComplete(keyOf(&disconnectInternetComplete), status);
    // After a success the status stays disconnecting until the link's own report arrives; only a
    // failure needs the present state put back.
    if (status != -1) {
        self.postInternetStatus([&self] { return self.statusAfterConnection(); });
    }
}

// The roaming flag of a link that is up follows the registration (it used to be decided only at
// the data-state event, so a move between home and roaming was never reported).
void NadAdapterService::followRegistration(int registrationState) {
    // Starts from the present status so that registration states other than 1 (home) and 5
    // (roaming), and links that are not up, change nothing. Broadcasting only on a difference
    // keeps repeated registration reports from repeating the status. Example: connected with state
    // 5 becomes connectedRoaming, and a second 5 is silent.
    S follows = m_internetStatus;
    if (m_internetStatus == S::connected && registrationState == 5) {
        follows = S::connectedRoaming;
    } else if (m_internetStatus == S::connectedRoaming && registrationState == 1) {
        follows = S::connected;
    }
    if (follows != m_internetStatus) {
        m_internetStatus = follows;
        broadcastInternetStatus();
    }
}

// The status is worked out on the loop, where the registration's reports move the roaming flag: the
// library thread used to store it while the loop was changing it (a link reported "connected,
// roaming" after it had gone down).
void NadAdapterService::postInternetStatus(std::function<S()> status) {
    m_ioService.post([this, status = std::move(status)] {
        // The function is called here and not by the poster, so the library is asked for the link
        // state at the moment the status is stored.
        m_internetStatus = status();
        // A link that is down after an accepted connect is reported as noCarrier when
        // registration, SIM or access point is missing, since a client would otherwise take it for
        // a normal disconnect. With all three in order it stays disconnected.
        if (m_internetStatus == S::disconnected && m_connectRequested) {
            int registration = gsm_GetNetStat();
            if ((registration != 1 && registration != 5) || gsm_GetPinState() != SIM_READY ||
                apnIsEmptyOrUnreadable()) {
                m_internetStatus = S::noCarrier;
            }
        }
        broadcastInternetStatus();
        // The note counts for one status report only; a later loss of the link is a plain
        // disconnect again.
        m_connectRequested = false;
        OSW_debugOut(0, "NadAdapterService::%s()  complete", "operator()");
    });
}

// ---- automatic connection ----

void NadAdapterService::setAutomaticConnectionEstablishmentEnabled(bool enabled, Completion<Status> done) {
    // The first lambda answers the client with the library's status, the second makes the request.
    // The setting is parameter 3, the same number the query below reads.
    startPending(
        keyOf(&setAutoConnEstablishmentComplete), done,
        [done](int status) { done(nad::gsmErr2NadStatus(status), {}); },
        [enabled] { return gsm_SetS32NVParam(3, enabled ? 1 : 0, &setAutoConnEstablishmentComplete); });
}

void NadAdapterService::setAutoConnEstablishmentComplete(int status) {
    get().actionComplete(keyOf(&setAutoConnEstablishmentComplete), status);
}

void NadAdapterService::isAutomaticConnectionEstablishmentEnabled(Completion<bool> done) {
    startPending(
        keyOf(&getAutoConnEstablishmentComplete), done, [this, done](int) { done(m_autoConnectEnabled, {}); },
        [] { return gsm_GetS32NVParam(3, &getAutoConnEstablishmentComplete); });
}

void NadAdapterService::getAutoConnEstablishmentComplete(int value, int status) {
    NadAdapterService& self = get();
    // The value is stored before actionComplete, because the pending answer reads
    // m_autoConnectEnabled. A failed read leaves the member alone, so the client is then given the
    // last known value.
    if (status == -1) {
        self.m_autoConnectEnabled = value != 0;
    }
    self.actionComplete(keyOf(&getAutoConnEstablishmentComplete), status);
}

// ---- access point ----

void NadAdapterService::setInternetAccessPoint(const ProviderConnectionConfiguration& c,
                                               Completion<Status> done) {
    OSW_debugOut(0, "NadAdapterService::%s() ", "setInternetAccessPoint");
    gsm_apncfg_t record{};
    record.accessPointId = c.iapID;
    record.settingsId = c.settingsID;
    copyText(record.providerName, sizeof(record.providerName), c.providerConnectionName);
    copyText(record.apn, sizeof(record.apn), c.accessPointName);
    record.pdpType = recordPdpType(c.pdpType);
    // A type outside 1 to 3 is refused only for a named provider connection, whose record goes to
    // the modem. Without a name the record is only stored, and a type of 0 is accepted.
    if (record.pdpType == 0 && !c.providerConnectionName.empty()) {
        done(Status::InvalidParameter, {});
        return;
    }
    copyText(record.texts + kUserOffset, kTextField, c.userID);
    copyText(record.texts + kDialOffset, kTextField, c.dialString);
    copyText(record.texts + kPasswordOffset, kTextField, c.password);
    record.autoDns = c.autoDNS ? 1 : 0;
    copyText(record.dns1, sizeof(record.dns1), c.primaryDNSServerAddress);
    copyText(record.dns2, sizeof(record.dns2), c.secondaryDNSServerAddress);
    record.flags[1] = c.isConfigured ? 1 : 0;
    OSW_debugOut(
        0,
        "NadAdapterService::%s() IapID:%d, settingsID:%d, accessPointName:%s,primaryDNSServerAddress:%s, "
        "secDNSServerAddress:%s, providerConnectionName%s, AutoDNS:%d PDPType:%s",
        "setInternetAccessPoint", record.accessPointId, record.settingsId, record.apn, record.dns1,
        record.dns2, record.providerName, record.autoDns, pdpText(record.pdpType));
    // Another client's record is being set in the modem: nothing changes under it.
    if (refusedWhilePending(keyOf(&setInternetAccessPointComplete), busyAnswer(done))) {
        return;
    }
    // No provider connection name means the record is written to the store without asking the
    // modem, and the answer is given at once.
    if (c.providerConnectionName.empty()) {
        done(gsm_WriteApn(&record) != 0 ? Status::NotSupported : Status::Ok, {});
        return;
    }
    // Stored only once the module took it: a refused record would be the one connected with.
    startPending(
        keyOf(&setInternetAccessPointComplete), done,
        [done, record](int status) {
            // Runs after this method has returned, which is why the record is captured by copy. A
            // failed store after the modem's success is answered NotSupported; a failure of the
            // modem skips the store and is translated by gsmErr2NadStatus.
            if (status == -1 && gsm_WriteApn(&record) != 0) {
                OSW_ERROR("NadAdapterService::%s() access point not stored", "setInternetAccessPoint");
                done(Status::NotSupported, {});
                return;
            }
            done(nad::gsmErr2NadStatus(status), {});
        },
        [&record] { return gsm_SetInternetConnectionParam(1, &record, &setInternetAccessPointComplete); });
}

void NadAdapterService::setInternetAccessPointComplete(int status) {
    get().actionComplete(keyOf(&setInternetAccessPointComplete), status);
}

void NadAdapterService::onInternetAccessPointChangedEvent(const gsm_conninfo_t& info) {
    ProviderConnectionConfiguration c;
    int packetRadioType = info.conType;
    // The configuration is optional: without it, c keeps its default values and the event is still
    // sent. Its texts are copied now because the record belongs to the library, and info carries
    // only a pointer to it.
    if (info.cfg != nullptr) {
        const gsm_apncfg_t& r = *info.cfg;
        c.iapID = r.accessPointId;
        c.settingsID = r.settingsId;
        c.providerName = boundedText(r.operatorName);
        c.providerConnectionName = boundedText(r.providerName);
        c.accessPointName = boundedText(r.apn);
        c.dialString = fieldText(r.texts + kDialOffset, kTextField);
        c.userID = fieldText(r.texts + kUserOffset, kTextField);
        c.password = fieldText(r.texts + kPasswordOffset, kTextField);
        c.autoDNS = r.autoDns == 1;
        c.primaryDNSServerAddress = boundedText(r.dns1);
        c.secondaryDNSServerAddress = boundedText(r.dns2);
        c.isAvailable = r.flags[0] == 1;
        c.isConfigured = r.flags[1] == 1;
        c.isAlwaysConnect = info.cfgByte == 1;
        OSW_debugOut(
            0,
            "NadAdapterService::%s() IAP event: \"apn\" fields:ApnID:%d settingsID:%d, accessPointName:%s,"
            "primaryDNSServerAddress:%s, secDNSServerAddress:%s, providerConnectionName%s providerName:%s, "
            "userID %s AutoDNS:%d PDPType:%s",
            "onGsmEvent", r.accessPointId, r.settingsId, c.accessPointName.c_str(),
            c.primaryDNSServerAddress.c_str(), c.secondaryDNSServerAddress.c_str(),
            c.providerConnectionName.c_str(), c.providerName.c_str(), c.userID.c_str(), r.autoDns,
            pdpText(r.pdpType));
    }
    c.pdpType = 1;
    OSW_debugOut(0, "NadAdapterService::%s()  ", "onInternetAccessPointChangedEvent");
    // The copy of info still holds the cfg pointer, so the posted code may compare it with null
    // but must not read through it; everything needed from the record is in c. The connected flag
    // is worked out on the loop, where m_internetStatus changes.
    m_ioService.post([this, info, c, packetRadioType] {
        const bool connected = m_internetStatus == S::connected || m_internetStatus == S::connectedRoaming;
        nad::ConnectionEvent event(nad::ConnectionEvents::EventIdInternetAccessPointChanged);
        util::ParcelCollection& p = event.getParcels();
        p.add<uint16_t>("mcc") = info.mcc;
        p.add<uint16_t>("mnc") = info.mnc;
        p.add<bool>("isConnected") = connected;
        p.add<bool>("isConfigured") = info.cfg != nullptr && c.isConfigured;
        p.add<bool>("alwaysConnectAutomatically") = info.flag != 0;
        p.add<bool>("isRoaming") = info.roaming != 0;
        p.add<bool>("isAvailable") = info.simPresent != 0;
        p.add<bool>("isAutoConfigured") = info.cfgByte != 0;
        p.add<int>("inactivityTimeout") = 0;
        p.add<std::string>("deviceId") = m_deviceId;
        p.add<nad::DataVolumeCounter>("dataVolumeCounter") = nad::DataVolumeCounter();
        p.add<std::string>("mobileNetworkGeneration") = nad::mobileNetworkGeneration(packetRadioType);
        p.add<nad::InternetConnectionNetworkType>("mobileNetworkTechnology") =
            nad::gsm2InternetConnectionNetworkType(packetRadioType);
        p.add<ProviderConnectionConfiguration>("connectionConfiguration") = c;
        uint16_t homeMcc = 0;
        uint16_t homeMnc = 0;
        // The digits are checked first because std::stoi throws on text that is not a number. An
        // IMSI starting 26201 gives 262 and 1; one that is too short or not numeric leaves both at
        // 0.
        if (m_imsi.size() >= 5 && std::all_of(m_imsi.begin(), m_imsi.begin() + 5, ::isdigit)) {
            homeMcc = static_cast<uint16_t>(std::stoi(m_imsi.substr(0, 3)));
            homeMnc = static_cast<uint16_t>(std::stoi(m_imsi.substr(3, 2)));
        }
        p.add<uint16_t>("homeMcc") = homeMcc;
        p.add<uint16_t>("homeMnc") = homeMnc;
        broadcastEvent(event);
    });
}

// ---- addresses of the data link ----

void NadAdapterService::onIPConfigurationChangedEvent(const gsm_ipconfig_t& ip) {
    OSW_debugOut(0, "NadAdapterService::%s()  ", "onIPConfigurationChangedEvent");
    // The addresses are arrays inside the structure, so capturing it by value keeps them after the
    // library's call has returned.
    m_ioService.post([this, ip] { configureIpAddresses(ip); });
}

void NadAdapterService::configureIpAddresses(const gsm_ipconfig_t& ip) {
    std::string address = boundedText(ip.local);
    std::string mask = boundedText(ip.mask);
    std::string gateway = boundedText(ip.gateway);
    std::string dns1 = boundedText(ip.dns1);
    std::string dns2 = boundedText(ip.dns2);
    std::string ptp = boundedText(ip.ptp);
    // Standalone runs leave the network configuration and diagnostic services alone; the event to
    // the clients below is sent either way.
    if (!m_standalone) {
        OSW_debugOut(0, "NadAdapterService::%s() Configuring IP addresses for LTE modem", "operator()");
        if (!address.empty()) {
            if (m_IsRoutingConfEnabled) {
                // The protocol is chosen by text length: eight groups of four hex digits and seven
                // colons make 39 characters. Any other length selects IPv4.
                auto protocol = address.size() == 39 ? NetConfInterface::IPv6 : NetConfInterface::IPv4;
                m_netConf.setUp(protocol, address, mask, gateway, ptp);
            }
            reportDiagnostic("WAN address", [&address](DiagnosticProxy& d) {
                d.wanIpAddresses(DiagnosticInterface::MobileWanConnection, address, "");
            });
        } else {
            // An empty address stands for a link without addresses: the interface is shut down and
            // diagnostics are told there is no WAN connection. m_IsRoutingConfEnabled governs only
            // the interface, not the diagnostic report.
            if (m_IsRoutingConfEnabled) {
                m_netConf.shutDown();
            }
            reportDiagnostic("WAN address", [](DiagnosticProxy& d) {
                d.wanIpAddresses(DiagnosticInterface::NoWanConnection, "", "");
            });
        }
    }
    OSW_debugOut(0, "NadAdapterService::%s() IP event", "operator()");
    nad::ConnectionEvent event(nad::ConnectionEvents::EventIdIPConfigurationChanged);
    util::ParcelCollection& p = event.getParcels();
    p.add<std::string>("ipAddress") = address;
    p.add<std::string>("netMask") = mask;
    p.add<std::string>("defaultGwAddr") = gateway;
    p.add<std::string>("dnsPrimary") = dns1;
    p.add<std::string>("dnsSecondary") = dns2;
    p.add<std::string>("ptpIpAddress") = ptp;
    broadcastEvent(event);
    OSW_debugOut(0, "NadAdapterService::%s() Ok", "operator()");
}
