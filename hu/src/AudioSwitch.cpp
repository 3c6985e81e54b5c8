/*
 * Writes the board's audio route as one character to a device node, relays call-audio requests to
 * the phone and modem proxies, and turns their events into calls of one callback. Route writes
 * happen in the calling thread, while requests are first checked against the mode and then posted
 * to the event loop, where the proxy is tested for being open. Events come back through the two
 * nested listeners to onPhoneEvent and onNadEvent, which end in notify. The address from the
 * phone's last connection request is shared state under a mutex, and later requests and events
 * without an address use it. initialize creates the proxies and sets the mode; until then the
 * request methods send nothing. Posted work and the completions that use the switch hold a weak
 * reference to m_alive, so they do nothing once the destructor has dropped it.
 */
#include "hu/src/AudioSwitch.h"

#include <fcntl.h>
#include <unistd.h>

#include <exception>
#include <stdexcept>

#include "bt/BtEvents.h"
#include "debug/OSW_debug.h"
#include "tarn/armi/CallQueueFull.h"
#include "util/SysPath.h"

namespace {

// A mode may carry both bits, in which case initialize opens both services. The value-initialised
// mode that m_mode starts with is zero and passes no test.
bool hasBit(util::ConnectionMode mode, util::ConnectionMode bit) {
    return (static_cast<unsigned>(mode) & static_cast<unsigned>(bit)) != 0;
}

// The parcel's value, or false (logged) when it is missing or of another type.
template <class T>
bool readParcel(const util::ParcelCollection& parcels, const char* key, T& value) {
    // The value is assigned after get has returned, so on failure the caller's variable keeps what
    // it had.
    try {
        value = parcels.get<T>(key);
        return true;
    } catch (const std::exception& e) {
        OSW_ERROR("audio event dropped: %s", e.what());
        return false;
    }
}

// Stands in for the device address in modem events, from which no address is read.
const bt::BtAddress kNoAddress("00:00:00:00:00:00");

}  // namespace

AudioSwitch* AudioSwitch::m_instance = nullptr;

AudioSwitch::AudioSwitch(tarn::armi::IoService& io) : m_io(io), m_phoneListener(*this), m_nadListener(*this) {
    // The check comes before m_instance is set, and a constructor that throws runs no destructor,
    // so a refused second object leaves the first one registered.
    if (m_instance) {
        throw std::logic_error("AudioSwitch is already instantiated");
    }
    m_instance = this;
}

AudioSwitch::~AudioSwitch() {
    // Dropped first, so that posted calls and completions which run from here on find the token
    // expired and leave the members alone. The listeners are then taken off the proxies before the
    // proxies are released, because they are members of this object and end with it.
    m_alive.reset();
    if (m_phoneAudio) {
        m_phoneAudio->removeServiceListener(&m_phoneListener);
    }
    if (m_nadAdapter) {
        m_nadAdapter->removeServiceListener(&m_nadListener);
    }
    m_phoneAudio.reset();
    m_nadAdapter.reset();
    m_callback = nullptr;
    m_instance = nullptr;
}

AudioSwitch& AudioSwitch::get() {
    if (!m_instance) {
        throw std::logic_error("AudioSwitch is not instantiated");
    }
    return *m_instance;
}

// Both proxies are created whatever the mode, but just those whose bit is set are opened. A phone
// service that can't be opened ends the method before the modem is tried; with neither bit set the
// result is true. The listeners are added before open, so they are in place when the first event
// arrives.
bool AudioSwitch::initialize(util::ConnectionMode mode) {
    m_mode = mode;
    m_phoneAudio = std::make_shared<PhoneAudioProxy>(m_io, "PhoneAudio");
    m_phoneAudio->addServiceListener(&m_phoneListener);
    m_nadAdapter = std::make_shared<NadAdapterProxy>(m_io, "NadAdapter");
    m_nadAdapter->addServiceListener(&m_nadListener);
    if (hasBit(mode, util::ConnectionMode::phone)) {
        if (!m_phoneAudio->open()) {
            OSW_debugOut(0, "AudioSwitch::%s() could not connect to PhoneAudioProxy on PhSrv", __func__);
            return false;
        }
        OSW_debugOut(0, "AudioSwitch::%s() connected to PhoneAudioProxy on PhSrv", __func__);
    }
    if (hasBit(mode, util::ConnectionMode::nad)) {
        const bool opened = m_nadAdapter->open();
        OSW_debugOut(0,
                     opened ? "AudioSwitch::%s() connected to PhoneAudioProxy on Kelvane"
                            : "AudioSwitch::%s() could not connect to PhoneAudioProxy on Kelvane",
                     __func__);
        return opened;
    }
    return true;
}

void AudioSwitch::associate(Callback callback) {
    m_callback = std::move(callback);
    OSW_debugOut(0, "AudioSwitch::%s() Associated", __func__);
}

// Without O_CREAT a missing node is an error and isn't created as a plain file. The character goes
// to offset 0, and anything but exactly one byte written counts as failure. The switchPcm methods
// drop the result, so a failed route change shows up in the log alone.
bool AudioSwitch::writeRoute(char route, const char* failure) {
    const std::string path = util::sysPath(routePath);
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        OSW_ERROR("%s", failure);
        return false;
    }
    const bool written = ::pwrite(fd, &route, 1, 0) == 1;
    ::close(fd);
    if (!written) {
        OSW_ERROR("%s", failure);
    }
    return written;
}

void AudioSwitch::switchPcmPhone() {
    OSW_debugOut(0, "AudioSwitch::%s() switch PCM to phone", __func__);
    // The route is a text digit, not a binary value: '0' is the modem, '1' the phone and '2' the
    // local player.
    writeRoute('1', "Can not switch PCM to phone");
}

void AudioSwitch::switchPcmNad() {
    OSW_debugOut(0, "AudioSwitch::%s() switch PCM to NAD", __func__);
    writeRoute('0', "Can not switch PCM to NAD");
}

void AudioSwitch::switchPcmAlsa() {
    OSW_debugOut(0, "AudioSwitch::%s() switch PCM to SSI", __func__);
    writeRoute('2', "Can not switch PCM to SSI");
}

// Logs before testing the mode, so a request is traced even when there is no phone side to send it
// to. The line is used as a format and must hold exactly one %s, for the function name.
bool AudioSwitch::phoneInUse(const char* line, const char* function) const {
    OSW_debugOut(0, line, function);
    return hasBit(m_mode, util::ConnectionMode::phone);
}

void AudioSwitch::post(std::function<void()> call) {
    // The weak reference is taken in the calling thread and tested on the loop, so a call still
    // queued when the switch is destroyed is dropped.
    std::weak_ptr<int> alive = m_alive;
    tarn::armi::net::post(m_io, [alive, call = std::move(call)] {
        if (!alive.expired()) {
            call();
        }
    });
}

namespace {

// Completion that only logs a transport error, and `okLine` (with "operator()") on success.
tarn::armi::Completion<> logged(const char* okLine) {
    // Captures the pointer and not the text, so okLine must outlive the call; the callers pass
    // literals. Null means success isn't logged. Nothing of the switch is captured, so this
    // completion needs no m_alive test.
    return [okLine](const tarn::armi::ErrorCode& ec) {
        if (ec) {
            OSW_debugOut(0, "%s() i/o error: %s", "operator()", ec.message().c_str());
        } else if (okLine) {
            OSW_debugOut(0, okLine, "operator()");
        }
    };
}

template <class R>
tarn::armi::Completion<R> loggedResult(const char* errorLine) {
    // The result value is ignored and success is silent. errorLine must hold two %s, for the
    // function name and the error text.
    return [errorLine](const R&, const tarn::armi::ErrorCode& ec) {
        if (ec) {
            OSW_debugOut(0, errorLine, "operator()", ec.message().c_str());
        }
    };
}

}  // namespace

bt::BtAddress AudioSwitch::address() {
    // Returns a copy, so the lock is released before the caller passes the address on to a proxy
    // or the receiver.
    std::lock_guard<std::mutex> lock(m_addressMutex);
    return m_address;
}

bool AudioSwitch::phoneCallable(const char* method, bool waited) {
    // Called from the posted lambdas, just before the proxy call, so the answer reflects the
    // service at sending time and not at request time.
    if (!m_phoneAudio->isOpen()) {
        OSW_ERROR("phone audio service gone, %s not sent", method);
        if (waited) {
            phoneAudioLost();
        }
        return false;
    }
    // Returns without telling the receiver even for a waited call: the completion of the call
    // already in progress reports its own failure.
    if (m_phoneAudio->isCallClosurePending(method)) {
        OSW_debugOut(0, "AudioSwitch::%s() %s already in progress, ignore", __func__, method);
        return false;
    }
    return true;
}

void AudioSwitch::phoneAudioLost() {
    OSW_debugOut(0, "AudioSwitch::%s() phone audio gone", __func__);
    // Uses the address of the last connection request and leaves the PCM route as it is.
    notify(disconnected, address(), phone, 0);
}

void AudioSwitch::waitedCallEnded(const tarn::armi::ErrorCode& ec, const char* okLine) {
    // Success is at most logged. The receiver learns of a working connection from the service's
    // connected event, handled in onPhoneEvent.
    if (ec) {
        OSW_debugOut(0, "%s() i/o error: %s", "operator()", ec.message().c_str());
        phoneAudioLost();
    } else if (okLine) {
        OSW_debugOut(0, okLine, "operator()");
    }
}

void AudioSwitch::connectPhoneAudio(BtDspInterface::VoiceType type) {
    OSW_debugOut(0, "AudioSwitch::%s() Connect Phone Audio(%d) <armi>", __func__, type);
    if (hasBit(m_mode, util::ConnectionMode::phone)) {
        post([this, type] {
            if (!phoneCallable("connectAudio", true)) {
                return;
            }
            // The address is read when the posted call runs, so a connection request handled in
            // between decides which device is meant.
            m_phoneAudio->connectAudio(address(), type,
                                       [this, alive = std::weak_ptr<int>(m_alive)](
                                           const unsigned long&, const tarn::armi::ErrorCode& ec) {
                                           // The test in post covers the moment of sending; this
                                           // completion runs later, when the switch may be gone,
                                           // and so tests again.
                                           if (!alive.expired()) {
                                               waitedCallEnded(ec, nullptr);
                                           }
                                       });
        });
    }
}

void AudioSwitch::acceptPhoneAudioReq(BtDspInterface::VoiceType type) {
    OSW_debugOut(0, "AudioSwitch::%s() Accept Phone Audio(%d) <armi>", __func__, type);
    if (hasBit(m_mode, util::ConnectionMode::phone)) {
        post([this, type] {
            if (phoneCallable("acceptAudio", true)) {
                m_phoneAudio->acceptAudio(
                    address(), type,
                    [this, alive = std::weak_ptr<int>(m_alive)](const tarn::armi::ErrorCode& ec) {
                        if (!alive.expired()) {
                            waitedCallEnded(ec, "%s() Accept OK");
                        }
                    });
            }
        });
    }
}

void AudioSwitch::rejectPhoneAudioReq(uint8_t reason) {
    if (phoneInUse("AudioSwitch::%s() Reject Phone Audio() <armi>", __func__)) {
        post([this, reason] {
            // Nobody waits for a rejection, so a missing service is logged and not reported as a
            // disconnection. The same holds for disconnectAudio, confirmCodec and fadeOut.
            if (phoneCallable("rejectAudio", false)) {
                m_phoneAudio->rejectAudio(address(), reason, logged(nullptr));
            }
        });
    }
}

void AudioSwitch::disconnectPhoneAudio() {
    if (phoneInUse("AudioSwitch::%s() Disconnect Phone Audio <armi>", __func__)) {
        post([this] {
            if (phoneCallable("disconnectAudio", false)) {
                m_phoneAudio->disconnectAudio(address(),
                                              loggedResult<unsigned long>("AudioSwitch::%s() i/o error: %s"));
            }
        });
    }
}

void AudioSwitch::confirmCodec(BtDspInterface::VoiceType type) {
    if (phoneInUse("AudioSwitch::%s() Confirm selected codec <armi>", __func__)) {
        post([this, type] {
            if (phoneCallable("confirmCodec", false)) {
                m_phoneAudio->confirmCodec(type, logged("%s() Accept OK"));
            }
        });
    }
}

void AudioSwitch::fadeOut(bool fade) {
    if (phoneInUse("AudioSwitch::%s() FADE OUT  <armi>", __func__)) {
        post([this, fade] {
            if (phoneCallable("fadeOut", false)) {
                m_phoneAudio->fadeOut(fade, logged("%s() OK"));
            }
        });
    }
}

void AudioSwitch::switchNadSpeechMode(BtDspInterface::VoiceType type) {
    OSW_debugOut(0, "AudioSwitch::%s() Switch NAD mode to: %s", __func__,
                 type == BtDspInterface::WBS ? "wbs" : "nbs");
    // Storing and comparing in one atomic step lets just one of several threads asking for the
    // same mode go on. The member starts as NBS, so a first request for NBS returns here, while a
    // first request for WBS goes on and sends SamplingRate(1).
    if (m_nadSpeechMode.exchange(type) == type) {
        OSW_debugOut(0, "AudioSwitch::%s() already set", __func__);
        return;
    }
    if (!hasBit(m_mode, util::ConnectionMode::nad)) {
        OSW_debugOut(0, "AudioSwitch::%s() no NAD - phone only mode", __func__);
        return;
    }
    OSW_debugOut(0, "AudioSwitch::%s() Switch !!!!", __func__);
    const auto rate = type == BtDspInterface::WBS ? NadAdapterInterface::SamplingRate(1)
                                                  : NadAdapterInterface::SamplingRate(0);
    post([this, rate] {
        if (!m_nadAdapter->isOpen()) {
            OSW_ERROR("modem adapter service gone, speech mode not sent");
            return;
        }
        tarn::armi::refuseWhenBusy(
            [&] {
                // This completion captures nothing of the switch, so unlike those of connectAudio
                // and acceptAudio it needs no m_alive test.
                m_nadAdapter->setAudioSapmlingRate(
                    rate, [](const nad::Status&, const tarn::armi::ErrorCode& ec) {
                        if (ec) {
                            OSW_debugOut(0, "AudioSwitch::%s() i/o error: %s", "operator()",
                                         ec.message().c_str());
                        } else {
                            OSW_debugOut(0, "AudioSwitch::%s() Accept OK", "operator()");
                        }
                    });
            },
            [] { OSW_ERROR("modem adapter busy, speech mode not sent"); });
    });
}

// The address is taken by value because the callback receives a non-const reference: what the
// receiver changes is this copy, not m_address or kNoAddress. The status is success for every
// event, including a disconnection caused by a transport error. Callers hold no address lock here,
// so the receiver may call back into the switch.
void AudioSwitch::notify(AudioEvents event, bt::BtAddress address, AudioSource source, uint16_t value) {
    if (m_callback) {
        m_callback(event, address, util::Status::success, source, value);
    }
}

void AudioSwitch::PhoneAdapterListener::onServiceEvent(const util::Event& event) {
    OSW_debugOut(1, "AudioSwitch::%s() onServiceEvent", __func__);
    m_owner.onPhoneEvent(event);
}

void AudioSwitch::NadAdapterListener::onServiceEvent(const util::Event& event) {
    OSW_debugOut(1, "AudioSwitch::%s() Event From NAD service", __func__);
    m_owner.onNadEvent(event);
}

void AudioSwitch::onPhoneEvent(const util::Event& event) {
    if (event.getClassId() != bt::AudioEvent::classId) {
        OSW_ERROR("Unexpected event");
        return;
    }
    const auto* audio = dynamic_cast<const bt::AudioEvent*>(&event);
    OSW_ASSERT(nullptr != audio);
    OSW_debugOut(0, "AudioSwitch::%s() audio:<armi>PHONE event: %s", __func__, audio->toString().c_str());
    const auto& parcels = audio->getParcels();
    bt::BtAddress address;
    switch (audio->getEventId()) {
        case bt::AudioEvents::EventIdSelectedCodec: {
            uint16_t codec = 0;
            if (readParcel(parcels, "codec", codec)) {
                OSW_debugOut(0, "AudioSwitch::%s() PHONE:: !!! on selected codec %s !!!", __func__,
                             codec == 2 ? "mSBC" : "CVSD");
                // The codec event isn't read for an address, so the one from the last connection
                // request is used. The lock ends with this block, before notify. The receiver gets
                // the raw codec number, for example 2 for mSBC.
                std::lock_guard<std::mutex> lock(m_addressMutex);
                address = m_address;
            } else {
                return;
            }
            notify(selectedCodec, address, phone, codec);
            break;
        }
        case bt::AudioEvents::EventIdConnectionRequest: {
            uint8_t type = 0, errorCode = 0;
            // All three parcels must be readable before anything is stored, so an incomplete
            // request leaves the previous address and link type in place. errorCode has to be
            // present, but its value isn't used.
            if (!readParcel(parcels, "btaddr", address) || !readParcel(parcels, "type", type) ||
                !readParcel(parcels, "errorCode", errorCode)) {
                return;
            }
            {
                std::lock_guard<std::mutex> lock(m_addressMutex);
                m_address = address;
            }
            // Stored before notify, so that a receiver calling lastRequestLinkType() from its
            // callback sees the type of this request.
            m_linkType = type;
            notify(acceptRequest, address, phone, 0);
            break;
        }
        case bt::AudioEvents::EventIdConnected:
            if (readParcel(parcels, "btaddr", address)) {
                OSW_debugOut(0, "AudioSwitch::%s() PHONE:: !!! on audio connected !!!", __func__);
                // The route is switched before the receiver hears of the connection. A failed
                // write is logged and doesn't hold the event back.
                switchPcmPhone();
                notify(connected, address, phone, 0);
            }
            break;
        case bt::AudioEvents::EventIdDisconnected:
            if (readParcel(parcels, "btaddr", address)) {
                OSW_debugOut(0, "AudioSwitch::%s() PHONE:: !!! on audio disconnected !!!", __func__);
                // The route stays where it is; unlike the modem's disconnection, this one doesn't
                // move it.
                notify(disconnected, address, phone, 0);
            }
            break;
        case bt::AudioEvents::EventIdRemFeatures: {
            uint8_t features = 0;
            if (readParcel(parcels, "rmfeatures", features)) {
                OSW_debugOut(0, "AudioSwitch::%s() PHONE:: !!! features %d !!!", __func__, features);
                {
                    std::lock_guard<std::mutex> lock(m_addressMutex);
                    address = m_address;
                }
                // The enumerator needs its class name here because the local variable features
                // hides it. The 8-bit value is widened to the callback's 16 bits.
                notify(AudioSwitch::features, address, phone, features);
            }
            break;
        }
        default:
            break;
    }
}

void AudioSwitch::onNadEvent(const util::Event& event) {
    // Events of another class are ignored silently here, whereas onPhoneEvent logs them as errors.
    if (event.getClassId() != bt::AudioEvent::classId) {
        return;
    }
    const auto* audio = dynamic_cast<const bt::AudioEvent*>(&event);
    OSW_ASSERT(nullptr != audio);
    OSW_debugOut(0, "AudioSwitch::%s() NAD audio event: %s", __func__, audio->toString().c_str());
    if (audio->getEventId() == bt::AudioEvents::EventIdConnected) {
        OSW_debugOut(0, "AudioSwitch::%s() NAD:: !!! on audio connected !!!", __func__);
        // No route change goes with this event; selecting the modem takes a call of switchPcmNad.
        notify(connected, kNoAddress, nad, 0);
    } else if (audio->getEventId() == bt::AudioEvents::EventIdDisconnected) {
        OSW_debugOut(0, "AudioSwitch::%s() NAD:: !!! on audio disconnected !!!", __func__);
        // Hands the PCM line back to the phone side before the receiver is told, so a route the
        // receiver picks in its callback is written last and stands.
        switchPcmPhone();
        notify(disconnected, kNoAddress, nad, 0);
    }
}
