// The link itself: activation, sending, the receive loop and head-unit broadcasts.
#include "icc/src/RpmsgProxy.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "bt/BtEvents.h"
#include "debug/OSW_debug.h"
#include "icc/src/ExternalSupervisorService.h"
#include "tarn/armi/CallQueueFull.h"
#include "util/SysPath.h"
#include "util/TimeScale.h"
#include "util/event/SystemEvent.h"

using tarn::armi::ErrorCode;

namespace icc {

namespace {

// An incomplete frame is dropped when its rest has not come within this time.
constexpr std::chrono::milliseconds kFrameTimeout{1000};
// The link counts as down when the device has taken nothing of a waiting frame for this long.
constexpr std::chrono::milliseconds kLinkTimeout{3000};
// Pause before the device is opened again after the link went down (also after a failed read, so
// that a broken device cannot spin the loop).
constexpr std::chrono::milliseconds kReopenDelay{500};
// Longest wait for room in the device within one round of the writer after the event loop.
constexpr std::chrono::milliseconds kFlushPoll{100};

}  // namespace

RpmsgProxy::RpmsgProxy(tarn::armi::IoService& io, ExternalSupervisorService& externalSupervisor)
    : m_io(io),
      m_externalSupervisor(externalSupervisor),
      m_frameTimer(io),
      m_reopenTimer(io),
      m_linkTimer(io) {
    m_externalSupervisor.setRpmsgProxy(this);
}

RpmsgProxy::~RpmsgProxy() {
    OSW_debugOut(0, "RpmsgProxy::%s() ", "~RpmsgProxy");
    // Calls still waiting complete with an error now; nothing is answered any more.
    m_closing = true;
    m_configProxy.reset();
    m_huProxy.reset();
    m_nadProxy.reset();
    m_wlanProxy.reset();
    m_frameTimer.cancel();
    m_reopenTimer.cancel();
    m_linkTimer.cancel();
    closeDevice();
}

int RpmsgProxy::openDevice() const {
    // O_NONBLOCK makes a full device report EAGAIN, which writeQueued turns into Blocked, instead
    // of holding up the event loop. O_NOCTTY keeps a terminal device from becoming the controlling
    // terminal, and O_CLOEXEC keeps the descriptor out of programs started by exec.
    return ::open(util::sysPath(m_devicePath).c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
}

// Only the peers decide the result: a device that does not open is logged and the proxies are
// connected all the same. A false return comes before the start-up messages and leaves an opened
// device attached.
bool RpmsgProxy::initialize(const std::string& devicePath, bool wlanEnabled) {
    m_devicePath = devicePath;
    int fd = openDevice();
    if (fd >= 0) {
        OSW_debugOut(0, "RpmsgProxy::%s() device opened for R/W operation", "initialize");
        attachDevice(fd);
        // While this is false, sendFrame only dumps its messages and flushOutgoing returns at
        // once. Once it is true, messages queue up through an outage and linkDown arranges the
        // reopening.
        m_linkUsable = true;
    } else {
        OSW_ERROR("failed to open device %s", devicePath.c_str());
    }
    if (wlanEnabled) {
        m_nadProxy = std::make_shared<NadAdapterProxy>(m_io, "NadAdapter");
        if (!m_nadProxy->open()) {
            OSW_debugOut(0, "RpmsgProxy::%s() failed to connect to nad adapter interface (nad service)",
                         "initialize");
            return false;
        }
    } else {
        OSW_debugOut(0, "%s() WLAN not enabled in this device", "initialize");
    }
    m_huProxy = std::make_shared<HuAdapterProxy>(m_io);
    // Registered before open() is called below, so that the listener is in place when the
    // connection comes up.
    m_huProxy->addServiceListener(this);
    if (wlanEnabled) {
        m_wlanProxy = std::make_shared<WlanConfProxy>(m_io);
    } else {
        OSW_debugOut(0, "%s() WLAN not enabled in this device", "initialize");
    }
    m_configProxy = std::make_shared<ConfigurationProxy>(m_io, "Configuration");
    if (!m_huProxy->open()) {
        OSW_debugOut(0, "RpmsgProxy::%s() failed to connect to hu adapter interface (hu service)",
                     "initialize");
        return false;
    }
    if (m_wlanProxy && !m_wlanProxy->open()) {
        OSW_debugOut(0, "RpmsgProxy::%s() failed to connect to wlan conf interface (net config service)",
                     "initialize");
        return false;
    }
    if (!m_configProxy->open()) {
        OSW_debugOut(0, "RpmsgProxy::%s() failed to connect to wlan configuration interface (config service)",
                     "initialize");
        return false;
    }
    // A write that fails among these messages closes the device again; receiveMessage then does
    // nothing, and reopen starts the reading later.
    if (m_devRpmsg) {
        notifyAlive();
        sendAppVersionInfo();
        sendSignalStrength();
        sendNetworkSignalInformation();
        sendIpAddressesInformation(0, "0.0.0.0", "");
        receiveMessage();
    } else {
        OSW_ERROR("!!!!!! rpmsg receiver not started !!!!!!");
    }
    return true;
}

bool RpmsgProxy::sendResponse(uint16_t id, uint16_t rSeq, uint16_t rStatus,
                              const std::vector<uint8_t>& payload) {
    return sendFrame(id, rSeq, rStatus, payload, RpmsgOutbox::Kind::Reply);
}

bool RpmsgProxy::sendState(uint16_t id, const std::vector<uint8_t>& payload) {
    return sendFrame(id, 0, 0, payload, RpmsgOutbox::Kind::State);
}

// True means that the message was queued, not that it has left: flushQueue may find the device
// full or closed. The refusal by the outbox concerns replies only, as push takes the other kinds
// without a limit.
bool RpmsgProxy::sendFrame(uint16_t id, uint16_t rSeq, uint16_t rStatus, const std::vector<uint8_t>& payload,
                           RpmsgOutbox::Kind kind) {
    OSW_debugOut(0, "RpmsgProxy::%s() id: %u, rSeq: %u, rStatus: %u, dataSize: %u, total size: %u",
                 "sendResponse", id, rSeq, rStatus, static_cast<unsigned>(payload.size()),
                 static_cast<unsigned>(payload.size() + kRpmsgHeaderSize));
    // The zeros for seq and dataSize are placeholders: the outbox sets the first when the frame is
    // about to leave, encodeFrame the second.
    RpmsgHeader header{id, 0, rSeq, rStatus, 0};
    if (!m_linkUsable) {
        header.seq = m_sendSeq++;
        std::vector<uint8_t> bytes = encodeFrame(header, payload);
        OSW_debugOut(0, "RpmsgProxy::%s() m_devRpmsg not available, message dump:", "sendResponse");
        OSW_debugOut(0, "%s() memdump @ %p [%s], size: %u", "sendResponse",
                     static_cast<const void*>(bytes.data()), "msg", static_cast<unsigned>(bytes.size()));
        OSW_debugMemDump(0, bytes.data(), bytes.size());
        return false;
    }
    if (!m_outbox.push(header, payload, kind)) {
        OSW_ERROR("outgoing queue full - message %u dropped", id);
        return false;
    }
    flushQueue();
    return true;
}

// Needs an open device, which both callers ensure. A partial write keeps its place in the outbox:
// if the device takes 60 bytes of a 110-byte frame, the next round starts at offset 60 with 50
// bytes to go.
RpmsgProxy::WriteStep RpmsgProxy::writeQueued() {
    while (!m_outbox.empty()) {
        size_t offset = 0;
        const std::vector<uint8_t>& bytes = m_outbox.front(m_sendSeq, offset);
        ssize_t n = ::write(m_devRpmsg->native_handle(), bytes.data() + offset, bytes.size() - offset);
        if (n > 0) {
            m_outbox.advance(static_cast<size_t>(n));
            m_writeProgress = true;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return WriteStep::Blocked;
        } else {
            // A result of 0 also ends up here. A frame has at least its 10 header bytes, so 0
            // means no progress, and trying again at once could loop without end.
            OSW_ERROR("write to the vehicle link failed: %s",
                      n < 0 ? std::strerror(errno) : "nothing written");
            return WriteStep::Failed;
        }
    }
    return WriteStep::Idle;
}

void RpmsgProxy::flushQueue() {
    // With a wait pending, its completion calls this method again and takes along the frames
    // pushed meanwhile. With the device closed, they stay queued until reopen calls it.
    if (!m_devRpmsg || m_waitingWritable || m_closing) {
        return;
    }
    switch (writeQueued()) {
        case WriteStep::Idle:
            disarmLinkTimer();
            return;
        case WriteStep::Blocked: {
            m_waitingWritable = true;
            // Wake-ups that bring no progress must not move the limit, or a stuck device would
            // never reach it. With 3000 ms armed at 0 s, a wake-up at 2 s that writes nothing
            // leaves the limit at 3 s; one that writes some bytes and blocks again moves it to 5
            // s.
            if (!m_linkTimerArmed || m_writeProgress) {
                armLinkTimer();  // the time limit counts from the device's last progress
            }
            uint64_t generation = m_linkGeneration;
            m_devRpmsg->async_wait(tarn::armi::net::posix::stream_descriptor::wait_write,
                                   [this, generation](const ErrorCode& ec) {
                                       // closeDevice and flushOutgoing raise the generation. A
                                       // completion from before that must not clear
                                       // m_waitingWritable, which may by now belong to a wait on a
                                       // newly opened device.
                                       if (generation != m_linkGeneration || m_closing) {
                                           return;
                                       }
                                       m_waitingWritable = false;
                                       if (ec && ec != tarn::armi::net::error::operation_aborted) {
                                           OSW_ERROR("waiting for the vehicle link failed: %s",
                                                     ec.message().c_str());
                                           linkDown(true);
                                           return;
                                       }
                                       flushQueue();
                                   });
            return;
        }
        case WriteStep::Failed:
            linkDown(true);
            return;
    }
}

void RpmsgProxy::armLinkTimer() {
    m_linkTimerArmed = true;
    m_writeProgress = false;
    // Cancelling cannot recall a completion that is already queued as successful. The number tells
    // such a late expiry from the current one; otherwise it could take down a link that has just
    // made progress.
    uint64_t generation = ++m_linkTimerGeneration;
    m_linkTimer.expires_after(util::scaled(kLinkTimeout));
    m_linkTimer.async_wait([this, generation](const ErrorCode& ec) {
        if (ec || m_closing || generation != m_linkTimerGeneration) {
            return;
        }
        m_linkTimerArmed = false;
        OSW_ERROR("vehicle link took nothing for %u ms - link down",
                  static_cast<unsigned>(util::scaled(kLinkTimeout).count()));
        // A stall, unlike a failed read or write, is no sign that the bytes already written are
        // lost. With false, a half-written frame goes on from where it stopped if the same device
        // opens again.
        linkDown(false);
    });
}

void RpmsgProxy::disarmLinkTimer() {
    if (m_linkTimerArmed) {
        m_linkTimerArmed = false;
        ++m_linkTimerGeneration;
        m_linkTimer.cancel();
    }
}

void RpmsgProxy::closeDevice() {
    // Turns the waits and reads on the old descriptor stale. The partial frames in the outbox and
    // the reader are left alone here, because attachDevice decides whether they can go on.
    ++m_linkGeneration;
    m_waitingWritable = false;
    disarmLinkTimer();
    if (m_devRpmsg) {
        ErrorCode ignored;
        m_devRpmsg->close(ignored);
        m_devRpmsg.reset();
    }
}

void RpmsgProxy::linkDown(bool deviceGone) {
    closeDevice();
    // A true from an earlier call stays in force until attachDevice has acted on it.
    m_deviceGone = m_deviceGone || deviceGone;
    m_reopenFailureLogged = false;
    // Setting a new expiry cancels a wait still pending on this timer; that one ends with an error
    // code and does not reopen.
    m_reopenTimer.expires_after(util::scaled(kReopenDelay));
    m_reopenTimer.async_wait([this](const ErrorCode& ec) {
        if (!ec && !m_closing) {
            reopen();
        }
    });
}

void RpmsgProxy::attachDevice(int fd) {
    struct stat st {};
    // Another device number means that a different device now answers to the path, even if the old
    // one reported no error; a failed fstat counts as different too. Going on in mid-frame there
    // would make the peer read payload bytes as a header. Of a 110-byte frame with 60 written, the
    // same device gets the other 50, a different one all 110.
    bool other = ::fstat(fd, &st) != 0 || st.st_rdev != m_deviceId;
    m_deviceId = st.st_rdev;
    if (m_deviceGone || other) {
        // Bytes of a frame begun on the former device mean nothing on this one, either way.
        m_deviceGone = false;
        m_outbox.restartFront();
        m_reader.reset();
    }
    // The descriptor object owns fd from here on, and closeDevice closes it.
    m_devRpmsg = std::make_unique<tarn::armi::net::posix::stream_descriptor>(m_io, fd);
}

void RpmsgProxy::reopen() {
    int fd = openDevice();
    if (fd < 0) {
        // Logged once per outage, since the attempt repeats at every kReopenDelay; linkDown clears
        // the flag for the next one.
        if (!m_reopenFailureLogged) {
            m_reopenFailureLogged = true;
            OSW_ERROR("failed to open device %s again: %s", m_devicePath.c_str(), std::strerror(errno));
        }
        m_reopenTimer.expires_after(util::scaled(kReopenDelay));
        m_reopenTimer.async_wait([this](const ErrorCode& ec) {
            if (!ec && !m_closing) {
                reopen();
            }
        });
        return;
    }
    OSW_debugOut(0, "RpmsgProxy::%s() device opened again, %u messages waiting", "reopen",
                 static_cast<unsigned>(m_outbox.size()));
    attachDevice(fd);
    receiveMessage();
    flushQueue();
}

// Drives writeQueued by hand, with poll in place of the asynchronous wait and openDevice in place
// of the reopen timer, because completions no longer run once the event loop has ended.
bool RpmsgProxy::flushOutgoing(std::chrono::milliseconds limit) {
    if (!m_linkUsable) {
        return m_outbox.empty();
    }
    // The event loop has ended: its waits are stale from here on.
    if (m_devRpmsg) {
        ErrorCode ignored;
        m_devRpmsg->cancel(ignored);
    }
    ++m_linkGeneration;
    m_waitingWritable = false;
    const auto end = util::Clock::now() + limit;
    while (!m_outbox.empty()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - util::Clock::now());
        if (left.count() <= 0) {
            OSW_ERROR("%u messages not sent to the vehicle link", static_cast<unsigned>(m_outbox.size()));
            return false;
        }
        if (!m_devRpmsg) {
            int fd = openDevice();
            if (fd < 0) {
                util::sleepFor(std::min(left, util::scaled(kReopenDelay)));
                continue;
            }
            attachDevice(fd);
        }
        WriteStep step = writeQueued();
        if (step == WriteStep::Blocked) {
            // The result of poll is not needed, since the next write shows whether there is room.
            // With a limit of 250 ms and a device that stays full, the waits are about 100, 100
            // and 50 ms, and then the check at the top of the loop gives up.
            pollfd p{m_devRpmsg->native_handle(), POLLOUT, 0};
            ::poll(&p, 1, static_cast<int>(std::min(left, kFlushPoll).count()));
        } else if (step == WriteStep::Failed) {
            // The next round finds no device and opens it again; m_deviceGone then makes
            // attachDevice set the front frame back to its first byte.
            closeDevice();
            m_deviceGone = true;
        }
    }
    return true;
}

// Keeps one read under way at a time, because m_rxBuffer is reused: the next one starts after
// onReceived has fed the last bytes to the reader. The largest frame, 65545 bytes, takes at least
// 17 reads of 4096.
void RpmsgProxy::receiveMessage() {
    if (!m_devRpmsg) {
        return;
    }
    uint64_t generation = m_linkGeneration;
    m_devRpmsg->async_read_some(
        tarn::armi::net::buffer(m_rxBuffer),
        [this, generation](const ErrorCode& ec, size_t bytes) { onReceived(generation, ec, bytes); });
}

void RpmsgProxy::onReceived(uint64_t generation, const ErrorCode& ec, size_t bytes) {
    if (ec == tarn::armi::net::error::operation_aborted || m_closing) {
        return;
    }
    // Bytes read before the device was closed are still the stream's next ones.
    const bool current = generation == m_linkGeneration;
    if (ec) {
        // An error from a stale read concerns a descriptor that is already closed, and must not
        // take down the one opened since.
        if (current) {
            // A device whose other end has gone reads as its end or an error, again and again.
            OSW_ERROR("Error on receive: %s", ec.message().c_str());
            linkDown(true);
        }
        return;
    }
    m_reader.feed(m_rxBuffer.data(), bytes, [this, bytes](RpmsgFrame&& frame) {
        ++m_framesReceived;
        OSW_debugOut(0, "RpmsgProxy::%s() received msg: %u, seq: %u, data len: %u (read %u bytes)",
                     "operator()", frame.header.id, frame.header.seq, frame.header.dataSize,
                     static_cast<unsigned>(bytes));
        handleMessage(frame);
    });
    if (m_closing) {
        return;
    }
    if (m_reader.midFrame()) {
        armFrameTimer();
    }
    // A reply sent by a handler during feed() may have failed to write and closed the device, so
    // the generation is compared again. reopen starts the reading on the next device, and a stale
    // completion must not add a second read beside it.
    if (current && generation == m_linkGeneration) {
        receiveMessage();
    }
}

// Limits the time for a whole frame; bytes that trickle in do not extend it, as only complete
// frames raise m_framesReceived. If a frame is cut at 0 ms and completed at 300, and another
// begins at 900, the expiry at 1000 sees a changed count and gives the second one until 2000.
void RpmsgProxy::armFrameTimer() {
    if (m_frameTimerArmed) {
        return;
    }
    m_frameTimerArmed = true;
    uint64_t frame = m_framesReceived;
    m_frameTimer.expires_after(util::scaled(kFrameTimeout));
    m_frameTimer.async_wait([this, frame](const ErrorCode& ec) {
        // Cleared before anything else, because armFrameTimer returns at once while it is set and
        // the call below would have no effect.
        m_frameTimerArmed = false;
        if (ec || m_closing || !m_reader.midFrame()) {
            return;
        }
        if (frame == m_framesReceived) {
            OSW_ERROR("incomplete message dropped after %u bytes", static_cast<unsigned>(m_reader.pending()));
            m_reader.reset();
        } else {
            armFrameTimer();  // a later frame is under way: it gets its own time
        }
    });
}

void RpmsgProxy::reply(Request request, uint16_t status, const std::vector<uint8_t>& payload) {
    if (m_closing) {
        return;
    }
    // The request's seq goes back as rSeq, which ties the answer to it: message 28 with seq 7 is
    // answered with id 28 and rSeq 7, while the answer's own seq comes from m_sendSeq.
    sendResponse(request.id, request.seq, status, payload);
}

void RpmsgProxy::handleMessage(const RpmsgFrame& frame) {
    Handler handler = handlerOf(frame.header.id);
    if (handler == nullptr) {
        OSW_ERROR("Unknown message received with ID: %u", frame.header.id);
        // An unknown id is answered as well, so that the sender gets a status instead of silence.
        reply({frame.header.id, frame.header.seq}, kStatusError);
        return;
    }
    // A service call refused for its full call queue answers the message busy.
    tarn::armi::refuseWhenBusy([&] { (this->*handler)(frame); },
                               [&] {
                                   OSW_debugOut(0, "RpmsgProxy::%s() service busy - message %u refused",
                                                "handleMessage", frame.header.id);
                                   reply({frame.header.id, frame.header.seq}, kStatusBusy);
                               });
}

bool RpmsgProxy::isHuProxyOpen() {
    // The null test covers calls before initialize has created the proxy, and those after it gave
    // up at the nad adapter, which comes first.
    return m_huProxy && m_huProxy->open();
}

// After false the handler must simply return, because the answer has already gone out. A call
// still waiting gives kStatusError here, not the kStatusBusy that handleMessage sends for a full
// call queue.
bool RpmsgProxy::huReady(const RpmsgFrame& frame, const char* method) {
    if (!isHuProxyOpen()) {
        reply({frame.header.id, frame.header.seq}, kStatusError);
        return false;
    }
    if (m_huProxy->isCallClosurePending(method)) {
        OSW_debugOut(0, "RpmsgProxy::%s() %s in progress, send result not available", "huReady", method);
        reply({frame.header.id, frame.header.seq}, kStatusError);
        return false;
    }
    return true;
}

void RpmsgProxy::logIoError(const ErrorCode& ec) {
    OSW_ERROR("i/o error %s", ec.message().c_str());
}

void RpmsgProxy::onServiceEvent(const HuEvent& event) {
    // The event's dynamic type selects the branch, and events of other types are ignored. Of the
    // pairing events only SspPairingReq leads to a message on the link; the legacy kind is just
    // logged.
    if (auto pairing = dynamic_cast<const bt::PairingReqEvent*>(&event)) {
        switch (pairing->getEventId()) {
            case bt::PairingReqEvents::SspPairingReq: {
                const auto& parcels = pairing->getParcels();
                // Tested before the get below; without a number there is no pass code to send, and
                // the event ends here.
                if (!parcels.contains("number")) {
                    OSW_ERROR("pairing request without pass code");
                    return;
                }
                uint32_t code = parcels.get<uint32_t>("number");
                OSW_debugOut(0, "RpmsgProxy::%s() pass code: %u", "onServiceEvent", code);
                sendHuPairingPassCode(code);
                break;
            }
            case bt::PairingReqEvents::LegacyPairingReq:
                OSW_debugOut(0, "RpmsgProxy::%s() legacy pairing request", "onServiceEvent");
                break;
            default:
                OSW_ERROR("pairing request unknown event");
                break;
        }
    } else if (auto system = dynamic_cast<const util::SystemEvent*>(&event)) {
        // The origin test leaves out changes that this object raised itself, and the test for the
        // parcel has to precede the get that reads it.
        if (system->getSystemEventId() == util::SystemEvents::privacyMode && system->getOrigin() != this &&
            system->getParcels().contains("mode")) {
            OSW_debugOut(0, "RpmsgProxy::%s() privacy mode changed[%d]", "onServiceEvent",
                         static_cast<int>(system->getParcels().get<bool>("mode")));
        }
    }
}

}  // namespace icc
