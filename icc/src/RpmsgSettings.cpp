// Settings from the vehicle-side processor (WLAN, variant coding, time) and the version
// information sent to it.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>

#include "debug/OSW_debug.h"
#include "icc/src/IccPlatform.h"
#include "icc/src/RpmsgProxy.h"
#include "tarn/armi/CallQueueFull.h"
#include "util/WlanCredentials.h"
#include "util/tarn_file.h"

using tarn::armi::ErrorCode;

namespace icc {

namespace {

// Applies WLAN settings, variant coding and the time sent by the vehicle-side processor, and sends
// it the release and version texts. Checked WLAN settings pass through a chain of callbacks:
// connection parameters, then address, then storage. finishWlanSettings ends that chain, answers
// the request and starts the one set that may be waiting. The m_wlan members hold the set in
// progress, so they must not be overwritten until the chain has ended. Variant coding is taken up
// only after the store has accepted it, and the clock is set only while no head unit is connected.
constexpr size_t kWlanSettingsSize = 135;
constexpr size_t kVariantCodingSize = 22;
constexpr size_t kVariantCodingItems = 15;
constexpr size_t kTimeSize = 6;
constexpr uint16_t kVersionId = 26;
constexpr size_t kVersionSize = 22;
constexpr int kVersionLines = 5;
// What is read of "release" and "version" at most: message 26 takes six bytes and five short lines.
constexpr size_t kVersionFileLimit = 4096;

// Tells how one byte becomes a stored property. key is the name under which it is stored, so its
// spelling is part of the stored format. Flag is true for a value other than 0, Number keeps the
// value, and ProtocolFlag is true for 2 alone.
struct VariantItem {
    const char* key;
    enum Kind { Flag, Number, ProtocolFlag } kind;
};

// Bytes 0 to 14 of message 28 in order.
constexpr VariantItem kVariantItems[kVariantCodingItems] = {
    {"wccProotcolUsage", VariantItem::ProtocolFlag},
    {"dpdKeepAliveFailedProbes", VariantItem::Number},
    {"dpdKeepAliveInterval", VariantItem::Number},
    {"dpdKeepAliveTime", VariantItem::Number},
    {"AutoConnectFeatureEnabled", VariantItem::Flag},
    {"AutoConnectDefaultEnabled", VariantItem::Flag},
    {"bthCharging", VariantItem::Flag},
    {"fondTelefonie", VariantItem::Flag},
    {"automaticPairing", VariantItem::Flag},
    {"nad", VariantItem::Flag},
    {"sapHfp", VariantItem::Flag},
    {"sapReconnect", VariantItem::Flag},
    {"btVoiceRecognition", VariantItem::Flag},
    {"btVoiceRecognitionTpoSAP", VariantItem::Flag},
    {"btVoiceRecognitionTpoSIM", VariantItem::Flag},
};
constexpr size_t kBthChargingByte = 6;
constexpr size_t kCanLogTriggerByte = 21;

bool twoDigits(const std::string& line, size_t at, uint8_t& value) {
    // No length check is made: the line must have at least at + 2 characters, which the caller
    // ensures by requiring 16 with at no larger than 14.
    if (!std::isdigit(static_cast<unsigned char>(line[at])) ||
        !std::isdigit(static_cast<unsigned char>(line[at + 1]))) {
        return false;
    }
    value = static_cast<uint8_t>((line[at] - '0') * 10 + (line[at + 1] - '0'));
    return true;
}

// Year (from 2000 on), month, day, hour, minute, second of message 34, each in its range.
bool validLocalTime(const std::vector<uint8_t>& b) {
    static const uint8_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    unsigned year = 2000u + b[0];
    unsigned month = b[1];
    if (month < 1 || month > 12) {
        return false;
    }
    // 2024 is a leap year, 2100 is not: it divides by 100 but not by 400. February 29 is thus
    // accepted for year byte 24 and refused for year byte 100.
    bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    unsigned days = kDays[month - 1] + (month == 2 && leap ? 1u : 0u);
    return b[2] >= 1 && b[2] <= days && b[3] < 24 && b[4] < 60 && b[5] < 60;
}

}  // namespace

// The checks all come before a member changes, so bad settings leave those in progress alone.
// Accepted settings either start at once or take the single waiting place, and their answer comes
// when they are finished or replaced.
void RpmsgProxy::onWlanSettings(const RpmsgFrame& frame) {
    Request r{frame.header.id, frame.header.seq};
    PayloadReader in(frame.payload);
    WlanRequest next{r, {}};
    WlanSettings& settings = next.settings;
    settings.ssid = in.text(0, 64);
    settings.key = in.text(64, 64);
    uint8_t encryption = in.u8(128);
    uint8_t mac[6];
    for (size_t i = 0; i < 6; ++i) {
        mac[i] = in.u8(129 + i);
    }
    if (!in.ok()) {
        OSW_ERROR("message %u too short: %u of %u bytes", frame.header.id, frame.header.dataSize,
                  static_cast<unsigned>(kWlanSettingsSize));
        reply(r, kStatusError);
        return;
    }
    // WPA2 (0) only: the WLAN service cannot apply anything else, and settings it cannot apply
    // must not replace those in force, here or in the stored parameters.
    const char* problem = encryption == 0 ? nullptr : "encryption not supported (WPA2 only)";
    if (problem == nullptr) {
        problem = util::wlanSsidProblem(settings.ssid);
    }
    if (problem == nullptr) {
        problem = util::wlanPskProblem(settings.key);
    }
    if (problem != nullptr) {
        OSW_ERROR("WLAN settings refused: %s", problem);
        reply(r, kStatusError);
        return;
    }
    // No proxy at all is accepted: the device then has no WLAN and the settings are only stored. A
    // proxy that exists but is closed is refused.
    if (m_wlanProxy && !m_wlanProxy->isOpen()) {
        OSW_ERROR("WLAN PROXY not open!");
        reply(r, kStatusError);
        return;
    }
    // Tested before the WLAN service is touched, so that settings are not applied when it is
    // already clear they cannot be stored. storeWlanConfiguration tests again, since the
    // connection may be lost meanwhile.
    if (!m_configProxy || !m_configProxy->isOpen()) {
        OSW_ERROR("configuration service not connected - WLAN settings refused");
        reply(r, kStatusError);
        return;
    }
    settings.encryption = WlanConfInterface::WPA2;
    settings.encryptionText = "WPA2";
    char text[18];
    std::snprintf(text, sizeof(text), "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4],
                  mac[5]);
    settings.mac = text;
    // With seq 7 being applied, seq 8 waits. When seq 9 arrives, 8 is answered kStatusBusy and 9
    // takes its place; 7 runs on undisturbed.
    if (!m_wlanApplying) {
        startWlanSettings(next);
        return;
    }
    // The newest settings follow those being applied; settings that waited in vain are answered busy.
    if (m_wlanNext) {
        OSW_debugOut(0, "RpmsgProxy::%s() WLAN settings of seq %u replaced by newer ones", "onWlanSettings",
                     m_wlanNext->request.seq);
        reply(m_wlanNext->request, kStatusBusy);
    }
    OSW_debugOut(0, "RpmsgProxy::%s() WLAN settings wait for the earlier ones", "onWlanSettings");
    m_wlanNext = next;
}

// Copies the set into members because the callbacks of the following steps capture only this. It
// may be called only when no other set is being applied.
void RpmsgProxy::startWlanSettings(const WlanRequest& next) {
    m_wlanApplying = true;
    m_wlanRequest = next.request;
    m_wlanMode = WlanConfInterface::Station;
    m_wlanEncryption = next.settings.encryption;
    m_wlanEncryptionText = next.settings.encryptionText;
    m_wlanSsid = next.settings.ssid;
    m_wlanKey = next.settings.key;
    m_wlanMac = next.settings.mac;
    setupWlanParameters();
}

void RpmsgProxy::finishWlanSettings(uint16_t status) {
    // Must come before startWlanSettings, which overwrites m_wlanRequest with the waiting request.
    reply(m_wlanRequest, status);
    m_wlanApplying = false;
    if (m_wlanNext) {
        // Copied, and the place emptied, before the start: a start that fails at once calls this
        // method again, finds no waiting set and stops there.
        WlanRequest next = *m_wlanNext;
        m_wlanNext.reset();
        startWlanSettings(next);
    }
}

// The settings go to the WLAN service, then its address, then into the stored parameters: each
// step only when the one before it succeeded, and the vehicle is answered at the end.
void RpmsgProxy::setupWlanParameters() {
    if (!m_wlanProxy) {
        setupWlanIpAddress();
        return;
    }
    if (!m_wlanProxy->isOpen()) {
        OSW_ERROR("WLAN PROXY not open!");
        finishWlanSettings(kStatusError);
        return;
    }
    m_wlanProxy->setConnectionParameters(
        m_wlanMode, m_wlanSsid, m_wlanKey, m_wlanEncryption, m_wlanMac, [this](const ErrorCode& ec) {
            // During closing the chain ends here, without an answer or a next step.
            if (m_closing) {
                return;
            }
            if (ec) {
                logIoError(ec);
                finishWlanSettings(kStatusError);
                return;
            }
            OSW_debugOut(0, "RpmsgProxy::%s() wlan parameters set sucessfully", "operator()");
            setupWlanIpAddress();
        });
}

void RpmsgProxy::setupWlanIpAddress() {
    if (!m_wlanProxy) {
        OSW_debugOut(0, "%s() WLAN not enabled in this device", "setupWlanIpAddress");
        storeWlanConfiguration();
        return;
    }
    if (!m_wlanProxy->isOpen()) {
        OSW_ERROR("WLAN PROXY not open!");
        finishWlanSettings(kStatusError);
        return;
    }
    m_wlanProxy->setNetworkParameters(m_wlanIpAddress, m_wlanNetmask, [this](const ErrorCode& ec) {
        if (m_closing) {
            return;
        }
        if (ec) {
            logIoError(ec);
            finishWlanSettings(kStatusError);
            return;
        }
        OSW_debugOut(0, "RpmsgProxy::%s() wlan IP address set successfully", "operator()");
        storeWlanConfiguration();
    });
}

void RpmsgProxy::storeWlanConfiguration() {
    if (!m_configProxy || !m_configProxy->isOpen()) {
        OSW_ERROR("configuration service not connected - WLAN settings not stored");
        finishWlanSettings(kStatusError);
        return;
    }
    util::ParcelCollection params;
    params.add<std::string>("ssid") = m_wlanSsid;
    params.add<std::string>("psk") = m_wlanKey;
    params.add<std::string>("encryption") = m_wlanEncryptionText;
    params.add<std::string>("mac") = m_wlanMac;
    params.add<std::string>("mode") = "STA";
    params.add<std::string>("ipaddr") = m_wlanIpAddress;
    params.add<std::string>("netmask") = m_wlanNetmask;
    // sent is false when the full call queue refused the call; the request is then ended below,
    // otherwise by the callback. Only one of the two may do it, or a second answer would go out.
    bool sent = tarn::armi::refuseWhenBusy(
        [&] {
            m_configProxy->setPropertyCollection(ConfigurationInterface::WlanConfig, "params", params,
                                                 [this](const ErrorCode& ec) {
                                                     if (m_closing) {
                                                         return;
                                                     }
                                                     if (ec) {
                                                         logIoError(ec);
                                                     }
                                                     finishWlanSettings(ec ? kStatusError : kStatusDone);
                                                 });
        },
        [] { OSW_ERROR("configuration service busy - WLAN settings applied but not stored"); });
    if (!sent) {
        // Where there is a WLAN service it has already taken the new settings, so kStatusError
        // does not mean that nothing changed.
        finishWlanSettings(kStatusError);
    }
}

void RpmsgProxy::onVariantCoding(const RpmsgFrame& frame) {
    Request r{frame.header.id, frame.header.seq};
    if (frame.payload.size() < kVariantCodingSize) {
        OSW_ERROR("message %u too short: %u of %u bytes", frame.header.id, frame.header.dataSize,
                  static_cast<unsigned>(kVariantCodingSize));
        reply(r, kStatusError);
        return;
    }
    if (!m_configProxy || !m_configProxy->isOpen()) {
        OSW_ERROR("configuration service not connected - variant coding not stored");
        reply(r, kStatusError);
        return;
    }
    std::vector<uint8_t> coding(frame.payload.begin(), frame.payload.begin() + kVariantCodingItems);
    const bool canLogTrigger = frame.payload[kCanLogTriggerByte] != 0;
    // A refusal of the full call queue leaves here (answered busy) before anything has changed;
    // otherwise the vehicle is answered, and the coding taken up, once the store has answered.
    setupVariantCoding(coding, [this, r, coding, canLogTrigger](const ErrorCode& ec) {
        if (m_closing) {
            return;
        }
        if (ec) {
            logIoError(ec);
            reply(r, kStatusError);
            return;
        }
        OSW_debugOut(0, "RpmsgProxy::%s() variant coding set successfully!", "operator()");
        // Both values are taken up only after the store accepted the coding, so a failed store
        // leaves the former coding and log trigger in force.
        m_variantCoding = coding;
        m_canLogTriggerEnabled = canLogTrigger;
        reply(r, kStatusDone);
        // Passes the charging setting on at once, unless the adapter is closed or an earlier call
        // of this kind is still pending. The vehicle has been answered by then, so the outcome is
        // ignored.
        if (isHuProxyOpen() && !m_huProxy->isCallClosurePending("bthEnableChargingAfterBussleep")) {
            m_huProxy->bthEnableChargingAfterBussleep(m_variantCoding[kBthChargingByte] != 0,
                                                      [](const ErrorCode&) {});
        }
    });
}

void RpmsgProxy::setupVariantCoding(const std::vector<uint8_t>& bytes, tarn::armi::Completion<> stored) {
    util::ParcelCollection coding;
    for (size_t i = 0; i < kVariantCodingItems; ++i) {
        uint8_t byte = bytes[i];
        switch (kVariantItems[i].kind) {
            case VariantItem::ProtocolFlag:
                // 2 gives true; 0, 1 and 3 give false, unlike a Flag, for which 1 is true as well.
                coding.add<bool>(kVariantItems[i].key) = byte == 2;
                break;
            case VariantItem::Number:
                coding.add<int>(kVariantItems[i].key) = byte;
                break;
            case VariantItem::Flag:
                coding.add<bool>(kVariantItems[i].key) = byte != 0;
                break;
        }
    }
    m_configProxy->setPropertyCollection(ConfigurationInterface::SystemConfig, "VariantCoding", coding,
                                         std::move(stored));
}

void RpmsgProxy::onCurrentTime(const RpmsgFrame& frame) {
    Request r{frame.header.id, frame.header.seq};
    if (frame.payload.size() < kTimeSize) {
        OSW_ERROR("message %u too short: %u of %u bytes", frame.header.id, frame.header.dataSize,
                  static_cast<unsigned>(kTimeSize));
        reply(r, kStatusError);
        return;
    }
    const auto& b = frame.payload;
    OSW_debugOut(0, "%s() Current time information received: %04u-%02u-%02u %02u:%02u:%02u", "operator()",
                 b[0] + 2000u, b[1], b[2], b[3], b[4], b[5]);
    if (!validLocalTime(b)) {
        OSW_ERROR("current time information out of range - clock not set");
        reply(r, kStatusError);
        return;
    }
    // Tested after the range check, so a bad time is an error even with a head unit connected. A
    // good one is then answered kStatusDone though the clock is left alone.
    if (m_status.huConnected) {
        OSW_debugOut(0, "%s() HU connected - current time information ignored!", "operator()");
        reply(r, kStatusDone);
        return;
    }
    std::tm local{};
    // tm_year counts from 1900 and tm_mon from 0: byte 24 becomes 124 for 2024, and month 3
    // becomes 2.
    local.tm_year = b[0] + 100;
    local.tm_mon = b[1] - 1;
    local.tm_mday = b[2];
    local.tm_hour = b[3];
    local.tm_min = b[4];
    local.tm_sec = b[5];
    local.tm_isdst = -1;
    std::time_t seconds = std::mktime(&local);
    // mktime reports a failure as -1. That cannot be a real time here because the earliest
    // accepted date is in 2000.
    bool set = seconds != static_cast<std::time_t>(-1) && platform::setClock(seconds);
    reply(r, set ? kStatusDone : kStatusError);
}

namespace {

// The text of the file "release" or "version" in the working directory; empty, as for a missing
// file, when it is not a regular file (never waiting on a FIFO) or larger than the bound.
std::string readVersionFile(const char* name) {
    char* data = nullptr;
    size_t size = 0;
    if (tarn_file_read_bounded(name, kVersionFileLimit, &data, &size) != 0) {
        // Saved at once, because the logging calls could change errno. A missing file (ENOENT) is
        // passed over without a log line.
        int error = errno;
        if (error == EFBIG) {
            OSW_ERROR("file %s not read: larger than %u bytes", name,
                      static_cast<unsigned>(kVersionFileLimit));
        } else if (error == EINVAL) {
            OSW_ERROR("file %s not read: not a regular file", name);
        } else if (error != ENOENT) {
            OSW_ERROR("file %s not read: %s", name, std::strerror(error));
        }
        return {};
    }
    std::string text(data, size);
    std::free(data);
    return text;
}

}  // namespace

bool RpmsgProxy::sendAppVersionInfo() {
    PayloadWriter p(kVersionSize);
    // Not a terminated string when six characters were read, which is why strnlen with the array
    // size is used for the log.
    char release[6] = {};
    const std::string releaseText = readVersionFile("release");
    const size_t releaseSize = std::min(releaseText.size(), sizeof(release));
    std::copy_n(releaseText.begin(), releaseSize, release);
    p.bytes(0, reinterpret_cast<const uint8_t*>(release), releaseSize);
    std::string partNumber;
    uint8_t version[3] = {};
    std::istringstream versionFile(readVersionFile("version"));
    std::string line;
    // An empty text gives no lines, so the part number stays empty and the version 0, 0, 0; the
    // message is sent all the same. If a kind of line appears twice, the later usable one wins.
    for (int n = 1; n <= kVersionLines && std::getline(versionFile, line); ++n) {
        OSW_debugOut(0, "%s() [%u] [%s]:%u", "sendAppVersionInfo", static_cast<unsigned>(n), line.c_str(),
                     static_cast<unsigned>(line.size()));
        // The three numbers are the last six of exactly 16 characters: "version:  230415" gives
        // 23, 4 and 15. A carriage return at the end would make it 17, and the line would be
        // passed over.
        if (line.find("version:") != std::string::npos && line.size() == 16) {
            uint8_t parsed[3];
            if (twoDigits(line, 10, parsed[0]) && twoDigits(line, 12, parsed[1]) &&
                twoDigits(line, 14, parsed[2])) {
                std::copy(parsed, parsed + 3, version);
            } else {
                OSW_ERROR("version line [%s] without decimal numbers", line.c_str());
            }
        } else if (line.find("swpartno VEXO55:") != std::string::npos) {
            size_t at = line.find(": ");
            if (at != std::string::npos) {
                // At most ten characters after the first colon and space. at + 2 cannot be past
                // the end of the line, so substr does not throw out_of_range.
                partNumber = line.substr(at + 2, 10);
            }
        }
    }
    // Bytes 6 and 18 are not written; the part number has 8 to 17 and the version 19 to 21.
    p.u8(7, 1);
    p.text(8, 10, partNumber);
    p.u8(19, version[0]).u8(20, version[1]).u8(21, version[2]);
    const std::string releaseField(release, strnlen(release, sizeof(release)));
    OSW_debugOut(0, "%s() release: %s, swLogicalBlocks: %u", "sendAppVersionInfo", releaseField.c_str(), 1u);
    OSW_debugOut(0, "%s() SW block %u, PartNo: %s, version: %02u%02u%02u", "sendAppVersionInfo", 0u,
                 partNumber.c_str(), version[0], version[1], version[2]);
    return sendState(kVersionId, p.data());
}

}  // namespace icc
