// The head-unit adapter service's privacy mode, radio figures and user-data reset.
#include "debug/OSW_debug.h"
#include "hu/src/HuAdapterServiceVexo55.h"

// The format must be a string literal, as it is pasted onto the prefix; ## drops the comma when a
// call passes no further arguments.
#define LOG(fmt, ...) OSW_debugOut(0, "HuAdapterServiceVexo55::%s() " fmt, __func__, ##__VA_ARGS__)

namespace {

using Figures = HuAdapterInterface::RssiAndLinkQuality;
// Stands in for a figure whose request was refused or ended with an error, so that a caller can
// tell it from a reading.
constexpr int kMissing = Figures::kNotAvailable;
// Compared with the return of getRssiAndLinkQualityOfDevice: this value means the completion will
// carry the chain on, any other that the caller must take the next step itself.
constexpr unsigned long kPending = 2;

// Value 0 converts to false. Refusals are answered with this too, so the bool of the answer, not
// the error, tells a refusal.
tarn::armi::ErrorCode noError() {
    return tarn::armi::ErrorCode(0, std::system_category());
}

}  // namespace

// Receivers read the parcel back by the same key and type, as MapRouter::onEvent does with
// get<bool>("mode"), so both must change together.
util::SystemEvent HuAdapterServiceVexo55::privacyEvent(bool mode) const {
    util::SystemEvent event(util::SystemEvents::privacyMode, this);
    event.getParcels().add<bool>("mode") = mode;
    return event;
}

void HuAdapterServiceVexo55::enablePrivacyMode(bool enable, tarn::armi::Completion<bool> done) {
    LOG("privacy mode: %d", enable);
    // During a call the stored mode stays as it is, and the caller gets false.
    if (m_hfRouter.isAnyCall()) {
        LOG("call active - privacy mode changing not allowed, current privacy[%d]", m_privacyModeEnabled);
        done(false, noError());
        // A refusal is broadcast too, with the mode still in force. The system notifier is left
        // out, since nothing changed for its subscribers.
        broadcastEvent(privacyEvent(m_privacyModeEnabled));
        return;
    }
    // Stored before the notifier runs, so a subscriber that asks for the mode while handling the
    // event gets the new one.
    m_privacyModeEnabled = enable;
    util::SystemEvent event = privacyEvent(enable);
    m_systemEventNotifier.emitEvent(event);
    done(true, noError());
    broadcastEvent(event);
}

void HuAdapterServiceVexo55::isPrivacyModeEnabled(tarn::armi::Completion<bool> done) {
    LOG("privacy mode: %d", m_privacyModeEnabled);
    done(m_privacyModeEnabled, noError());
}

// Gathers the figures one device after another: head unit, headset, then the phone in finishRssi.
// The steps are built last first, because each lambda captures the one that follows it.
void HuAdapterServiceVexo55::getRssiAndLinkQuality(tarn::armi::Completion<RssiAndLinkQuality> done) {
    m_rssiAndLinkQuality = RssiAndLinkQuality();
    m_rssiDone = std::move(done);
    // The steps can run after this object has gone, so they test this token before they touch a
    // member.
    std::weak_ptr<int> alive = m_alive;
    auto phoneStep = [this, alive] {
        if (!alive.expired()) {
            finishRssi();
        }
    };
    auto handsetStep = [this, alive, phoneStep] {
        if (alive.expired()) {
            return;
        }
        if (getRssiAndLinkQualityOfDevice(bt::RemoteDeviceType::headset,
                                          [this, phoneStep](std::pair<int, int> f) {
                                              m_rssiAndLinkQuality.headsetRssi = f.first;
                                              m_rssiAndLinkQuality.headsetLinkQuality = f.second;
                                              phoneStep();
                                          }) != kPending) {
            // With nothing pending the completion will not run, so the chain goes on from here and
            // the headset figures keep the values they were constructed with.
            phoneStep();
        }
    };
    if (getRssiAndLinkQualityOfDevice(bt::RemoteDeviceType::headunit,
                                      [this, handsetStep](std::pair<int, int> f) {
                                          m_rssiAndLinkQuality.huRssi = f.first;
                                          m_rssiAndLinkQuality.huLinkQuality = f.second;
                                          handsetStep();
                                      }) != kPending) {
        handsetStep();
    }
}

// Last step of the chain. Its three exits all go through answer, so a phone that cannot be asked
// still leaves the caller with the figures gathered so far.
void HuAdapterServiceVexo55::finishRssi() {
    auto answer = [this] {
        // Taken out of the member before the call, so that a completion which starts a new request
        // does not have its own m_rssiDone wiped afterwards.
        auto done = std::move(m_rssiDone);
        m_rssiDone = nullptr;
        if (done) {
            done(m_rssiAndLinkQuality, noError());
        }
    };
    if (!hasMode(util::ConnectionMode::phone)) {
        OSW_debugOut(0, "HuAdapterServiceVexo55::%s() phone service not allowed", "getRssiAndLinkQuality");
        answer();
        return;
    }
    const RdpParam::ConnType type = m_connectionManager.getRconConnectionType();
    if (m_connectionManager.getDeviceConnectionState() != util::ConnectionState::connected ||
        type == RdpParam::noHandsFree || type == RdpParam::nadOnly) {
        OSW_debugOut(0, "HuAdapterServiceVexo55::%s() phone not connected", "getRssiAndLinkQuality");
        answer();
        return;
    }
    const bt::BtAddress address = m_connectionManager.getDeviceAddress();
    OSW_debugOut(0, "HuAdapterServiceVexo55::%s() phone.getRssiAndLinkQuality(%s)", "getRssiAndLinkQuality",
                 address.toString().c_str());
    m_phoneAdapter.proxy()->getRssiAndLinkQuality(
        address, phoneReply<PhoneAdapterInterface::RssiResult>(
                     [this, answer](const PhoneAdapterInterface::RssiResult& r) {
                         m_rssiAndLinkQuality.phoneRssi = r.first;
                         m_rssiAndLinkQuality.phoneLinkQuality = r.second;
                         OSW_debugOut(0, "HuAdapterServiceVexo55::%s() phone: rssi[%d],link_quality[%d]",
                                      "operator()", r.first, r.second);
                         answer();
                     }));
}

// Asks for the RSSI and then, from its callback, for the link quality, and hands both over as one
// pair. Returns 1 when no device of the type is known, otherwise the status of the first request.
unsigned long HuAdapterServiceVexo55::getRssiAndLinkQualityOfDevice(
    bt::RemoteDeviceType type, std::function<void(std::pair<int, int>)> completion) {
    std::vector<HuDeviceDb::Device> devices;
    m_btAdapter.deviceDb().getDevices(devices);
    const HuDeviceDb::Device* found = nullptr;
    for (const auto& device : devices) {
        // The first device of the type wins. The pointer leads into the local vector, so the
        // address is copied out before the callbacks are made.
        if (device.type() == type) {
            found = &device;
            break;
        }
    }
    if (!found) {
        LOG("no [%s] address found", bt::toString(type));
        return 1;
    }
    const bt::BtAddress address(found->record().bdAddr);
    std::weak_ptr<int> alive = m_alive;
    const BtStatus s = m_btAdapter.askForRssi(
        address, [this, alive, address, completion](unsigned long status, signed char rssi) {
            if (alive.expired()) {
                return;
            }
            // A failed RSSI does not stop the chain. A reading of -60 is passed on as -60, an
            // error as kMissing, and the link quality is asked for either way.
            const int first = status == BT_STATUS_SUCCESS ? static_cast<int>(rssi) : kMissing;
            const BtStatus q = m_btAdapter.askForLinkQuality(
                address, [alive, first, completion](unsigned long qualityStatus, unsigned char quality) {
                    // The completions write members before any check of their own, so this test
                    // has to come first.
                    if (!alive.expired()) {
                        completion({first, qualityStatus == BT_STATUS_SUCCESS ? static_cast<int>(quality)
                                                                              : kMissing});
                    }
                });
            // A request that is not pending brings no callback; the RSSI already read is handed
            // over without a link quality.
            if (q != BT_STATUS_PENDING) {
                completion({first, kMissing});
            }
        });
    LOG("[%s] dev_type[%s] addr[%s]", bt::btStatusToString(s), bt::toString(type),
        address.toString().c_str());
    return s;
}

void HuAdapterServiceVexo55::resetUserData(uint8_t mode, tarn::armi::Completion<bool> done) {
    LOG("mode[%d]", mode);
    // Modes 0 to 3 go to the dispatcher; 4 and above are answered with false and no error.
    if (mode >= 4) {
        LOG("mode[%d] not supported", mode);
        done(false, noError());
        return;
    }
    const util::Status result = m_rdpDispatcher.resetUserData(mode);
    LOG("resetUserData[%s]", util::toString(result));
    // Pending counts as true, so true says that the reset was accepted, not that it has finished.
    done(result == util::Status::success || result == util::Status::pending, noError());
}
