// Requests from the vehicle-side processor, mostly passed on to the head-unit adapter.
#include <cctype>

#include "debug/OSW_debug.h"
#include "icc/src/ExternalSupervisorService.h"
#include "icc/src/IccPlatform.h"
#include "icc/src/RpmsgProxy.h"

using tarn::armi::ErrorCode;

namespace icc {

namespace {

// Maps message ids from the vehicle-side processor to handlers and turns the requests into
// asynchronous calls, most of them to the head-unit adapter. A handler that needs payload checks
// its length first, then whether the proxy can take the call, and keeps the id and sequence number
// in a Request. The callback later answers with that Request, so answers can leave in another
// order than the requests came. Busy flags in the proxy object keep a second network list, pairing
// deletion or keypad test from starting while one is running. The shutdown request goes to the
// supervisor instead and gets no reply here.
constexpr size_t kPairedDeviceSize = 53;
constexpr size_t kIdentificationSize = 80;
// One count byte and twenty entries of 24 bytes: 1 + 20 * 24 = 481. It must change together with
// kNetworkListEntries and the offsets in onVisibleNetworks.
constexpr size_t kNetworkListSize = 481;
constexpr size_t kNetworkListEntries = 20;
constexpr size_t kRadioFiguresSize = 12;

// The number of decimal digits of id from first, count of them; false when one is missing.
bool decimal(const std::string& id, size_t first, size_t count, uint16_t& value) {
    // Refuses a short id before a digit is read. Asking for 2 digits from position 3 needs 5
    // characters, so "2620" fails and "26201" passes.
    if (id.size() < first + count) {
        return false;
    }
    unsigned v = 0;
    for (size_t i = first; i < first + count; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(id[i]))) {
            return false;
        }
        v = v * 10 + static_cast<unsigned>(id[i] - '0');
    }
    value = static_cast<uint16_t>(v);
    return true;
}

}  // namespace

// Gives a pointer to the member function for a message id, or nullptr for an id without a handler,
// such as 24 or 26, so the result must be tested before it is called. Ids 23 and 25 share
// onAudioTest, which reads the id again from the frame to tell them apart.
RpmsgProxy::Handler RpmsgProxy::handlerOf(uint16_t id) {
    switch (id) {
        case 4:
            return &RpmsgProxy::onShutdownRequest;
        case 5:
            return &RpmsgProxy::onHuPairing;
        case 13:
            return &RpmsgProxy::onChargingState;
        case 17:
            return &RpmsgProxy::onBthIdentification;
        case 18:
            return &RpmsgProxy::onNumberOfPairedDevices;
        case 19:
            return &RpmsgProxy::onVisibleNetworks;
        case 20:
            return &RpmsgProxy::onPairedDeviceInformation;
        case 21:
            return &RpmsgProxy::onDeleteHuPairing;
        case 22:
            return &RpmsgProxy::onDeletePhonePairings;
        case 23:
            return &RpmsgProxy::onAudioTest;
        case 25:
            return &RpmsgProxy::onAudioTest;
        case 27:
            return &RpmsgProxy::onWlanSettings;
        case 28:
            return &RpmsgProxy::onVariantCoding;
        case 29:
            return &RpmsgProxy::onLogWriteTrigger;
        case 30:
            return &RpmsgProxy::onKeypadTest;
        case 31:
            return &RpmsgProxy::onIlluminationTest;
        case 32:
            return &RpmsgProxy::onStopAllTests;
        case 33:
            return &RpmsgProxy::onIlluminationData;
        case 34:
            return &RpmsgProxy::onCurrentTime;
        case 36:
            return &RpmsgProxy::onRadioFigures;
        case 37:
            return &RpmsgProxy::onAudioTestActive;
        case 38:
            return &RpmsgProxy::onBthPresence;
        case 39:
            return &RpmsgProxy::onUserDataReset;
        default:
            return nullptr;
    }
}

// Nothing is answered here: the sequence number and the flag are kept for the confirmation. Both
// are set before systemShutdown() so that a supervisor that confirmed from within that call would
// already find them.
void RpmsgProxy::onShutdownRequest(const RpmsgFrame& frame) {
    OSW_debugOut(0, "RpmsgProxy::%s() system shutdown request from CAN processor!", "operator()");
    m_shutdownSeq = frame.header.seq;  // the confirmation answers the latest request
    m_shutdownRequested = true;
    // Also a repeat: the vehicle repeats it while no confirmation came, and the supervisor may
    // not have had the earlier one.
    m_externalSupervisor.systemShutdown();
}

void RpmsgProxy::onHuPairing(const RpmsgFrame& frame) {
    OSW_debugOut(0, "RpmsgProxy::%s() BT HU pairing request!", "operator()");
    if (!huReady(frame, "startHuDevicePairing")) {
        return;
    }
    // Id and sequence number are copied because the callback may run after this handler has
    // returned, when the frame reference can no longer be relied on. The lambda holds its own copy
    // of r, which ties the answer to this request and not to a later one.
    Request r{frame.header.id, frame.header.seq};
    m_huProxy->startHuDevicePairing([this, r](bool result, const ErrorCode& ec) {
        if (ec) {
            logIoError(ec);
            reply(r, kStatusError);
            return;
        }
        OSW_debugOut(0, "RpmsgProxy::%s() start HU pairing status: %u", "operator()",
                     static_cast<unsigned>(result));
        reply(r, kStatusDone);
    });
}

void RpmsgProxy::onChargingState(const RpmsgFrame& frame) {
    if (!huReady(frame, "bthGetChargingState")) {
        return;
    }
    Request r{frame.header.id, frame.header.seq};
    m_huProxy->bthGetChargingState([this, r](int state, const ErrorCode& ec) {
        if (ec) {
            logIoError(ec);
            return;
        }
        OSW_debugOut(0, "RpmsgProxy::%s() BTH charging state: %d", "operator()", state);
        reply(r, kStatusDone, {static_cast<uint8_t>(state & 0xff)});
    });
}

void RpmsgProxy::onBthIdentification(const RpmsgFrame& frame) {
    if (!huReady(frame, "getBTHIdentificationData")) {
        return;
    }
    Request r{frame.header.id, frame.header.seq};
    m_huProxy->getBTHIdentificationData([this, r](const BTHDiagInfo& info, const ErrorCode& ec) {
        if (ec) {
            logIoError(ec);
            reply(r, kStatusError);
            return;
        }
        OSW_debugOut(0, "RpmsgProxy::%s() send BTH identification", "operator()");
        // Each field up to its first 0 byte and never past the record's own field.
        auto field = [](const char* text, size_t size) { return std::string(text, strnlen(text, size)); };
        // Each offset is the sum of the widths before it, for example 14 = 11 + 3 and 29 = 14 +
        // 15, and the last field ends at 72 + 8 = 80. Widening one field therefore moves the ones
        // after it and changes kIdentificationSize.
        PayloadWriter p(kIdentificationSize);
        p.text(0, 11, field(info.hw_nr, sizeof(info.hw_nr)))
            .text(11, 3, field(info.hw_zgs, sizeof(info.hw_zgs)))
            .text(14, 15, field(info.hw_version, sizeof(info.hw_version)))
            .text(29, 14, field(info.serialnr, sizeof(info.serialnr)))
            .text(43, 11, field(info.sw_nr, sizeof(info.sw_nr)))
            .text(54, 3, field(info.sw_zgs, sizeof(info.sw_zgs)))
            .text(57, 15, field(info.sw_version, sizeof(info.sw_version)))
            .text(72, 8, field(info.e_version, sizeof(info.e_version)));
        reply(r, kStatusDone, p.data());
    });
}

void RpmsgProxy::onNumberOfPairedDevices(const RpmsgFrame& frame) {
    OSW_debugOut(0, "RpmsgProxy::%s() get number of paired devices", "operator()");
    if (!isHuProxyOpen()) {
        OSW_ERROR("m_huProxy not opened!");
    }
    if (!huReady(frame, "getNumberOfPairedDevices")) {
        return;
    }
    Request r{frame.header.id, frame.header.seq};
    m_huProxy->getNumberOfPairedDevices([this, r](uint8_t count, const ErrorCode& ec) {
        if (ec) {
            logIoError(ec);
            reply(r, kStatusError);
            return;
        }
        OSW_debugOut(0, "RpmsgProxy::%s() send number of paired devices: %d", "operator()", count);
        reply(r, kStatusDone, {count});
    });
}

// Asks m_nadProxy instead of the head-unit adapter, so the open and busy checks are made and
// answered here. The reply carries a list or only an error, never a list that broke off at a bad
// entry.
void RpmsgProxy::onVisibleNetworks(const RpmsgFrame& frame) {
    OSW_debugOut(0, "RpmsgProxy::%s() Visible neighbor cell stations request!", "operator()");
    Request r{frame.header.id, frame.header.seq};
    if (!m_nadProxy || !m_nadProxy->isOpen()) {
        reply(r, kStatusError);
        return;
    }
    // One list request runs at a time. A second one is told kStatusBusy and is not queued, so the
    // vehicle has to ask again.
    if (m_networkListBusy) {
        reply(r, kStatusBusy);
        return;
    }
    // Set before the call, so that a callback running at once would still leave it cleared. The
    // callback clears it on the error, status and normal paths; a new return added there must do
    // so too.
    m_networkListBusy = true;
    using Result = std::pair<nad::Status, std::vector<NadAdapterInterface::NetworkProvider>>;
    m_nadProxy->requestNetworkProviderList([this, r](const Result& result, const ErrorCode& ec) {
        if (ec) {
            logIoError(ec);
            reply(r, kStatusError);
            m_networkListBusy = false;
            return;
        }
        OSW_debugOut(0, "RpmsgProxy::%s() Get visible neighbor cell stations status: %u", "operator()",
                     static_cast<unsigned>(result.first));
        if (result.first != nad::Status::Ok) {
            reply(r, kStatusError);
            m_networkListBusy = false;
            return;
        }
        const auto& list = result.second;
        OSW_debugOut(0, "RpmsgProxy::%s() Number of visible neighbor cell stations: %u", "operator()",
                     static_cast<unsigned>(list.size()));
        PayloadWriter p(kNetworkListSize);
        p.u8(0, static_cast<uint8_t>(list.size()));
        bool valid = true;
        // Entries past the twentieth are not written, as the payload ends there: entry 19 starts
        // at 1 + 24 * 19 = 457 and its last byte is 480.
        for (size_t i = 0; i < list.size() && i < kNetworkListEntries; ++i) {
            uint16_t mcc = 0;
            uint16_t mnc = 0;
            // Three digits of country code, then two or three of network code.
            size_t mncDigits = list[i].id.size() >= 6 ? 3 : 2;
            // "26201" gives 262 and 1, "310260" gives 310 and 260. Characters after the sixth are
            // not looked at.
            if (!decimal(list[i].id, 0, 3, mcc) || !decimal(list[i].id, 3, mncDigits, mnc)) {
                OSW_ERROR("operator id [%s] is not a country and network code", list[i].id.c_str());
                // One unusable id spoils the whole answer: the loop ends, the partly filled
                // payload is dropped and the vehicle gets kStatusError.
                valid = false;
                break;
            }
            OSW_debugOut(0, "RpmsgProxy::%s() NetworkProvider: %s, m_id: %s", "operator()",
                         list[i].name.c_str(), list[i].id.c_str());
            // Entry 0 has its name in bytes 1 to 19, byte 20 is not written, and the two codes
            // stand at 21 and 23. Entry 1 has the same at 25, 45 and 47.
            p.text(1 + 24 * i, 19, list[i].name).u16(21 + 24 * i, mcc).u16(23 + 24 * i, mnc);
        }
        if (valid) {
            reply(r, kStatusDone, p.data());
        } else {
            reply(r, kStatusError);
        }
        m_networkListBusy = false;
    });
}

void RpmsgProxy::onPairedDeviceInformation(const RpmsgFrame& frame) {
    PayloadReader in(frame.payload);
    // The read comes before the ok() test: the reader notes a read past the end, and index must
    // not be used until ok() has confirmed that the byte was there.
    uint8_t index = in.u8(0);
    if (!in.ok()) {
        OSW_ERROR("message %u too short: %u bytes", frame.header.id, frame.header.dataSize);
        reply({frame.header.id, frame.header.seq}, kStatusError);
        return;
    }
    OSW_debugOut(0, "RpmsgProxy::%s() get BT device information: %u", "operator()", index);
    if (!huReady(frame, "getPairedDeviceInformation")) {
        return;
    }
    Request r{frame.header.id, frame.header.seq};
    m_huProxy->getPairedDeviceInformation(
        index, [this, r](const HuAdapterInterface::PairedDeviceInformation& info, const ErrorCode& ec) {
            if (ec) {
                logIoError(ec);
                reply(r, kStatusError);
                return;
            }
            const auto& name = std::get<2>(info);
            OSW_debugOut(0, "RpmsgProxy::%s() got device information for: %u (%s)", "operator()",
                         std::get<0>(info), name.c_str());
            _BD_ADDR address = std::get<1>(info).toBdAddr();
            PayloadWriter p(kPairedDeviceSize);
            // Layout: one byte from the tuple, the address at 1 to 6, the name at 7 to 46, a
            // 32-bit value at 47 to 50 and two single bytes at 51 and 52, which makes 53 bytes.
            p.u8(0, std::get<0>(info))
                .bytes(1, reinterpret_cast<const uint8_t*>(&address), 6)
                .text(7, 40, name)
                .u32(47, std::get<3>(info))
                .u8(51, std::get<4>(info))
                .u8(52, std::get<5>(info));
            reply(r, kStatusDone, p.data());
        });
}

// Common part of the two deletions; hu chooses the adapter call and the log text. busy must refer
// to a member of this object and never to a local variable, because the callback keeps the
// reference and writes through it, possibly after this method has returned.
void RpmsgProxy::deletePairing(const RpmsgFrame& frame, bool& busy, bool hu) {
    Request r{frame.header.id, frame.header.seq};
    if (!isHuProxyOpen()) {
        reply(r, kStatusError);
        return;
    }
    if (busy) {
        reply(r, kStatusRefused);
        return;
    }
    // Answered before the deletion starts: kStatusDone here means accepted. The outcome reaches
    // only the log, since a reply from the callback would be a second answer to the same request.
    reply(r, kStatusDone);
    busy = true;
    auto done = [this, &busy, hu](int result, const ErrorCode& ec) {
        // Cleared before ec is tested, so a failed deletion does not block the next request.
        busy = false;
        if (ec) {
            logIoError(ec);
            return;
        }
        OSW_debugOut(0,
                     hu ? "RpmsgProxy::%s() deletePairingWithHU(): %u"
                        : "RpmsgProxy::%s() deletePairingWithMobilePhones(): %u",
                     "operator()", static_cast<unsigned>(result != 0));
    };
    if (hu) {
        m_huProxy->deletePairingWithHU(done);
    } else {
        m_huProxy->deletePairingWithMobilePhones(done);
    }
}

void RpmsgProxy::onDeleteHuPairing(const RpmsgFrame& frame) {
    OSW_debugOut(0, "RpmsgProxy::%s() Delete BT pairing with HU!", "operator()");
    deletePairing(frame, m_deleteHuPairingBusy, true);
}

void RpmsgProxy::onDeletePhonePairings(const RpmsgFrame& frame) {
    deletePairing(frame, m_deletePhonePairingsBusy, false);
}

void RpmsgProxy::onAudioTest(const RpmsgFrame& frame) {
    if (!huReady(frame, "bthStartAudioTest")) {
        return;
    }
    Request r{frame.header.id, frame.header.seq};
    // Message 25 passes true and message 23 passes false; nothing else differs between the two.
    m_huProxy->bthStartAudioTest(frame.header.id == 25, [this, r](int result, const ErrorCode& ec) {
        if (ec) {
            logIoError(ec);
            return;
        }
        OSW_debugOut(0, "RpmsgProxy::%s() startBTHAudioTest(): %u", "operator()",
                     static_cast<unsigned>(result));
        // The adapter's number becomes a status: 0 is done, -1 is refused, and another value such
        // as 2 or -5 is an error. onIlluminationTest maps its result the same way.
        reply(r, result == -1 ? kStatusRefused : result != 0 ? kStatusError : kStatusDone);
    });
}

// Sends no answer on any path, so the frame is not needed. The switch m_canLogTriggerEnabled is
// set by onVariantCoding from byte 21 of the variant coding once the coding has been stored.
void RpmsgProxy::onLogWriteTrigger(const RpmsgFrame&) {
    if (!m_canLogTriggerEnabled) {
        OSW_debugOut(0, "RpmsgProxy::%s() CAN log write trigger disabled by VC!", "operator()");
        return;
    }
    OSW_debugOut(0, "RpmsgProxy::%s() Write log file triggered!", "operator()");
    platform::triggerLogWrite("CAN");
    OSW_debugOut(0, "RpmsgProxy::%s() Triggering BTH log write", "operator()");
    if (isHuProxyOpen()) {
        m_huProxy->bthTriggerLogFileWrite("CAN");
    } else {
        OSW_debugOut(0, "RpmsgProxy::%s() Can not trigger BTH log write!", "operator()");
    }
}

void RpmsgProxy::onKeypadTest(const RpmsgFrame& frame) {
    Request r{frame.header.id, frame.header.seq};
    PayloadReader in(frame.payload);
    uint8_t selector = in.u8(0);
    if (!in.ok()) {
        OSW_ERROR("message %u too short: %u bytes", frame.header.id, frame.header.dataSize);
        reply(r, kStatusError);
        return;
    }
    // An open adapter is required before the busy flag is looked at or set; setting it without a
    // call would leave no callback to clear it.
    if (!isHuProxyOpen()) {
        reply(r, kStatusError);
        return;
    }
    if (m_keypadTestBusy) {
        reply(r, kStatusRefused);
        return;
    }
    m_keypadTestBusy = true;
    // Any selector but 0 (off) and 2 (none) means on; the byte is never cast to the enumeration.
    const HuAdapterInterface::BthKeyTest test = selector == 0   ? HuAdapterInterface::BthKeyTestOff
                                                : selector == 2 ? HuAdapterInterface::BthKeyTestNone
                                                                : HuAdapterInterface::BthKeyTestOn;
    m_huProxy->bthKeypadTest(test, [this, r](int result, const ErrorCode& ec) {
        m_keypadTestBusy = false;
        if (ec) {
            logIoError(ec);
            return;
        }
        OSW_debugOut(0, "RpmsgProxy::%s() bthKeypadTest(): %d", "operator()", result);
        if (result >= 0) {
            // A result of 0 or more is data and goes back in one byte, cut to its low eight bits,
            // so 261 would arrive as 5. Negative results are statuses: -1 is refused, anything
            // lower is an error.
            reply(r, kStatusDone, {static_cast<uint8_t>(result & 0xff)});
        } else {
            reply(r, result == -1 ? kStatusRefused : kStatusError);
        }
    });
}

void RpmsgProxy::onIlluminationTest(const RpmsgFrame& frame) {
    Request r{frame.header.id, frame.header.seq};
    PayloadReader in(frame.payload);
    uint8_t function = in.u8(0), search = in.u8(1), mask = in.u8(2);
    if (!in.ok()) {
        OSW_ERROR("message %u too short: %u bytes", frame.header.id, frame.header.dataSize);
        reply(r, kStatusError);
        return;
    }
    if (!huReady(frame, "bthIlluminationTest")) {
        return;
    }
    m_huProxy->bthIlluminationTest(function, search, mask, [this, r](int result, const ErrorCode& ec) {
        if (ec) {
            logIoError(ec);
            return;
        }
        OSW_debugOut(0, "RpmsgProxy::%s() bthIlluminationTest()", "operator()");
        reply(r, result == -1 ? kStatusRefused : result != 0 ? kStatusError : kStatusDone);
    });
}

void RpmsgProxy::onStopAllTests(const RpmsgFrame& frame) {
    if (!huReady(frame, "bthStopAllTests")) {
        return;
    }
    Request r{frame.header.id, frame.header.seq};
    m_huProxy->bthStopAllTests([this, r](int, const ErrorCode& ec) {
        if (ec) {
            logIoError(ec);
            return;
        }
        OSW_debugOut(0, "RpmsgProxy::%s() bthStopAllTests()", "operator()");
        reply(r, kStatusDone);
    });
}

void RpmsgProxy::onIlluminationData(const RpmsgFrame& frame) {
    Request r{frame.header.id, frame.header.seq};
    PayloadReader in(frame.payload);
    // Bytes 0 and 1 are passed over. The highest index read is 5, so at least six bytes are
    // needed.
    uint8_t nightDay = in.u8(2), dimMode = in.u8(3), level = in.u8(4), functionLevel = in.u8(5);
    if (!in.ok()) {
        OSW_ERROR("message %u too short: %u bytes", frame.header.id, frame.header.dataSize);
        reply(r, kStatusError);
        return;
    }
    if (!huReady(frame, "setIlluminationData")) {
        return;
    }
    OSW_debugOut(0, "RpmsgProxy::%s() SwIll_NightDay: %u, SwIllLvl_Dim_Md: %u, SwIllLvl: %u, FctIllLvl: %u",
                 "operator()", nightDay, dimMode, level, functionLevel);
    m_huProxy->setIlluminationData(nightDay, dimMode, level, functionLevel, [this, r](const ErrorCode& ec) {
        if (ec) {
            logIoError(ec);
            return;
        }
        OSW_debugOut(0, "RpmsgProxy::%s() setIlluminationData() done", "operator()");
        reply(r, kStatusDone);
    });
}

void RpmsgProxy::onRadioFigures(const RpmsgFrame& frame) {
    if (!huReady(frame, "getRssiAndLinkQuality")) {
        return;
    }
    Request r{frame.header.id, frame.header.seq};
    m_huProxy->getRssiAndLinkQuality(
        [this, r](const HuAdapterInterface::RssiAndLinkQuality& figures, const ErrorCode& ec) {
            if (ec) {
                logIoError(ec);
                return;
            }
            OSW_debugOut(0, "RpmsgProxy::%s() rssi information", "operator()");
            PayloadWriter p(kRadioFiguresSize);
            // The cast keeps the bit pattern of a negative whole number: -60 goes out as
            // 0xFFFFFFC4, and a receiver reading signed 32 bits gets -60 back.
            p.u32(0, static_cast<uint32_t>(figures.huRssi))
                .u32(4, static_cast<uint32_t>(figures.headsetRssi))
                .u32(8, static_cast<uint32_t>(figures.phoneRssi));
            reply(r, kStatusDone, p.data());
        });
}

void RpmsgProxy::onAudioTestActive(const RpmsgFrame& frame) {
    Request r{frame.header.id, frame.header.seq};
    // A closed adapter is answered as not active, 0 with kStatusDone, and not as an error. The
    // callback does the same when the call fails, so a 0 does not prove that the adapter gave an
    // answer.
    if (!isHuProxyOpen()) {
        reply(r, kStatusDone, {0});
        return;
    }
    if (!huReady(frame, "bthIsAudioTestActive")) {
        return;
    }
    m_huProxy->bthIsAudioTestActive(true, [this, r](bool active, const ErrorCode& ec) {
        if (ec) {
            logIoError(ec);
            reply(r, kStatusDone, {0});
            return;
        }
        OSW_debugOut(0, "RpmsgProxy::%s() bthIsAudioTestActive(): %u", "operator()",
                     static_cast<unsigned>(active));
        reply(r, kStatusDone, {static_cast<uint8_t>(active ? 1 : 0)});
    });
}

void RpmsgProxy::onBthPresence(const RpmsgFrame& frame) {
    OSW_debugOut(0, "RpmsgProxy::%s() Check is BTH present!", "operator()");
    if (!isHuProxyOpen()) {
        OSW_ERROR("m_huProxy not opened!");
    }
    if (!huReady(frame, "getBthPresence")) {
        return;
    }
    Request r{frame.header.id, frame.header.seq};
    m_huProxy->getBthPresence([this, r](bool present, const ErrorCode& ec) {
        if (ec) {
            logIoError(ec);
            reply(r, kStatusError);
            return;
        }
        OSW_debugOut(0, "RpmsgProxy::%s() BTH present status: %u", "operator()",
                     static_cast<unsigned>(present));
        // Presence travels as one byte, 1 or 0, so absence is a normal answer and differs from
        // kStatusError, which says the question could not be settled.
        reply(r, kStatusDone, {static_cast<uint8_t>(present ? 1 : 0)});
    });
}

void RpmsgProxy::onUserDataReset(const RpmsgFrame& frame) {
    Request r{frame.header.id, frame.header.seq};
    OSW_debugOut(0, "RpmsgProxy::%s() User data reset request!", "operator()");
    PayloadReader in(frame.payload);
    // Checked only for being there; its value goes to resetUserData unchanged and is not judged
    // here.
    uint8_t argument = in.u8(0);
    if (!in.ok()) {
        OSW_ERROR("message %u too short: %u bytes", frame.header.id, frame.header.dataSize);
        reply(r, kStatusError);
        return;
    }
    if (!huReady(frame, "resetUserData")) {
        return;
    }
    m_huProxy->resetUserData(argument, [this, r](bool result, const ErrorCode& ec) {
        if (ec) {
            logIoError(ec);
            reply(r, kStatusError);
            return;
        }
        OSW_debugOut(0, "RpmsgProxy::%s() user data reset status: %u", "operator()",
                     static_cast<unsigned>(result));
        reply(r, kStatusDone);
    });
}

}  // namespace icc
