// The RDP dispatcher's command router, the handshake and the unit's reports.
#include <cerrno>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>

#include "hu/src/RdpCmdEvent.h"
#include "hu/src/RdpDispatcherLog.h"
#include "hu/src/RdpDispatcherVexo55.h"
#include "util/DateTime.h"
#include "util/SysPath.h"
#include "util/event/SystemEvent.h"
#include "util/tarn_file.h"
#include "util/tarn_platform.h"

namespace {

// Upper bound, in seconds, on the wait for the rSAP ready event after a handshake. The timer
// started with it calls onRsapReadyTimer.
constexpr int kRsapReadySeconds = 120;

// sizeof counts the terminating zero as well, hence the minus one. A literal of another length
// stops the build.
static_assert(sizeof("Vexo55 Infotainment Head Unit QX") - 1 == 32,
              "head-unit identification of 32 characters");
static_assert(sizeof("Vexo55 Accessory Phone Device TelSG Unit QXsys") - 1 == 46,
              "unit identification of 46 characters");

// "RdpCmdEvent" and the command's name, as the command is logged.
std::string commandName(const RdpCmdEvent& event) {
    // The prefix is 11 characters long and is added only where it is missing, so the log shows one
    // form: "Init" becomes "RdpCmdEventInit", and "RdpCmdEventInit" stays as it is.
    const std::string name = event.getEventIdAsStr();
    return name.compare(0, 11, "RdpCmdEvent") == 0 ? name : "RdpCmdEvent" + name;
}

// Two 2-character groups of a version value, swapped.
std::string swappedVersion(const std::string& value) {
    // "1234" gives "3412", and whatever follows the fourth character is dropped. The size check
    // keeps substr from throwing on an empty or one-character value; "12" comes back unchanged.
    const std::string high = value.size() > 2 ? value.substr(2, 2) : "";
    return high + value.substr(0, 2);
}

// A field stays empty when the file can't be read or has no line for it, and the diagnostic report
// then carries the empty string.
struct HardwareInfo {
    std::string partNo, hwVer, swVer, serial, mfgDate;
};

// The hardware file holds a dozen short lines; a larger one is not the file.
constexpr std::size_t kHardwareFileLimit = 4096;

// Loads the whole file in one bounded read, then picks out the known "key=value" lines. Lines may
// come in any order, and a failed read returns the struct with all fields empty.
HardwareInfo readHardwareInfo(const std::string& path) {
    HardwareInfo info;
    // Read without blocking on the loop: a FIFO or a folder there, or a larger file, gives nothing.
    char* raw = nullptr;
    std::size_t size = 0;
    // A missing file is passed over silently; other failures are logged. errno has to be looked at
    // before another call can change it.
    if (tarn_file_read_bounded(path.c_str(), kHardwareFileLimit, &raw, &size) != 0) {
        if (errno != ENOENT) {
            OSW_ERROR("%s not read: %s", path.c_str(), std::strerror(errno));
        }
        return info;
    }
    // The bytes are copied into the stream with their length, so they need no terminating zero and
    // the buffer can be freed before the lines are read.
    std::istringstream file(std::string(raw, size));
    std::free(raw);
    std::string line;
    // Works as a yes-or-no test on the start of the current line. The key includes its '=', so a
    // longer key that merely begins with the same letters does not match.
    const auto valueOf = [&line](const char* key) -> const std::string* {
        return line.compare(0, std::strlen(key), key) == 0 ? &line : nullptr;
    };
    while (std::getline(file, line)) {
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        // Cut after the first '=', so the value may contain further ones: "sn=A=B" gives "A=B". If
        // a key occurs twice, the later line wins; unknown keys are ignored.
        const std::string value = line.substr(eq + 1);
        if (valueOf("partNo=") != nullptr) {
            info.partNo = value;
        } else if (valueOf("hwVer=") != nullptr) {
            info.hwVer = swappedVersion(value);
        } else if (valueOf("swVer=") != nullptr) {
            info.swVer = swappedVersion(value);
        } else if (valueOf("sn=") != nullptr) {
            info.serial = value;
        } else if (valueOf("mfgDate=") != nullptr) {
            // The first two characters are dropped, so "12345678" is kept as "345678". A value of
            // two characters or fewer leaves the field empty.
            info.mfgDate = value.size() > 2 ? value.substr(2) : "";
        }
    }
    return info;
}

}  // namespace

// Routes a parsed command to its handler. The handlers get a reference to the event's own parcels,
// so whatever a later callback needs must be copied out. The closing log line is written after the
// handler has run and thus follows the handler's own lines.
void RdpDispatcherVexo55::onCommand(const RdpCmdEvent& event) {
    const util::ParcelCollection& parcels = event.getParcels();
    switch (event.getEventId()) {
        case RdpCmdEvents::Test:
            // Answered without a look at m_rdpInitialized, so a bare AT works before the handshake
            // too.
            respondent().sendInstantRespOk();
            break;
        case RdpCmdEvents::Init:
            onRdpCmdEventRdpInit(parcels);
            break;
        case RdpCmdEvents::ReportSupportedCharset:
            onRdpCmdEventReportSupportedCharset(parcels);
            break;
        case RdpCmdEvents::ReportSelectedCharset:
            onRdpCmdEventReportSelectedCharset(parcels);
            break;
        case RdpCmdEvents::SelectCharset:
            onRdpCmdEventSelectCharset(parcels);
            break;
        case RdpCmdEvents::ReportSupportedIndicators:
            onRdpCmdEventReportSupportedIndicators(parcels);
            break;
        case RdpCmdEvents::SetDateTime:
            onRdpCmdEventSetDateTime(parcels);
            break;
        case RdpCmdEvents::ReportDateTime:
            onRdpCmdEventReportDateTime(parcels);
            break;
        case RdpCmdEvents::ReportDiagInfo:
            onRdpCmdEventReportDiagInfo(parcels);
            break;
        case RdpCmdEvents::Error:
            onRdpCmdEventError(parcels);
            break;
        // Gets no reply, just the log line below.
        case RdpCmdEvents::Unknown:
            break;
        case RdpCmdEvents::ReportUserDataDlStatus:
            onRdpCmdEventReportUserDataDlStatus(parcels);
            break;
        case RdpCmdEvents::Inquiry:
            onRdpCmdEventInquiry(parcels);
            break;
        case RdpCmdEvents::RemotelyConnect:
            onRdpCmdEventRemotelyConnect(parcels);
            break;
        case RdpCmdEvents::RemotelyDisconnect:
            onRdpCmdEventRemotelyDisconnect(parcels);
            break;
        case RdpCmdEvents::RemotelyAuthorize:
            onRdpCmdEventRemotelyAuthorize(parcels);
            break;
        case RdpCmdEvents::RemotelyDeauthorize:
            onRdpCmdEventRemotelyDeauthorize(parcels);
            break;
        case RdpCmdEvents::RemotelyActivateExternalAuth:
            onRdpCmdEventRemotelyActivateExternalAuth(parcels);
            break;
        case RdpCmdEvents::CancelOperation:
            onRdpCmdEventCancelOperation(parcels);
            break;
        case RdpCmdEvents::ReportIndicators:
            onRdpCmdEventReportIndicators(parcels);
            break;
        case RdpCmdEvents::DeleteInformation:
            onRdpCmdEventDeleteInformation(parcels);
            break;
        case RdpCmdEvents::DlRemoteDevList:
            onRdpCmdEventDlRemoteDevList(parcels);
            break;
        case RdpCmdEvents::ChangeRemoteSetting:
            onRdpCmdEventChangeRemoteSetting(parcels);
            break;
        case RdpCmdEvents::ReportRemoteSetting:
            onRdpCmdEventReportRemoteSetting(parcels);
            break;
        case RdpCmdEvents::PlayRecentlySetRingtone:
            onRdpCmdEventPlayRecentlySetRingtone(parcels);
            break;
        case RdpCmdEvents::PlayRingtone:
            onRdpCmdEventPlayRingtone(parcels);
            break;
        case RdpCmdEvents::RemotePinEntry:
            onRdpCmdEventRemotePinEntry(parcels);
            break;
        case RdpCmdEvents::RemotePukEntry:
            onRdpCmdEventRemotePukEntry(parcels);
            break;
        default:
            // An id added to RdpCmdEvents needs its own case above, or it ends up here.
            OSW_ASSERT(false && "Unknown RdpCmdEvent id");
    }
    LOG("%s event received", commandName(event).c_str());
}

// Checks who the head unit says it is, answers with the unit's own identification, then starts
// what depends on the link: the pairing mode, the SIM query and the wait for rSAP.
void RdpDispatcherVexo55::onRdpCmdEventRdpInit(const util::ParcelCollection& parcels) {
    const auto& init = parcels.get<RdpInitData>("RdpInitData");
    LOG("%s", init.toString().c_str());
    RdpInitData answer;
    answer.identification = kUnitIdentification;
    answer.type = "TSG";
    // Stays none unless identification, type and protocol version all match. A head unit offering
    // "v1.1", for example, is refused because no branch sets a version for it.
    uint8_t version = none;
    if (init.identification == kHeadUnitIdentification && init.type == "HU") {
        if (init.protocolVersion == "v1.2") {
            version = v1_2;
        } else if (init.protocolVersion == "v2.0") {
            version = v2_0;
        }
    }
    if (version == none) {
        // A refused handshake gets no reply. The link is closed, and m_negotiatedVersion and
        // m_rdpInitialized keep the values they had.
        LOG("Identification failed - disconnecting SPP link");
        (void)m_sppAdapter.close();
        return;
    }
    // The answer repeats the version the head unit offered, which at this point is "v1.2" or
    // "v2.0".
    answer.protocolVersion = init.protocolVersion;
    m_negotiatedVersion = version;
    m_rdpInitialized = true;
    respondent().sendUnsolicitedRespRdpInit(answer);
    LOG("Identification succeeded - version[%s]", answer.protocolVersion.c_str());

    // The handshake is answered; of a repeated one, the requests still waiting do the work.
    const auto stillWaiting = [] { LOG_IN("onRdpCmdEventRdpInit", "service busy - earlier request waits"); };
    if (allowed(kPhoneBit)) {
        tarn::armi::refuseWhenBusy(
            [this] {
                m_phoneAdapter.proxy()->enablePairingAutoConfirmation(
                    false, reply<PhoneAdapterInterface::BtStatus>(
                               "onRdpCmdEventRdpInit", [](const PhoneAdapterInterface::BtStatus& status) {
                                   OSW_debugOut(0,
                                                "RdpDispatcherVexo55::%s() enablePairingAutoConfirmation[%s]",
                                                "operator()", bt::btStatusToString(status));
                               }));
            },
            stillWaiting);
    }
    // Without the NAD there is no SIM to ask about, so the SIM state is settled at once: not
    // present, no id, phase done, rSAP ready. The return also skips the rSAP timer and the notice
    // to the audio router.
    if (!allowed(kNadBit)) {
        LOG("NAD not allowed");
        m_localSimPresence = nad::SimPresence::no;
        m_localSimId.clear();
        m_simIdPhaseDone = true;
        m_rsapReady = true;
        return;
    }
    LOG("requestSimPresence");
    // The result arrives later in onInitSimPresence, so the code below runs before the SIM's
    // presence is known.
    tarn::armi::refuseWhenBusy(
        [this] { requestSimPresence([this](nad::SimPresence presence) { onInitSimPresence(presence); }); },
        stillWaiting);
    // The ready event can come before the handshake. The timer is started only while it is still
    // outstanding.
    if (m_rsapReady) {
        LOG("rSAP ready event already received");
    } else {
        LOG("wait for rSAP ready event");
        m_rsapReadyTimer.start(kRsapReadySeconds, [this](bool expired) { onRsapReadyTimer(expired); });
    }
    m_hfRouter.getAudioRouter().onHuRdpConnected(true);
}

// Before the handshake the command is only logged and gets no reply. The other handlers here that
// test m_rdpInitialized do the same.
void RdpDispatcherVexo55::onRdpCmdEventReportSupportedCharset(const util::ParcelCollection&) {
    if (!m_rdpInitialized) {
        LOG("RDP not initialized");
        return;
    }
    LOG("charsets: ASCII, UCS2");
    respondent().sendInstantRespReportSupportedCharset({RdpCharset("ASCII"), RdpCharset("UCS2")});
}

void RdpDispatcherVexo55::onRdpCmdEventReportSelectedCharset(const util::ParcelCollection&) {
    if (!m_rdpInitialized) {
        LOG("RDP not initialized");
        return;
    }
    // An m_charset of 1 stands for UCS2 and any other value for ASCII. The current one goes out as
    // a list with a single entry.
    respondent().sendInstantRespReportSupportedCharset({RdpCharset(m_charset == 1 ? "UCS2" : "ASCII")});
}

void RdpDispatcherVexo55::onRdpCmdEventSelectCharset(const util::ParcelCollection& parcels) {
    if (!m_rdpInitialized) {
        LOG("RDP not initialized");
        return;
    }
    const std::string& name = parcels.get<RdpCharset>("RdpCharset").characterSet;
    LOG("charset: %s", name.c_str());
    // The comparison is exact, so "ucs2" is refused. A refused name leaves the earlier choice in
    // force.
    if (name == "UCS2") {
        m_charset = 1;
    } else if (name == "ASCII") {
        m_charset = 0;
    } else {
        respondent().sendInstantRespRerr(RdpRespondent::rerrCharsetNotSupported);
        return;
    }
    respondent().sendInstantRespOk();
}

void RdpDispatcherVexo55::onRdpCmdEventReportSupportedIndicators(const util::ParcelCollection&) {
    // Sent whether or not the handshake has taken place.
    respondent().sendInstantRespReportSupportedIndicators(
        {RdpIndicatorInfo("SIM_state", 0, 4), RdpIndicatorInfo("PIN_state", 0, 4),
         RdpIndicatorInfo("devlist_functions", 0, 1), RdpIndicatorInfo("privacy", 0, 1)},
        true);
}

void RdpDispatcherVexo55::onRdpCmdEventReportDateTime(const util::ParcelCollection&) {
    if (!m_rdpInitialized) {
        LOG("RDP not initialized");
        return;
    }
    const std::time_t now = std::time(nullptr);
    // std::time reports failure as -1, so a result of zero or less is taken as no usable clock and
    // the command gets no reply.
    if (now <= 0) {
        LOG("errno: %s", std::strerror(errno));
        return;
    }
    util::DateTime dateTime;
    dateTime.setTimeFromSeconds(now);
    LOG("time: %s", dateTime.toString().c_str());
    respondent().sendInstantRespReportDateTime(dateTime, true);
}

// The clock is set through the platform boundary, which on a PC only records the request.
void RdpDispatcherVexo55::onRdpCmdEventSetDateTime(const util::ParcelCollection& parcels) {
    if (!m_rdpInitialized) {
        LOG("RDP not initialized");
        return;
    }
    const auto& dateTime = parcels.get<util::DateTime>("DateTime");
    LOG("time: %s", dateTime.toString().c_str());
    const std::time_t seconds = dateTime.getTimeInSeconds();
    // Zero is treated as a date that can't be used and is refused before the clock is touched.
    if (seconds == 0) {
        respondent().sendInstantRespRerr(RdpRespondent::rerrDateTime);
        return;
    }
    // The request is passed on as text, for example "clock_settime 86400" for 86400 seconds.
    const std::string detail = "clock_settime " + std::to_string(static_cast<long long>(seconds));
    const int rc = tarn_platform_request("set-clock", detail.c_str());
    if (rc != 0) {
        LOG("clock_settime: %d - errno: %s", rc, std::strerror(errno));
        respondent().sendInstantRespRerr(RdpRespondent::rerrDateTime);
        return;
    }
    // Listeners hear of the new time only after the clock request has returned 0, and before the
    // head unit gets its reply. The reply repeats the date received and is not a fresh reading of
    // the clock.
    util::SystemEvent actualized(util::SystemEvents::timeActualized, this);
    m_systemEventNotifier.emitEvent(actualized);
    respondent().sendInstantRespReportDateTime(dateTime, true);
}

void RdpDispatcherVexo55::onRdpCmdEventReportDiagInfo(const util::ParcelCollection&) {
    // The file is read anew for each request, so a later change to it shows up in the next report.
    const HardwareInfo hw = readHardwareInfo(util::sysPath("/tmp/hwi.dat"));
    LOG("sn: %s, mfg date: %s, hwver: %s, part no: %s, swver: %s ", hw.serial.c_str(), hw.mfgDate.c_str(),
        hw.hwVer.c_str(), hw.partNo.c_str(), hw.swVer.c_str());
    respondent().sendInstantRespReportDiagInfo(
        RdpDiagInfo(hw.partNo, hw.hwVer, hw.swVer, "C4", hw.serial, hw.mfgDate));
}

// The parser turns a malformed command into an Error event. It is answered here even before the
// handshake, so the head unit isn't left waiting.
void RdpDispatcherVexo55::onRdpCmdEventError(const util::ParcelCollection&) {
    LOG("at command syntax error");
    respondent().sendInstantRespError();
}
