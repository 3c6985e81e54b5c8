/*
 * Drives the cradle's serial line: reads its words, writes command frames one at a time and
 * answers presence queries. Reading loops from controlLineEnable through startRead and onRead
 * until an error closes the port, so serialInit has to come first. Writing runs from queueFrame
 * through writeNext to onWritten, which starts the next frame or a retry. m_sendTimer serves both
 * the charging delay and the write retry, so arming it for one cancels the other.
 */
#include "hu/src/HandsetProxy.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <utility>

#include "debug/OSW_debug.h"
#include "util/SysPath.h"
#include "util/event/ParcelCollection.h"

namespace {

namespace net = tarn::armi::net;

constexpr auto pairingDelay = std::chrono::milliseconds(150);
constexpr auto chargingDelay = std::chrono::milliseconds(200);
constexpr auto writeRetry = std::chrono::seconds(1);
constexpr std::size_t readChunk = 64;

// Wraps a handler so that it does nothing once m_self is gone. Cancelled operations can still
// complete after the destructor has run, and this keeps them off the dead object.
template <class F>
auto guarded(const std::shared_ptr<HandsetProxy*>& self, F fn) {
    return [weak = std::weak_ptr<HandsetProxy*>(self), fn](auto&&... args) {
        if (auto alive = weak.lock()) {
            fn(std::forward<decltype(args)>(args)...);
        }
    };
}

}  // namespace

// The callback gets true on timeout and false when the wait is aborted. Storing it is posted
// because the wait cancelled here has its handler queued first; set directly, the new callback
// would be taken by that old handler.
void HandsetProxy::Watcher::start(unsigned milliseconds, std::function<void(bool)> callback) {
    m_timer.cancel();
    std::weak_ptr<int> alive = m_alive;
    net::post(m_io, [this, alive, milliseconds, callback = std::move(callback)]() mutable {
        if (alive.expired()) {
            return;
        }
        m_callback = std::move(callback);
        m_timer.expires_after(std::chrono::milliseconds(milliseconds));
        m_timer.async_wait([this, alive](const tarn::armi::ErrorCode& ec) {
            if (alive.expired() || !m_callback) {
                return;
            }
            // Taken out before the call, so it runs once and may start the watcher again.
            auto callback = std::move(m_callback);
            m_callback = nullptr;
            OSW_debugOut(1, "HandsetProxy::Watcher::%s() watcher %s", "onTimer", ec ? "aborted" : "timeout");
            callback(!ec);
        });
    });
}

HandsetProxy::HandsetProxy(tarn::armi::IoService& io, DiagnosticProxy& diagnostic)
    : m_diagnostic(diagnostic),
      m_port(io),
      m_readChunk(readChunk),
      m_pairingTimer(io),
      m_sendTimer(io),
      m_watcher(io),
      m_self(std::make_shared<HandsetProxy*>(this)) {}

// m_self goes first so that the cancelled reads, writes and waits find no proxy; presence
// callbacks still waiting are dropped uncalled.
HandsetProxy::~HandsetProxy() {
    m_self.reset();
    (void)serialClose();
    m_pairingTimer.cancel();
    m_sendTimer.cancel();
    m_watcher.drop();
    m_presenceCallbacks.clear();
}

// A failed open returns false, while set_option, called without an error code, reports failure by
// throwing.
bool HandsetProxy::serialInit() {
    tarn::armi::ErrorCode ec;
    m_port.open(util::sysPath(portPath), ec);
    if (ec) {
        OSW_ERROR("open serial BTH port error: %s", ec.message().c_str());
        return false;
    }
    m_port.set_option(net::serial_port_base::baud_rate(1200));
    m_port.set_option(net::serial_port_base::character_size(8));
    m_port.set_option(net::serial_port_base::stop_bits(net::serial_port_base::stop_bits::one));
    m_port.set_option(net::serial_port_base::parity(net::serial_port_base::parity::none));
    m_port.set_option(net::serial_port_base::flow_control(net::serial_port_base::flow_control::none));
    return true;
}

void HandsetProxy::controlLineEnable() {
    OSW_debugOut(1, "%s() controlLineEnable", __func__);
    // O_NONBLOCK: a line that is a FIFO without a reader is not waited for
    const int fd = ::open(util::sysPath(enablePath).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        (void)!::pwrite(fd, "1", 1, 0);
        ::close(fd);
    }
    startRead();
    report("ctrlLineActivated");
}

void HandsetProxy::report(const char* key) {
    util::ParcelCollection status;
    status.add<bool>(key) = true;
    m_diagnostic.updateBthfStatus(status);
}

void HandsetProxy::startRead() {
    if (!m_port.is_open()) {
        onRead(net::error::make_error_code(net::error::misc_errors::not_found), 0);
        return;
    }
    m_port.async_read_some(
        net::buffer(m_readChunk),
        guarded(m_self, [this](const tarn::armi::ErrorCode& ec, std::size_t bytes) { onRead(ec, bytes); }));
}

void HandsetProxy::onRead(const tarn::armi::ErrorCode& ec, std::size_t bytes) {
    if (ec || !m_port.is_open()) {
        const auto error = ec ? ec : net::error::make_error_code(net::error::misc_errors::not_found);
        OSW_ERROR("Error on receive: %s", error.message().c_str());
        (void)serialClose();
        return;
    }
    const std::size_t droppedBefore = m_lineReader.dropped();
    for (const auto& word : m_lineReader.feed(m_readChunk.data(), bytes)) {
        onWord(word);
    }
    if (m_lineReader.dropped() != droppedBefore) {
        OSW_ERROR("cradle line too long, %zu bytes dropped", m_lineReader.dropped() - droppedBefore);
    }
    // Rearmed only after the chunk is parsed, since the next read overwrites m_readChunk.
    if (m_port.is_open()) {
        startRead();
    }
}

void HandsetProxy::onWord(const std::string& word) {
    switch (handset::classify(word)) {
        case handset::Word::pairing:
            OSW_debugOut(1, "%s() onBthPairingRequest", "onRead");
            // A newer word cancels the wait, which delivers the older notification at once.
            m_pairingTimer.expires_after(pairingDelay);
            // The handler ignores the error code, so an aborted wait notifies as well: words at 0
            // and 50 ms give notifications at 50 and 200 ms.
            m_pairingTimer.async_wait(guarded(m_self, [this](const tarn::armi::ErrorCode&) {
                if (m_listener != nullptr) {
                    (void)m_listener->onBthPairingRequest();
                }
                OSW_debugOut(1, "%s() PairingRequest", "onPairingTimer");
            }));
            break;
        case handset::Word::present:
            OSW_debugOut(1, "%s() BTH presence detected!", "onRead");
            report("bthInCradle");
            // Set before the cancel, because the aborted wait leads to onPresenceWatch, which
            // reads this flag.
            m_isBhtPresent = true;
            m_watcher.cancel();
            break;
        case handset::Word::none:
            break;
    }
}

void HandsetProxy::sendBdAdress(const std::string& address) {
    queueFrame(handset::bdAddressFrame(address));
    OSW_debugOut(1, "%s() sendBdAdress", __func__);
}

void HandsetProxy::sendBtPasscode(uint32_t passcode) {
    queueFrame(handset::passcodeFrame(passcode));
    OSW_debugOut(1, "%s() sendBtPasscode", __func__);
}

void HandsetProxy::sendPresenceRequest() {
    OSW_debugOut(1, "%s() this", __func__);
    queueFrame(handset::presenceRequestFrame());
}

// The frame waits 200 ms outside the write queue, and a newer call replaces it: true at 0 and
// false at 100 ms queue one frame, for false, at 300 ms.
void HandsetProxy::sendCharging(bool state) {
    OSW_debugOut(1, "%s() sendCharging state: %d", __func__, state);
    m_chargingFrame = std::make_unique<handset::PendingFrame>(handset::chargingFrame(state));
    m_sendTimer.expires_after(chargingDelay);
    m_sendTimer.async_wait(guarded(m_self, [this](const tarn::armi::ErrorCode& ec) {
        if (!ec && m_chargingFrame) {
            auto frame = std::move(*m_chargingFrame);
            m_chargingFrame.reset();
            queueFrame(std::move(frame));
        } else if (ec && !m_chargingFrame) {
            return;
        }
        // A write retry this wait replaced goes on now.
        writeNext();
    }));
}

void HandsetProxy::queueFrame(handset::PendingFrame frame) {
    // A closed port is retried with the head frame only; behind it the newest frame waits.
    if (!m_port.is_open() && m_writeQueue.size() > 1) {
        OSW_debugOut(1, "%s() port closed - waiting frame dropped", __func__);
        m_writeQueue.pop_back();
    }
    m_writeQueue.push_back(std::move(frame));
    writeNext();
}

// One write at a time, as m_writeBuffer must stay unchanged until onWritten. The frame is stamped
// here rather than when queued, so the counter follows the order of writing.
void HandsetProxy::writeNext() {
    if (m_writing || m_writeQueue.empty()) {
        return;
    }
    m_writing = true;
    m_writeBuffer = handset::stamp(m_writeQueue.front(), m_frameCounter);
    net::async_write(
        m_port, net::buffer(m_writeBuffer),
        guarded(m_self, [this](const tarn::armi::ErrorCode& ec, std::size_t) { onWritten(ec); }));
}

void HandsetProxy::onWritten(const tarn::armi::ErrorCode& ec) {
    m_writing = false;
    // Advances after a failed write too, so a presence request that failed with header 0x89 is
    // tried again with 0x99.
    m_frameCounter = static_cast<uint8_t>((m_frameCounter + 1) & 3);
    if (!ec) {
        m_writeQueue.pop_front();
        m_writeBuffer.clear();
        writeNext();
        return;
    }
    OSW_ERROR("serial port write: %s", ec.message().c_str());
    if (m_port.is_open()) {
        (void)serialClose();
    }
    // The head frame stays queued and is tried again once a second.
    if (m_chargingFrame) {
        return;  // the pending charging wait resumes the writes
    }
    m_sendTimer.expires_after(writeRetry);
    m_sendTimer.async_wait(guarded(m_self, [this](const tarn::armi::ErrorCode& timerEc) {
        if (!timerEc) {
            writeNext();
        }
    }));
}

// Returns true when a query is already running and this callback joins it, false when it starts
// one; the presence itself comes only through the callback.
bool HandsetProxy::getHeadsetPresence(std::function<void(bool)> callback) {
    if (m_watcher.isActive() || !m_presenceCallbacks.empty()) {
        OSW_debugOut(1, "%s() INPROGRESS", __func__);
        m_presenceCallbacks.push_back(std::move(callback));
        return true;
    }
    m_presenceCallbacks.push_back(std::move(callback));
    m_isBhtPresent = false;
    m_requestCounter = 0;
    sendPresenceRequest();
    m_watcher.start(presencePeriodMs, guarded(m_self, [this](bool expired) { onPresenceWatch(expired); }));
    OSW_debugOut(1, "%s() PENDING", __func__);
    return false;
}

// An aborted wait without presence ends the query with false. On timeout the request is repeated
// until presenceRequests have been sent; if that were 3, there would be two repeats and an answer
// after the third period.
void HandsetProxy::onPresenceWatch(bool expired) {
    OSW_debugOut(1, "%s() m_isBhtPresent: %d, timeout: %d, m_requestCounter: %d", __func__, m_isBhtPresent,
                 expired, static_cast<int>(m_requestCounter));
    if (m_isBhtPresent) {
        finishPresenceQuery(true);
    } else if (expired) {
        ++m_requestCounter;
        if (m_requestCounter < presenceRequests) {
            sendPresenceRequest();
            m_watcher.start(presencePeriodMs,
                            guarded(m_self, [this](bool again) { onPresenceWatch(again); }));
        } else {
            finishPresenceQuery(false);
        }
    } else {
        finishPresenceQuery(false);
    }
}

// The list is emptied before the callbacks run, so one that asks again does not join the finished
// query.
void HandsetProxy::finishPresenceQuery(bool present) {
    auto callbacks = std::move(m_presenceCallbacks);
    m_presenceCallbacks.clear();
    for (auto& callback : callbacks) {
        if (callback) {
            callback(present);
        }
    }
}

// Aborts a presence wait even when the port is already closed, which counts as success. Closing an
// open port makes its pending read and write complete with an error.
bool HandsetProxy::serialClose() {
    m_watcher.cancel();
    if (!m_port.is_open()) {
        return true;
    }
    tarn::armi::ErrorCode ec;
    m_port.close(ec);
    if (ec) {
        OSW_ERROR("close serial BTH port error: %s", ec.message().c_str());
        return false;
    }
    return true;
}
