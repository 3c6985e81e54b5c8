#include "simulator/vehicle/VehicleSim.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "util/TimeScale.h"

namespace vehiclesim {

namespace {

// What the device holds for the unit for certain: the buffer of the unit's end (its line
// discipline's 4096 bytes less one). The kernel takes more before a write falls short, but no
// more is counted on.
constexpr size_t kDeviceRoom = 4095;

}  // namespace

VehicleSim::~VehicleSim() {
    stop();
}

bool VehicleSim::start(const std::string& devicePath, int powerOn) {
    stop();
    if (!m_pty.open() || !m_pty.linkAt(devicePath)) {
        m_pty.close();
        return false;
    }
    // Writes wait for room with a limit; a full device never holds a sender for good.
    int flags = fcntl(m_pty.master(), F_GETFL);
    m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wake < 0 || flags < 0 || fcntl(m_pty.master(), F_SETFL, flags | O_NONBLOCK) != 0) {
        stop();
        return false;
    }
    m_stopping = false;
    m_powerOn = powerOn;
    m_reader = std::thread([this] { readLoop(); });
    return true;
}

void VehicleSim::wake() {
    uint64_t one = 1;
    (void)!write(m_wake, &one, sizeof(one));
}

void VehicleSim::pauseReading(bool paused) {
    m_paused = paused;
    if (m_wake >= 0) {
        wake();
    }
}

void VehicleSim::stop() {
    if (m_reader.joinable()) {
        m_stopping = true;
        wake();
        m_reader.join();
    }
    if (m_wake >= 0) {
        close(m_wake);
        m_wake = -1;
    }
    m_powerOn = -1;
    m_pty.close();
    std::lock_guard<std::mutex> lock(m_sendMutex);
    m_cut.clear();
}

void VehicleSim::readLoop() {
    icc::RpmsgFrameReader reader;
    uint8_t buffer[4096];
    for (;;) {
        // While paused the device is not even watched.
        pollfd fds[3] = {
            {m_paused ? -1 : m_pty.master(), POLLIN, 0}, {m_wake, POLLIN, 0}, {m_powerOn, POLLIN, 0}};
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (fds[1].revents != 0) {
            uint64_t count;
            (void)!read(m_wake, &count, sizeof(count));
            if (m_stopping) {
                return;
            }
            continue;
        }
        if (fds[2].revents != 0) {
            onPowerOn(reader);
            continue;
        }
        if (fds[0].revents == 0) {
            continue;
        }
        ssize_t n = read(m_pty.master(), buffer, sizeof(buffer));
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n <= 0) {
            // No slave open (EIO): wait a little for the program to open the device.
            poll(&fds[1], 1, 20);
            continue;
        }
        reader.feed(buffer, static_cast<size_t>(n),
                    [this](RpmsgFrame&& frame) { onFrame(std::move(frame)); });
    }
}

// The signal is read here and not taken by a handler: a handler may run late, when the thread it
// interrupted next enters the C library (as under ThreadSanitizer, while the main thread waits
// in accept for a client that may never come).
void VehicleSim::onPowerOn(icc::RpmsgFrameReader& reader) {
    signalfd_siginfo info;
    if (read(m_powerOn, &info, sizeof(info)) != static_cast<ssize_t>(sizeof(info))) {
        return;
    }
    // What the unit's former programs wrote and no one read belongs to the old run.
    tcflush(m_pty.master(), TCIFLUSH);
    reader.reset();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_resetting = false;
}

void VehicleSim::onFrame(RpmsgFrame&& frame) {
    std::function<void(const RpmsgFrame&)> observer;
    std::function<void(const RpmsgFrame&)> resetLine;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_received.push_back(frame);
        if (m_received.size() > kKept) {
            m_received.pop_front();
            ++m_forgotten;
        }
        observer = m_observer;
        if (frame.header.id == 3 && !m_resetting) {
            m_resetting = true;
            ++m_resets;
            resetLine = m_resetLine;
        }
    }
    m_changed.notify_all();
    if (observer) {
        observer(frame);
    }
    if (resetLine) {
        resetLine(frame);
    }
}

size_t VehicleSim::writeAll(const Payload& bytes) {
    // The limit runs on the time seam's clock; the waits for room are short slices of it.
    const auto end = util::Clock::now() + kPatience;
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(m_pty.master(), bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == EAGAIN && util::Clock::now() < end) {
            pollfd p{m_pty.master(), POLLOUT, 0};
            poll(&p, 1, 20);
            continue;
        }
        break;
    }
    return done;
}

bool VehicleSim::waitForRoom(size_t size) {
    if (size > kDeviceRoom) {
        return false;
    }
    const auto end = util::Clock::now() + kPatience;
    for (;;) {
        int unread = 0;
        if (ioctl(m_pty.slave(), FIONREAD, &unread) != 0 || unread < 0) {
            return false;
        }
        if (static_cast<size_t>(unread) + size <= kDeviceRoom) {
            return true;
        }
        if (util::Clock::now() >= end) {
            return false;
        }
        poll(nullptr, 0, 20);
    }
}

bool VehicleSim::finishCut() {
    if (!m_cut.empty()) {
        m_cut.erase(m_cut.begin(), m_cut.begin() + static_cast<std::ptrdiff_t>(writeAll(m_cut)));
    }
    return m_cut.empty();
}

std::optional<uint16_t> VehicleSim::send(uint16_t id, const Payload& payload) {
    std::lock_guard<std::mutex> lock(m_sendMutex);
    icc::RpmsgHeader header;
    header.id = id;
    header.seq = m_seq;
    Payload bytes = icc::encodeFrame(header, payload);
    // A frame is begun only when the device has room for all of it: nothing that was sent is
    // taken back, and the unit never gets a part of a frame.
    if (!finishCut() || !waitForRoom(bytes.size())) {
        std::fprintf(stderr, "vehiclesim: message %u (seq=%u) not sent: no room for its %zu bytes\n", id,
                     header.seq, bytes.size());
        return std::nullopt;
    }
    size_t done = writeAll(bytes);
    if (done < bytes.size()) {
        // Not to be expected with the room there was: the rest goes before any other byte.
        std::fprintf(stderr, "vehiclesim: message %u (seq=%u) cut after %zu of %zu bytes, the rest follows\n",
                     id, header.seq, done, bytes.size());
        m_cut.assign(bytes.begin() + static_cast<std::ptrdiff_t>(done), bytes.end());
    }
    return m_seq++;
}

bool VehicleSim::sendRaw(const Payload& bytes) {
    std::lock_guard<std::mutex> lock(m_sendMutex);
    return finishCut() && writeAll(bytes) == bytes.size();
}

std::optional<uint16_t> VehicleSim::sendWlanSettings(const std::string& ssid, const std::string& key,
                                                     uint8_t encryption, const uint8_t (&mac)[6]) {
    icc::PayloadWriter p(135);
    p.text(0, 64, ssid).text(64, 64, key).u8(128, encryption).bytes(129, mac, 6);
    return send(27, p.data());
}

std::optional<uint16_t> VehicleSim::sendVariantCoding(const Payload& coding) {
    return send(28, coding);
}

std::optional<uint16_t> VehicleSim::sendTime(const std::tm& local) {
    return send(34, {static_cast<uint8_t>(local.tm_year - 100), static_cast<uint8_t>(local.tm_mon + 1),
                     static_cast<uint8_t>(local.tm_mday), static_cast<uint8_t>(local.tm_hour),
                     static_cast<uint8_t>(local.tm_min), static_cast<uint8_t>(local.tm_sec)});
}

std::vector<RpmsgFrame> VehicleSim::received() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::vector<RpmsgFrame>(m_received.begin(), m_received.end());
}

size_t VehicleSim::receivedCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_forgotten + m_received.size();
}

void VehicleSim::clearReceived() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_received.clear();
    m_forgotten = 0;
}

void VehicleSim::setObserver(std::function<void(const RpmsgFrame&)> observer) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_observer = std::move(observer);
}

void VehicleSim::setResetLine(std::function<void(const RpmsgFrame&)> reset) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_resetLine = std::move(reset);
}

unsigned VehicleSim::resets() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_resets;
}

bool VehicleSim::resetting() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_resetting;
}

std::optional<RpmsgFrame> VehicleSim::waitFor(const std::function<bool(const RpmsgFrame&)>& match,
                                              size_t from, std::chrono::milliseconds deadline) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    std::optional<RpmsgFrame> found;
    m_changed.wait_for(lock, deadline, [&] {
        for (size_t i = from > m_forgotten ? from - m_forgotten : 0; i < m_received.size(); ++i) {
            if (match(m_received[i])) {
                found = m_received[i];
                return true;
            }
        }
        return false;
    });
    return found;
}

std::optional<RpmsgFrame> VehicleSim::waitForReply(uint16_t id, uint16_t seq,
                                                   std::chrono::milliseconds deadline) const {
    return waitFor([id, seq](const RpmsgFrame& f) { return f.header.id == id && f.header.rSeq == seq; }, 0,
                   deadline);
}

std::optional<RpmsgFrame> VehicleSim::waitForId(uint16_t id, size_t from,
                                                std::chrono::milliseconds deadline) const {
    return waitFor([id](const RpmsgFrame& f) { return f.header.id == id; }, from, deadline);
}

std::string VehicleSim::describe(const RpmsgFrame& frame) {
    char head[96];
    std::snprintf(head, sizeof(head), "id=%u seq=%u rSeq=%u rStatus=%u data=", frame.header.id,
                  frame.header.seq, frame.header.rSeq, frame.header.rStatus);
    std::string text(head);
    char hex[3];
    for (uint8_t b : frame.payload) {
        std::snprintf(hex, sizeof(hex), "%02x", b);
        text += hex;
    }
    return text;
}

}  // namespace vehiclesim
