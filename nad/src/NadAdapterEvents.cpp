// The modem library's events as cached state, diagnostic reports and broadcasts.
#include <cstring>

#include "bt/BtAddress.h"
#include "bt/BtEvents.h"
#include "debug/OSW_debug.h"
#include "nad/gsmlib/gsm/gsm_base.h"
#include "nad/gsmlib/gsm/gsm_calls.h"
#include "nad/gsmlib/gsm/gsm_ext.h"
#include "nad/gsmlib/gsm/gsm_rsap.h"
#include "nad/src/NadAdapterService.h"
#include "nad/src/NadMappings.h"

namespace {

using nad::ConnectionEvents;

// A library text of at most size bytes, not necessarily terminated.
template <size_t N>
std::string boundedText(const char (&text)[N]) {
    return std::string(text, strnlen(text, N));
}

std::string libraryText(const void* data) {
    // Reads up to the terminator with no bound, so it suits only terminated texts; fixed-size
    // fields go through boundedText.
    return data != nullptr ? std::string(static_cast<const char*>(data)) : std::string();
}

int32_t libraryInt(const void* data) {
    // A missing value reads as 0, so callers cannot tell it from a reported 0.
    return data != nullptr ? *static_cast<const int32_t*>(data) : 0;
}

}  // namespace

// The id decides what data points to: an integer, a signed char, a text or one of the library's
// structs. Whatever a posted step needs is copied out of data first, so nothing on the loop
// depends on the pointer after this method has returned.
void NadAdapterService::onGsmEvent(int id, void* data) {
    switch (id) {
        case 1:
            if (libraryInt(data) == 4) {
                m_ioService.post([this] {
                    // The SIM id is kept only if the SIM was ready at the crash, as only then had
                    // a PIN been accepted that may be entered again after the reboot.
                    if (m_gsmSimState == SIM_READY) {
                        OSW_debugOut(
                            0,
                            "NadAdapterService::%s() gsm crashed while sim authorized -> try to reenter pin "
                            "automatically after reboot",
                            "onGsmEvent");
                        m_crashSimId = m_simId;
                    }
                });
                onCloseActiveOperations(30);
            }
            break;
        case 2:
            onSimStateEvent(libraryInt(data));
            break;
        case 6:
            // 99 takes the place of a missing reading, as it does in onSignalEvent when the RSSI
            // query fails.
            onSignalEvent(data != nullptr ? *static_cast<const signed char*>(data) : 99);
            break;
        case 8:
            if (data != nullptr) {
                gsm_provider_t provider = *static_cast<const gsm_provider_t*>(data);
                // onDiagEvent posts its report itself, so calling it first queues the report ahead
                // of the provider check and the registration step below.
                onDiagEvent(provider);
                m_ioService.post([this, provider] {
                    checkProvider(provider);
                    followRegistration(provider.regState);
                });
            }
            break;
        case 16:
            if (data != nullptr) {
                const auto* sap = static_cast<const gsm_sap_event_t*>(data);
                onSapEvent(sap->kind, sap->value, sap->error);
            }
            break;
        case 14: {
            // A missing payload still produces a result event, with an empty text, so a listener
            // waiting for the USSD answer hears of it.
            std::string text = data != nullptr ? boundedText(static_cast<const gsm_ussd_t*>(data)->text) : "";
            OSW_debugOut(0, "NadAdapterService::%s() nad ussd: %s", "onGsmEvent", text.c_str());
            postConnectionEvent(ConnectionEvents::EventIdUssdCodeResult, [text](util::ParcelCollection& p) {
                p.add<std::string>("ussdResult") = text;
            });
            break;
        }
        case 26: {
            const int32_t dataState = libraryInt(data);
            // A function is handed over in place of a status: the data state is fixed now, while
            // gsm_GetNetStat is asked only when the function runs.
            postInternetStatus(
                [dataState] { return nad::gsm2NadInternetConnectionState(dataState, gsm_GetNetStat()); });
            break;
        }
        case 27:
            if (data != nullptr) {
                const auto* dyn = static_cast<const gsm_dynparams_t*>(data);
                // Stored before the post because broadcastDns takes the addresses from these
                // members. They stay cached so that getInternetConnectionStatus can repeat them.
                m_dnsPrimary = dyn->dns1Value;
                m_dnsSecondary = dyn->dns2Value;
                m_ioService.post([this] { broadcastDns(); });
            }
            break;
        case 28:
            // The cached type has to be in place before the broadcast is queued, since
            // broadcastNetworkType sends the member and takes no argument.
            m_networkType = nad::gsm2InternetConnectionNetworkType(libraryInt(data));
            m_ioService.post([this] { broadcastNetworkType(); });
            break;
        case 29:
            if (data != nullptr) {
                onInternetAccessPointChangedEvent(*static_cast<const gsm_conninfo_t*>(data));
            }
            break;
        case 30:
            if (data != nullptr) {
                onIPConfigurationChangedEvent(*static_cast<const gsm_ipconfig_t*>(data));
            }
            break;
        case 31: {
            std::string simId = libraryText(data);
            m_ioService.post([this, simId] {
                OSW_debugOut(0, "NadAdapterService::%s() sim id detected :%s:", "operator()", simId.c_str());
                m_simId = simId;
                decideEnterPin();
                readPermissions();
                // Until the HU service wants notifications the id is only remembered, and a later
                // id replaces an earlier one. Once it does, the pending id is cleared before the
                // new one is told, so an outdated id cannot follow it.
                if (m_notifyHuService) {
                    m_pendingSimId.clear();
                    onSimIdEvent(simId);
                } else {
                    OSW_debugOut(0,
                                 "NadAdapterService::%s() sim id remembered =>  waiting for HU ready state",
                                 "operator()");
                    m_pendingSimId = simId;
                }
            });
            break;
        }
        case 32: {
            std::string simId = libraryText(data);
            OSW_debugOut(0, "NadAdapterService::%s() new sim id detected :%s:", "onGsmEvent", simId.c_str());
            // Only with SAP disconnected is the id announced as a new local SIM; in any other SAP
            // state it is just logged.
            if (gsm_GetSapConState() == SAP_DISCONNECTED) {
                postConnectionEvent(ConnectionEvents::EventIdNewLocalSim, nullptr);
            }
            break;
        }
        case 33: {
            std::string imsi = libraryText(data);
            OSW_debugOut(0, "NadAdapterService::%s() IMSI:%s:", "onGsmEvent", imsi.c_str());
            m_ioService.post([this, imsi] { onImsi(imsi); });
            break;
        }
        default:
            break;
    }
}

// ---- SIM ----

void NadAdapterService::onSimIdEvent(const std::string& simId) {
    OSW_debugOut(0, "NadAdapterService::%s()  ", "onSimIdEvent");
    int remote = gsm_GetSapConState();
    // Two cases leave the origin of the id open: a SAP link that is being closed, and no SAP link
    // while no local SIM is known. The id is then dropped and not kept for later, so a local SIM's
    // presence has to be reported before its id.
    if (remote == SAP_DISCONNECTING || (remote == SAP_DISCONNECTED && !m_localSimPresent)) {
        OSW_debugOut(0,
                     "NadAdapterService::%s() SimID can not be correctly identified as local or remote -> "
                     "notification skipped",
                     "onSimIdEvent");
        return;
    }
    postConnectionEvent(ConnectionEvents::EventIdSimIdReady, [simId](util::ParcelCollection& p) {
        p.add<std::string>("identity") = simId;
        // The SAP state is asked again when the event is built on the loop, so it can differ from
        // the one checked above.
        p.add<bool>("isRemote") = gsm_GetSapConState() == SAP_CONNECTED;
    });
}

void NadAdapterService::localSimPresent(bool present) {
    OSW_debugOut(0, "%s()  %d", "localSimPresent", present ? 1 : 0);
    // Being static, this can serve as a plain callback; it reaches the service through get(), so
    // the instance has to exist by then.
    NadAdapterService& self = get();
    // The flag is set before the broadcast because onSimIdEvent relies on it to accept an id as
    // local.
    self.m_localSimPresent = present;
    self.broadcastLocalSimPresence(present);
}

void NadAdapterService::broadcastLocalSimPresence(bool present) {
    OSW_debugOut(0, "NadAdapterService::%s()  ", "onLocalSimStateEvent");
    postConnectionEvent(
        ConnectionEvents::EventIdLocalSimPresenceChanged, [present](util::ParcelCollection& p) {
            p.add<nad::SimPresence>("status") = present ? nad::SimPresence::yes : nad::SimPresence::no;
        });
}

void NadAdapterService::enableNotificationToHuService(bool enable) {
    OSW_debugOut(0, "%s() ", "enableNotificationToHuService");
    m_notifyHuService = enable;
    // A remembered id is told once; after it only new SIM-id events are.
    std::string pending;
    // The swap empties the member before the id is told, so a repeated call finds nothing to send.
    pending.swap(m_pendingSimId);
    if (!pending.empty()) {
        onSimIdEvent(pending);
    }
}

// ---- network ----

void NadAdapterService::onSignalEvent(int quality) {
    int reading = 99;
    // The bars come from this separate query and not from quality, which serves only the log and
    // the diagnostic report.
    if (gsm_GetRSSI(&reading) != 0) {
        reading = 99;
    }
    int bars = gsm_Rssi2iPhoneBars(reading);
    OSW_debugOut(0, "NadAdapterService::%s() csq:%d; rssi:%d; iPhBars:%d", "onGsmEvent", quality, reading,
                 bars);
    // exchange stores the new bars and yields the old ones in one step, so two events cannot both
    // compare against the same old value. Going from 3 to 4 bars sets changed; another reading of
    // 4 does not and sends only the diagnostic report.
    bool changed = m_signalBars.exchange(bars) != bars;
    m_ioService.post([this, quality, bars, changed] {
        if (!m_standalone) {
            util::ParcelCollection report;
            report.add<uint8_t>("signalRssi") = static_cast<uint8_t>(quality);
            report.add<uint8_t>("signalBars") = static_cast<uint8_t>(bars);
            // The callback refers to the local report, so it has to run before this scope ends; it
            // must not be stored for later.
            reportDiagnostic("network status",
                             [&report](DiagnosticProxy& d) { d.updateCellularNetworkStatus(report); });
        }
        if (changed) {
            broadcastSignal();
        }
    });
}

void NadAdapterService::onDiagEvent(const gsm_provider_t& provider) {
    OSW_debugOut(0, "NadAdapterService::%s()  ", "onDiagEvent");
    // State 0 means not registered. The fields below are then reported empty or 0, so details of
    // the last cell do not linger in the diagnostics.
    bool registered = provider.regState != 0;
    util::ParcelCollection report;
    report.add<std::string>("operatorName") = registered ? boundedText(provider.name) : "";
    report.add<bool>("isRoaming") = registered && provider.regState == 5;
    std::string code = boundedText(provider.code);
    report.add<uint16_t>("mcc") = registered ? static_cast<uint16_t>(gsm_GetMCC(code.c_str())) : 0;
    report.add<uint16_t>("mnc") = registered ? static_cast<uint16_t>(gsm_GetMNC(code.c_str())) : 0;
    report.add<uint16_t>("lac") = registered ? static_cast<uint16_t>(provider.lac) : 0;
    report.add<uint32_t>("cellId") = registered ? provider.cid : 0;
    report.add<uint8_t>("connectionType") =
        registered ? static_cast<uint8_t>(nad::gsm2tConnectionType(provider.act)) : 0;
    // Stays 0 for every state other than 1, 5 and 3. In state 2, for example, registered is true
    // and the operator and cell fields are filled, yet the service status is 0.
    uint8_t service = 0;
    if (provider.regState == 1 || provider.regState == 5) {
        service = static_cast<uint8_t>(nad::ServiceStatus::ValidServices);
    } else if (provider.regState == 3) {
        service = static_cast<uint8_t>(nad::ServiceStatus::RestrictedServices);
    }
    report.add<uint8_t>("serviceStatus") = service;
    // The home provider's name is added on the loop, so it is the one known when the report goes
    // out. The lambda is mutable because it adds to its own copy of the report.
    m_ioService.post([this, report]() mutable {
        report.add<std::string>("homeProviderName") = m_homeProviderName;
        if (!m_standalone) {
            reportDiagnostic("network status",
                             [&report](DiagnosticProxy& d) { d.updateCellularNetworkStatus(report); });
        }
    });
}

// ---- audio ----

void NadAdapterService::onGsmAudioStateChanged(int state) {
    OSW_debugOut(0, "NadAdapterService::%s()  %d", "onGsmAudioStateChanged", state);
    m_ioService.post([this, state] {
        // Any state other than 0 counts as connected. Call audio of the modem involves no
        // Bluetooth device, so the address parcel holds a default BtAddress.
        bt::AudioEvent event(state != 0 ? bt::AudioEvents::EventIdConnected
                                        : bt::AudioEvents::EventIdDisconnected);
        event.getParcels().add<bt::BtAddress>("btaddr") = bt::BtAddress();
        broadcastEvent(event);
    });
}

// ---- broadcasts ----

void NadAdapterService::postConnectionEvent(ConnectionEvents::EventId id,
                                            std::function<void(util::ParcelCollection&)> fill) {
    // fill is copied into the posted step and runs on the loop, so what it captured by value dates
    // from the call and what it queries itself is current at sending. A null fill sends the event
    // without parcels.
    m_ioService.post([this, id, fill] {
        nad::ConnectionEvent event(id);
        if (fill) {
            fill(event.getParcels());
        }
        broadcastEvent(event);
    });
}

void NadAdapterService::broadcastSimState() {
    OSW_debugOut(0, "NadAdapterService::%s()  ", "onSimStateEvent");
    nad::ConnectionEvent event(ConnectionEvents::EventIdSimStateChanged);
    // Takes the cached state at the moment of the call, so m_simState has to be updated before
    // broadcasting.
    event.getParcels().add<nad::SimState>("state") = m_simState;
    broadcastEvent(event);
}

void NadAdapterService::broadcastSignal() {
    OSW_debugOut(0, "NadAdapterService::%s()  ", "onInternetConnectionSignalStrengthEvent");
    nad::ConnectionEvent event(ConnectionEvents::EventIdInternetConnectionSignalStrength);
    // Loads the bars at sending time: if a further signal event came in after the post, the newer
    // value goes out.
    event.getParcels().add<uint32_t>("signalStrength") = static_cast<uint32_t>(m_signalBars.load());
    broadcastEvent(event);
}

void NadAdapterService::broadcastNetworkType() {
    OSW_debugOut(0, "NadAdapterService::%s()  ", "onInternetConnectionNetworkTypeEvent");
    nad::ConnectionEvent event(ConnectionEvents::EventIdInternetConnectionNetworkType);
    event.getParcels().add<nad::InternetConnectionNetworkType>("networkType") = m_networkType;
    broadcastEvent(event);
}

void NadAdapterService::broadcastDns() {
    OSW_debugOut(0, "NadAdapterService::%s()  ", "onInternetConnectionDnsConfigurationEvent");
    nad::ConnectionEvent event(ConnectionEvents::EventIdInternetConnectionDnsConfiguration);
    event.getParcels().add<uint32_t>("primaryDnsServer") = m_dnsPrimary;
    event.getParcels().add<uint32_t>("secondaryDnsServer") = m_dnsSecondary;
    broadcastEvent(event);
}

void NadAdapterService::broadcastInternetStatus() {
    OSW_debugOut(0, "NadAdapterService::%s()  ", "onInternetConectionStateEvent");
    nad::ConnectionEvent event(ConnectionEvents::EventIdInternetConnectionStatus);
    event.getParcels().add<nad::InternetConnectionStatus>("status") = m_internetStatus;
    broadcastEvent(event);
}

// A "disconnecting" that outlived its disconnect (answered, and no report of the module after it) is
// worked out again from the library; it used to be reported for good.
void NadAdapterService::getInternetConnectionStatus(Completion<> done) {
    OSW_debugOut(0, "NadAdapterService::%s() ", "getInternetConnectionStatus");
    // While the disconnect operation is still pending, "disconnecting" is true and stays. Only
    // when its key is gone from m_pendingOperations is the status derived anew, and it is stored
    // before the broadcast below reads it.
    if (m_internetStatus == nad::InternetConnectionStatus::disconnecting &&
        m_pendingOperations.count(keyOf(&disconnectInternetComplete)) == 0) {
        m_internetStatus = statusAfterConnection();
    }
    // The caller gets no status through done, which carries an empty result. The values arrive as
    // these four broadcasts from the cache, which also go to every other listener.
    m_ioService.post([this] {
        broadcastInternetStatus();
        broadcastDns();
        broadcastNetworkType();
        broadcastSignal();
    });
    done({});
}
