/*
 * Plays a ringtone held in memory on the ALSA default device while a Bluetooth audio link is up.
 * Callers load a tone into the RingtoneBuffer, call initialize once to start the thread, and then
 * startPlaying; their calls and the link's events mostly just set flags and post bits to
 * Notifications. The thread in Player::run acts on those bits as a state machine of idle, playing,
 * busy and paused, taking packets from the buffer and writing them through AlsaNode. Both sides
 * share the Player, which the thread co-owns so that it can outlive the Ringtone.
 */
#include "hu/src/AlsaRingtone.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "bt/BtTypes.h"
#include "debug/OSW_debug.h"
#include "util/StopSignalDescriptor.h"
#include "util/SysPath.h"
#include "util/tarn_file.h"

namespace {

// With one channel of 16-bit samples, a second of sound is 16000 frames or 32000 bytes.
constexpr unsigned kRate = 16000;
// Buffer and period are wishes in microseconds: at 16000 Hz they come to 8000 and 1600 frames, but
// the device may settle on neighbouring values, so the sizes used later are read back from it.
constexpr unsigned kBufferTimeUs = 500000;
constexpr unsigned kPeriodTimeUs = 100000;
constexpr uint16_t kScoPcmRouting = 0x1C;
constexpr std::size_t kHeaderSize = 44;
// A write the device refused is tried again after this pause, not at once.
constexpr std::chrono::milliseconds kRetryPause{100};

// The top byte is widened before its shift because a value of 0x80 or more shifted by 24 does not
// fit a signed int. The bytes 00 7D 00 00 give 0x7D00, or 32000.
uint32_t littleEndian32(const uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

// Everything the thread uses (see the header). The callers' threads reach it through the
// Ringtone; the thread's calls out of the player (the kit, the router's connect) are made under
// m_outward and only until the end has begun.
struct Ringtone::Player {
    Player() : alsa(notifications) {}

    // Runs f unless the player is ending; the end waits for a call under way.
    template <class F>
    void outward(F f) {
        // The mutex is held while f runs and is not recursive, so f must not call outward or
        // beginEnd itself.
        std::lock_guard<std::mutex> lock(m_outward);
        if (!quit) {
            f();
        }
    }
    // Sets quit; from then on nothing is called out of the player.
    void beginEnd() {
        std::lock_guard<std::mutex> lock(m_outward);
        quit = true;
    }
    // Called as the last step of run. The flag is kept, so an end that comes before waitEnded is
    // called is still seen there.
    void markEnded() {
        std::lock_guard<std::mutex> lock(m_endMutex);
        m_ended = true;
        m_endCondition.notify_all();
    }
    // Gives false when the limit passes first; the predicate keeps a spurious wake-up from being
    // taken for the end.
    bool waitEnded(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(m_endMutex);
        return m_endCondition.wait_for(lock, limit, [this] { return m_ended; });
    }

    void run();
    int playStep();
    void applySilentMode();
    void releaseLink(const char* prefix);
    // Hands out a copy, so that connectMutex is not held while the function itself runs.
    std::function<util::Status()> connectFunction() {
        std::lock_guard<std::mutex> lock(connectMutex);
        return connect;
    }

    // True from the audio link's coming up until it goes down. The playing state goes back to idle
    // as soon as it reads false, so it has to be set before a Connected bit is posted.
    std::atomic<bool> inSetup{false};
    // A user tone plays once, then the link is taken down, and silent mode does not touch it. Any
    // other tone repeats until it is stopped and is held back by silent mode.
    std::atomic<bool> usrRingtone{false};
    // Its address is how onCmgrEventStatic finds the Ringtone that an event belongs to.
    CmgrHandler cmgrHandler{};
    std::mutex connectMutex;
    std::function<util::Status()> connect;
    // Must stay declared before alsa, whose constructor takes it and whose waits use its wake
    // descriptor: members are built in this order and destroyed in reverse.
    Notifications notifications;
    AlsaNode alsa;
    RingtoneBuffer buffer;
    std::atomic<bool> silentMode{false};
    // Sized in run to one period of the opened device; playStep refills it when unwritten is 0.
    std::vector<uint8_t> packet;
    // Frames of the packet not yet written (a request came while the device had no room).
    snd_pcm_uframes_t unwritten = 0;
    // Writes refused in a row; only the first of them is logged.
    unsigned failures = 0;
    // Changed by the thread alone, in run.
    std::atomic<uint32_t> state{idle};
    // Set by beginEnd, and by run itself when the device cannot be opened; after either, outward
    // runs nothing more.
    std::atomic<bool> quit{false};

private:
    std::mutex m_outward;
    std::mutex m_endMutex;
    std::condition_variable m_endCondition;
    bool m_ended = false;
};

// Held while an event is delivered, so a Ringtone being destroyed cannot leave the list until that
// delivery is over.
std::mutex Ringtone::m_instancesMutex;
std::list<Ringtone*> Ringtone::m_instances;

// Buffer ----------------------------------------------------------------------------------------

int Ringtone::RingtoneBuffer::load2Ram(const std::string& path) {
    {
        // The first lock covers just the check and is let go before the file is read, so the
        // thread can go on taking packets of the old tone meanwhile. A path already held is only
        // rewound and not read again, even if the file has changed since.
        std::lock_guard<std::mutex> lock(m_mutex);
        OSW_debugOut(1, "%s() load ringtone: %s | %s", __func__, m_path.c_str(), path.c_str());
        if (path == m_path && m_length != 0) {
            OSW_debugOut(1, "%s() already in RAM: %d", __func__, static_cast<int>(m_length));
            m_position = 0;
            return 0;
        }
    }
    // Read whole without waiting on what stands there (a FIFO): only a regular file is taken.
    char* data = nullptr;
    std::size_t size = 0;
    if (tarn_file_read(path.c_str(), &data, &size) != 0) {
        OSW_ERROR("Can't Open Ringtone file %s", path.c_str());
        return 1;
    }
    // Frees the read buffer on every return below.
    std::unique_ptr<char, decltype(&std::free)> file(data, &std::free);
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    // Bytes 40 to 43 of the header hold the length of the samples; they are looked at only when
    // the file has at least 44 bytes.
    const uint32_t length = size >= kHeaderSize ? littleEndian32(bytes + 40) : 0;
    OSW_debugOut(1, "%s() Length=%u", __func__, length);
    // The smallest of the claimed length, the limit and the bytes really there, so the copy below
    // never reads past the file. A file of 1044 bytes whose header claims 5000 has 1000 held,
    // given a limit above that.
    const std::size_t held =
        std::min<std::size_t>({length, kMaxLength, size > kHeaderSize ? size - kHeaderSize : 0});
    if (held == 0) {
        // No samples (shorter than its header, a header alone, a length of 0): the tone held stays.
        OSW_ERROR("Ringtone file %s holds no samples", path.c_str());
        return 1;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    OSW_debugOut(1, "%s() %s size = %d", __func__, path.c_str(),
                 static_cast<int>(std::min<std::size_t>(length, kMaxLength)));
    // The memory only grows: a shorter tone reuses it and leaves old bytes behind its end, which
    // m_length keeps from being played.
    if (m_data.empty() || held > m_capacity) {
        m_capacity = std::max(held, kMinCapacity);
        m_data.assign(m_capacity, 0);
    }
    std::memcpy(m_data.data(), bytes + kHeaderSize, held);
    // Position, length and data change under one lock, so a tone loaded during play is heard from
    // its start with the next packet.
    m_position = 0;
    m_length = held;
    m_path = path;
    OSW_debugOut(1, "%s() read %d", __func__, static_cast<int>(m_length));
    return 0;
}

// Gives the number of tone bytes copied, or 0 with the packet untouched once the tone is at its
// end. The last part is filled up with zeros, which is silence: with 1000 bytes left and a packet
// of 3200, 1000 are copied, 2200 stay zero, and the next call gives 0.
std::size_t Ringtone::RingtoneBuffer::fillPacket(uint8_t* packet, std::size_t size) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_position >= m_length) {
        return 0;
    }
    std::memset(packet, 0, size);
    const std::size_t n = std::min(m_length - m_position, size);
    std::memcpy(packet, m_data.data() + m_position, n);
    m_position += n;
    return n;
}

// Only rewinds; the loaded samples stay.
void Ringtone::RingtoneBuffer::init() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_position = 0;
}

std::size_t Ringtone::RingtoneBuffer::length() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_length;
}

std::string Ringtone::RingtoneBuffer::path() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_path;
}

// ALSA --------------------------------------------------------------------------------------------

Ringtone::AlsaNode::AlsaNode(Notifications& requests) : m_requests(requests) {}

Ringtone::AlsaNode::~AlsaNode() {
    close();
    if (m_timer != nullptr) {
        tarn_timer_destroy(m_timer);
    }
}

// Opens the device in non-blocking mode, so that waiting for room is done in poll, where a request
// can end it. The hardware setup must come first because the software setup computes with the
// sizes it reads back. After a failed setup the handle stays open until close.
int Ringtone::AlsaNode::init() {
    int err = snd_pcm_open(&m_pcm, "default", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    int result = 1;
    if (err < 0) {
        OSW_debugOut(1, "Ringtone::%s() playback open error: %s", __func__, snd_strerror(err));
        m_pcm = nullptr;
    } else if (setHwParms() == 0 && setSwParms() == 0 && setDescriptors() == 0) {
        result = 0;
    }
    OSW_debugOut(1, "Ringtone::%s() ---------------------------------------------", __func__);
    OSW_debugOut(1, "Ringtone::%s() ALSA parameters:", __func__);
    OSW_debugOut(1, "Ringtone::%s()  channels: %d", __func__, 1);
    OSW_debugOut(1, "Ringtone::%s()  buffer time: %u", __func__, kBufferTimeUs);
    OSW_debugOut(1, "Ringtone::%s()  buffer size: %lu", __func__, static_cast<unsigned long>(m_bufferSize));
    OSW_debugOut(1, "Ringtone::%s()  period time: %u", __func__, kPeriodTimeUs);
    OSW_debugOut(1, "Ringtone::%s()  period size: %lu", __func__, static_cast<unsigned long>(m_periodSize));
    OSW_debugOut(1, "Ringtone::%s()  sample size: %d, %d Bytes", __func__, 16, 2);
    return result;
}

// Clears the handle, so the destructor's call after the one in run does nothing.
void Ringtone::AlsaNode::close() {
    if (m_pcm != nullptr) {
        snd_pcm_close(m_pcm);
        m_pcm = nullptr;
    }
}

int Ringtone::AlsaNode::setHwParms() {
    snd_pcm_hw_params_t* params = nullptr;
    int err = snd_pcm_hw_params_malloc(&params);
    if (err < 0) {
        OSW_debugOut(1, "Ringtone::%s() snd_pcm_hw_params_malloc() error %s", __func__, snd_strerror(err));
        return 1;
    }
    // Frees the parameter block on every way out of the method.
    struct Release {
        snd_pcm_hw_params_t* p;
        ~Release() { snd_pcm_hw_params_free(p); }
    } release{params};
    // Logs a failed call under its own message. The calls below are joined with ||, so the first
    // failure ends the chain and later steps are not tried.
    auto failed = [&](int e, const char* line) {
        if (e < 0) {
            OSW_debugOut(1, line, "setHwParms", snd_strerror(e));
            return true;
        }
        return false;
    };
    // The first call fills the block with everything the device can do, and each later one narrows
    // it. Resampling is switched off, so the rate found below is one the device itself runs at.
    if (failed(snd_pcm_hw_params_any(m_pcm, params), "Ringtone::%s() snd_pcm_hw_params_any() error %s") ||
        failed(snd_pcm_hw_params_set_rate_resample(m_pcm, params, 0),
               "Ringtone::%s() snd_pcm_hw_params_set_rate_resample() error %s") ||
        failed(snd_pcm_hw_params_set_access(m_pcm, params, SND_PCM_ACCESS_RW_INTERLEAVED),
               "Ringtone::%s() snd_pcm_hw_params_set_access() error: %s") ||
        failed(snd_pcm_hw_params_set_format(m_pcm, params, SND_PCM_FORMAT_S16_LE),
               "Ringtone::%s() snd_pcm_hw_params_set_format() error: %s") ||
        failed(snd_pcm_hw_params_set_channels(m_pcm, params, 1),
               "Ringtone::%s() snd_pcm_hw_params_set_channels() error: %s")) {
        return 1;
    }
    unsigned rate = kRate;
    if (failed(snd_pcm_hw_params_set_rate_near(m_pcm, params, &rate, nullptr),
               "Ringtone::%s() snd_pcm_hw_params_set_rate_near() error: %s")) {
        return 1;
    }
    // The nearest rate is not good enough, because the samples are written unconverted: at 48000
    // the tone would run three times too fast.
    if (rate != kRate) {
        OSW_debugOut(1, "Ringtone::%s() Rate does not match %d != %d", __func__, static_cast<int>(rate),
                     static_cast<int>(kRate));
        return 1;
    }
    m_rate = rate;
    unsigned bufferTime = kBufferTimeUs;
    unsigned periodTime = kPeriodTimeUs;
    int dir = 0;
    if (failed(snd_pcm_hw_params_set_buffer_time_near(m_pcm, params, &bufferTime, &dir),
               "Ringtone::%s() snd_pcm_hw_params_set_buffer_time_near() error: %s") ||
        failed(snd_pcm_hw_params_get_buffer_size(params, &m_bufferSize),
               "Ringtone::%s() snd_pcm_hw_params_get_buffer_size() error: %s") ||
        failed(snd_pcm_hw_params_set_period_time_near(m_pcm, params, &periodTime, &dir),
               "Ringtone::%s() snd_pcm_hw_params_set_period_time_near() error:  %s") ||
        failed(snd_pcm_hw_params_get_period_size(params, &m_periodSize, &dir),
               "Ringtone::%s() snd_pcm_hw_params_get_period_size() error: %s") ||
        failed(snd_pcm_hw_params(m_pcm, params), "Ringtone::%s() snd_pcm_hw_params() error: %s")) {
        return 1;
    }
    return 0;
}

int Ringtone::AlsaNode::setSwParms() {
    snd_pcm_sw_params_t* params = nullptr;
    int err = snd_pcm_sw_params_malloc(&params);
    if (err < 0) {
        OSW_debugOut(1, "Ringtone::%s() snd_pcm_sw_params_malloc() error: %s", __func__, snd_strerror(err));
        return 1;
    }
    struct Release {
        snd_pcm_sw_params_t* p;
        ~Release() { snd_pcm_sw_params_free(p); }
    } release{params};
    auto failed = [&](int e, const char* line) {
        if (e < 0) {
            OSW_debugOut(1, line, "setSwParms", snd_strerror(e));
            return true;
        }
        return false;
    };
    // Rounds the buffer down to whole periods: 8192 frames with periods of 1600 give 5 * 1600 =
    // 8000. The device starts by itself only once that many frames are queued, which is why stop
    // has to start a shorter tone.
    const snd_pcm_uframes_t threshold = (m_bufferSize / m_periodSize) * m_periodSize;
    if (failed(snd_pcm_sw_params_current(m_pcm, params),
               "Ringtone::%s() snd_pcm_sw_params_current() error: %s") ||
        failed(snd_pcm_sw_params_set_start_threshold(m_pcm, params, threshold),
               "Ringtone::%s() snd_pcm_sw_params_set_start_threshold() error: %s") ||
        failed(snd_pcm_sw_params_set_avail_min(m_pcm, params, m_periodSize),
               "Ringtone::%s() snd_pcm_sw_params_set_avail_min() error: %s") ||
        failed(snd_pcm_sw_params(m_pcm, params), "Ringtone::%s() snd_pcm_sw_params() error: %s")) {
        return 1;
    }
    return 0;
}

// Builds the poll set: ALSA's own descriptors first, in the order its calls expect, and the wake
// descriptor of the requests last, where writePoll looks for it with back().
int Ringtone::AlsaNode::setDescriptors() {
    OSW_debugOut(1, "Ringtone::%s() Set descriptors", __func__);
    m_pollCount = snd_pcm_poll_descriptors_count(m_pcm);
    OSW_debugOut(1, "Ringtone::%s() m_count=%d", __func__, m_pollCount);
    if (m_pollCount <= 0) {
        OSW_debugOut(1, "Ringtone::%s() invalid poll descriptors count", __func__);
        return 1;
    }
    m_timer = tarn_timer_create();
    if (m_timer == nullptr || m_requests.wakeFd() < 0) {
        OSW_debugOut(1, "Ringtone::%s() not enough memory", __func__);
        return 1;
    }
    m_pollFds.assign(static_cast<std::size_t>(m_pollCount) + 1, pollfd{});
    if (snd_pcm_poll_descriptors(m_pcm, m_pollFds.data(), static_cast<unsigned>(m_pollCount)) < 0) {
        OSW_debugOut(1, "Ringtone::%s() invalid to obtain descriptors", __func__);
        return 1;
    }
    m_pollFds.back() = pollfd{m_requests.wakeFd(), POLLIN, 0};
    return 0;
}

// Without an open device the answer is "disconnected", so callers need no null check of their own
// before asking.
snd_pcm_state_t Ringtone::AlsaNode::getState() const {
    return m_pcm != nullptr ? snd_pcm_state(m_pcm) : SND_PCM_STATE_DISCONNECTED;
}

// Writes until all frames are taken or a request arrives, and gives the frames written, or a
// negative error code. If the device takes 600 of 1600 frames and a request then comes, the result
// is 600 and playStep keeps the other 1000. On an error the frames already taken are not reported.
snd_pcm_sframes_t Ringtone::AlsaNode::writePoll(const uint8_t* packet, snd_pcm_uframes_t frames) {
    snd_pcm_uframes_t done = 0;
    while (done < frames) {
        // A frame is one 16-bit sample, hence two bytes for each frame done.
        const snd_pcm_sframes_t written = snd_pcm_writei(m_pcm, packet + done * 2, frames - done);
        if (written > 0) {
            done += static_cast<snd_pcm_uframes_t>(written);
            continue;
        }
        if (written < 0 && written != -EAGAIN) {
            return written;
        }
        // No room: wait until the device takes more, or a request comes.
        for (;;) {
            if (::poll(m_pollFds.data(), m_pollFds.size(), -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return -errno;
            }
            // The request is looked at before the device, so a device that always has room or an
            // error cannot hide it. Only the wake is taken; the request's bit stays set for run.
            if (m_pollFds.back().revents & POLLIN) {
                m_requests.takeWake();
                return static_cast<snd_pcm_sframes_t>(done);  // the caller looks at its requests
            }
            // The raw poll results are passed through ALSA, since a plug-in's descriptors need not
            // show readiness for writing as POLLOUT themselves.
            unsigned short revents = 0;
            snd_pcm_poll_descriptors_revents(m_pcm, m_pollFds.data(), static_cast<unsigned>(m_pollCount),
                                             &revents);
            if (revents & POLLERR) {
                return -EIO;
            }
            if (revents & POLLOUT) {
                break;
            }
        }
    }
    return static_cast<snd_pcm_sframes_t>(done);
}

// Gives true when the time has run out or poll fails, and false when Stop, Disconnected or Quit
// cuts the wait short or there is no timer. A negative time counts as 0.
bool Ringtone::AlsaNode::waitFor(std::chrono::milliseconds time) {
    if (m_timer == nullptr) {
        return false;
    }
    tarn_timer_start_ms(m_timer, static_cast<uint64_t>(std::max<long long>(time.count(), 0)));
    pollfd fds[2] = {{tarn_timer_fd(m_timer), POLLIN, 0}, {m_requests.wakeFd(), POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
            tarn_timer_stop(m_timer);
            return true;
        }
        if (fds[1].revents & POLLIN) {
            m_requests.takeWake();
            // Start and Pause do not end the wait: their wake is taken, but their bits stay set
            // and run finds them later.
            if (m_requests.get() &
                (Notifications::Stop | Notifications::Disconnected | Notifications::Quit)) {
                tarn_timer_stop(m_timer);
                return false;
            }
        }
        if (tarn_timer_take(m_timer)) {
            return true;
        }
    }
}

// Lets the queued samples play out for at most kDrainWait, then drains or drops the rest. Either
// way the device has to be prepared again before the next write, which recovery() does.
void Ringtone::AlsaNode::stop() {
    if (m_pcm == nullptr) {
        return;
    }
    OSW_debugOut(1, "Ringtone::%s() ALSA STOP", __func__);
    // What was written plays out, unless the device does not play it or a request comes first; a
    // tone shorter than the start threshold is started here.
    snd_pcm_sframes_t held = 0;
    if (getState() == SND_PCM_STATE_PREPARED && snd_pcm_delay(m_pcm, &held) == 0 && held > 0) {
        snd_pcm_start(m_pcm);
    }
    const uint64_t until = tarn_time_now_ms() + static_cast<uint64_t>(kDrainWait.count());
    for (;;) {
        snd_pcm_sframes_t queued = 0;
        const uint64_t now = tarn_time_now_ms();
        if (getState() != SND_PCM_STATE_RUNNING || snd_pcm_delay(m_pcm, &queued) < 0 || queued <= 0 ||
            now >= until) {
            break;
        }
        const auto left = static_cast<long long>(until - now);
        // The time the queue needs, rounded up so that a rest of less than a millisecond does not
        // become a wait of 0: 1600 frames at 16000 Hz give 101 ms. The max avoids a division by
        // zero while no rate is set.
        const long long queuedMs = static_cast<long long>(queued) * 1000 / std::max(m_rate, 1u) + 1;
        if (!waitFor(std::chrono::milliseconds(std::min(left, queuedMs)))) {
            break;
        }
    }
    // Played out: the drain lets a plug-in write out what it still holds (the file device). Else the
    // drain could wait for the device (a plug-in's drain waits also in non-blocking mode): dropped.
    snd_pcm_sframes_t queued = 0;
    // The order of the tests matters: the drain is tried only when the device still runs and its
    // queue is empty, and the drop follows if any step, the drain included, did not come out as
    // wanted.
    if (getState() != SND_PCM_STATE_RUNNING || snd_pcm_delay(m_pcm, &queued) < 0 || queued > 0 ||
        snd_pcm_drain(m_pcm) != 0 || getState() != SND_PCM_STATE_SETUP) {
        snd_pcm_drop(m_pcm);
    }
}

// A device that cannot pause only gets a log line; the caller is not told.
void Ringtone::AlsaNode::pause(bool enable) {
    if (m_pcm == nullptr) {
        return;
    }
    OSW_debugOut(1, "Ringtone::%s() ALSA PAUSE", __func__);
    const int err = snd_pcm_pause(m_pcm, enable ? 1 : 0);
    if (err < 0) {
        OSW_debugOut(1, "Ringtone::%s() Can not pause: %s", __func__, snd_strerror(err));
    }
}

// A device still waking answers -EAGAIN: asked again every 100 ms until it answers, or a request
// comes (the thread then looks at it, and resumes on its next write).
void Ringtone::AlsaNode::resume() {
    int err;
    while ((err = snd_pcm_resume(m_pcm)) == -EAGAIN) {
        if (!waitFor(std::chrono::milliseconds(100))) {
            return;
        }
    }
    // If the device cannot resume where it stopped, it is prepared afresh, and what it had queued
    // is lost.
    if (err < 0 && (err = snd_pcm_prepare(m_pcm)) < 0) {
        OSW_debugOut(1, "Ringtone::%s() Can not recovery from suspend error: %s", __func__,
                     snd_strerror(err));
    }
}

// Acts on the error of a failed write: an underrun or a device in the wrong state is prepared, a
// suspended one resumed. Other codes change nothing, so the next write meets the same state.
void Ringtone::AlsaNode::recovery(int error) {
    if (error == -EPIPE || error == -EBADFD) {
        const int err = snd_pcm_prepare(m_pcm);
        if (err < 0) {
            OSW_debugOut(1, "Ringtone::%s() Can not recovery from underrun error: %s", __func__,
                         snd_strerror(err));
        }
    } else if (error == -ESTRPIPE) {
        resume();
    }
}

// Works from the device's state instead of an error code and makes it ready to write after stop,
// an underrun or a suspend. A device that is prepared, running or paused is left as it is, so an
// extra call does no harm.
void Ringtone::AlsaNode::recovery() {
    if (m_pcm == nullptr) {
        return;
    }
    const snd_pcm_state_t state = getState();
    OSW_debugOut(1, "Ringtone::%s() pcm state: %s", __func__, pcmState2Str(state));
    if (state == SND_PCM_STATE_XRUN) {
        recovery(-EPIPE);
    } else if (state == SND_PCM_STATE_SUSPENDED) {
        resume();
    } else if (state == SND_PCM_STATE_SETUP) {
        const int err = snd_pcm_prepare(m_pcm);
        if (err < 0) {
            OSW_debugOut(1, "Ringtone::%s() Can not recovery from setup error: %s", __func__,
                         snd_strerror(err));
        }
    }
}

void Ringtone::AlsaNode::wakeup() {
    if (getState() == SND_PCM_STATE_SUSPENDED) {
        resume();
    }
}

// The table follows the numeric order of ALSA's states from 0 to 8. A negative value becomes a
// large unsigned one and so ends up as "Unknown" too.
const char* Ringtone::AlsaNode::pcmState2Str(snd_pcm_state_t state) {
    static const char* const names[] = {"Open",    "Setup installed",       "Ready to start",
                                        "Running", "Stopped underrun",      "Draining",
                                        "Paused",  "Hardware is suspended", "Hardware is disconnected"};
    const auto i = static_cast<unsigned>(state);
    return i < 9 ? names[i] : "Unknown";
}

// Notifications -------------------------------------------------------------------------------

Ringtone::Notifications::Notifications() : m_wakeFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Ringtone::Notifications::~Notifications() {
    if (m_wakeFd >= 0) {
        ::close(m_wakeFd);
    }
}

// Wakes the thread in either place where it may sleep: the condition serves wait and wait_consume,
// the descriptor serves the polls on the device. Bits add up until they are consumed, so requests
// that come close together merge. The log names just the lowest bit, so Pause with Start shows as
// "Start".
void Ringtone::Notifications::notify(uint32_t bits) {
    OSW_debugOut(1, "Ringtone::%s() NOTIFY: %s", __func__, toStr(bits));
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_signalled = true;
        m_events |= bits;
    }
    m_condition.notify_one();
    if (m_wakeFd >= 0) {
        const uint64_t one = 1;
        (void)!::write(m_wakeFd, &one, sizeof one);
    }
}

// One read sets the descriptor's counter back to 0, however many requests raised it; with none
// pending it returns at once, because the descriptor is non-blocking.
void Ringtone::Notifications::takeWake() {
    uint64_t count;
    (void)!::read(m_wakeFd, &count, sizeof count);
}

// Leaves m_signalled alone, so a later wait may still return at once and find the bit gone.
void Ringtone::Notifications::consume(uint32_t bits) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events &= ~bits;
}

// Quit survives, as in the other calls that clear everything at once, so the order to end cannot
// be lost.
void Ringtone::Notifications::consume() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events &= Quit;
}

// Clears every bit but a link-down that is still true: the link may have gone down while the
// thread played, and the state it goes to must still hear that.
void Ringtone::Notifications::consumeKeepingLinkDown(bool linkDown) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events &= linkDown ? (Quit | Disconnected) : Quit;
    // The waits block on m_signalled and not on the bits, so a kept Disconnected must raise it
    // again or the next state would sleep on.
    m_signalled = m_signalled || (m_events & Disconnected) != 0;
}

uint32_t Ringtone::Notifications::get() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
}

// The requests seen here do not wake the thread's next wait on the device again.
uint32_t Ringtone::Notifications::wait() {
    // The bits stay set here, unlike in wait_consume: the busy state relies on this to find a
    // Start that came before the Disconnected it waits for.
    std::unique_lock<std::mutex> lock(m_mutex);
    m_condition.wait(lock, [this] { return m_signalled; });
    m_signalled = false;
    takeWake();
    return m_events;
}

uint32_t Ringtone::Notifications::wait_consume() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_condition.wait(lock, [this] { return m_signalled; });
    m_signalled = false;
    takeWake();
    // Reading and clearing happen under one lock, so a request posted in between cannot be wiped
    // unseen.
    const uint32_t events = m_events;
    m_events &= Quit;
    return events;
}

const char* Ringtone::Notifications::toStr(uint32_t bits) {
    static const char* const names[] = {"Start", "Connected", "Disconnected", "Stop", "Pause", "Quit"};
    for (unsigned i = 0; i < 6; ++i) {
        if (bits & (1u << i)) {
            return names[i];
        }
    }
    return "Unknown";
}

// Player --------------------------------------------------------------------------------------------

Ringtone::Ringtone() : hu::AudioStream(0), m_player(std::make_shared<Player>()) {
    OSW_debugOut(1, "%s() ", "Ringtone");
    std::lock_guard<std::mutex> lock(m_instancesMutex);
    m_instances.push_back(this);
}

// The end is begun before Quit is posted, so the woken thread finds quit set and makes no more
// calls out of the player. If the thread is still stuck in the device after kEndWait, it is
// detached; its own share of the Player keeps the data alive until it finishes.
Ringtone::~Ringtone() {
    if (m_thread.joinable()) {
        m_player->beginEnd();
        m_player->notifications.notify(Notifications::Quit);
        if (m_player->waitEnded(kEndWait)) {
            m_thread.join();
        } else {
            OSW_debugOut(1, "Ringtone::%s() the player still waits on the device: it ends by itself",
                         "~Ringtone");
            m_thread.detach();
        }
    }
    CMGR_DeregisterHandler(&m_player->cmgrHandler);
    std::lock_guard<std::mutex> lock(m_instancesMutex);
    m_instances.remove(this);
}

// True means that the thread was started, not that the device opened: that happens later on the
// thread, and a failure there is only logged.
bool Ringtone::initialize() {
    const BtStatus s = CMGR_RegisterHandler(&m_player->cmgrHandler, onCmgrEventStatic);
    OSW_debugOut(1, "%s() %s=CMGR_RegisterHandler(%p)", __func__, bt::btStatusToString(s),
                 static_cast<void*>(&m_player->cmgrHandler));
    // A second call must not go on, since assigning to a std::thread that is still joinable ends
    // the program.
    if (m_thread.joinable()) {
        return false;
    }
    // The device is opened on the thread, like every other wait on it.
    m_thread = std::thread([player = m_player] {
        OSW_debugThreadBegin();
        player->run();
    });
    return true;
}

bool Ringtone::isRingtoneInSetup() const {
    return m_player->inSetup;
}

bool Ringtone::isUsrRingtone() const {
    return m_player->usrRingtone;
}

Ringtone::RingtoneBuffer& Ringtone::buffer() {
    return m_player->buffer;
}

void Ringtone::onVendorHceCommandComplete(const BtEvent& event) {
    OSW_debugOut(1, "Ringtone::%s() process", __func__);
    // The mask keeps the low 10 bits of an HCI opcode, its command number without the group:
    // 0xFC1C gives 0x1C. The result is only logged.
    if (event.p.meToken != nullptr && (event.p.meToken->in.hciCommand & 0x3FF) == kScoPcmRouting) {
        OSW_debugOut(1, "Ringtone::%s() Transport properly set", __func__);
    }
}

// Makes the player's own handler listen on the device that the caller's handler points at. The
// result is that of registering for audio; the status of the data link is only logged.
BtStatus Ringtone::bindHandlers(CmgrHandler* handler) {
    if (handler->remDev == nullptr) {
        return BT_STATUS_FAILED;
    }
    BD_ADDR address;
    ME_GetBdAddr(handler->remDev, &address);
    CmgrHandler* own = &m_player->cmgrHandler;
    const BtStatus s = CMGR_CreateDataLink(own, &address);
    // Room for six hex pairs with five colons, 17 characters, and the closing zero.
    char text[18];
    OSW_debugOut(1, "Ringtone::%s() %s=CMGR_CreateDataLink(%p,%s)", __func__, bt::btStatusToString(s),
                 static_cast<void*>(own), bdaddr_ntoa(&address, text));
    return CmgrRegisterAudioHandler(own, false);
}

// Common part of both startPlaying calls: binds the player's handler, rewinds the tone and posts
// Start, with Connected added if the link is already up. PENDING is the normal answer, because the
// sound starts later on the thread; a null handler gives SUCCESS and posts nothing.
BtStatus Ringtone::arm(CmgrHandler* handler, bool withConnect, bool user) {
    OSW_debugOut(1, "Ringtone::%s() Start Playing, req: %s", "startPlaying", user ? "user" : "audio router");
    if (handler == nullptr) {
        return BT_STATUS_SUCCESS;
    }
    Player& p = *m_player;
    BtStatus result = BT_STATUS_PENDING;
    if (CMGR_IsAudioUp(handler)) {
        bindHandlers(handler);  // to hear the link go down
        p.buffer.init();
        p.usrRingtone = user;
    } else {
        result = bindHandlers(handler);
        if (result == BT_STATUS_SUCCESS) {
            // Copied out first, so the call below runs without connectMutex held.
            const std::function<util::Status()> connect = p.connectFunction();
            if (withConnect && connect) {
                connect();
            }
            OSW_debugOut(1, "Ringtone::%s() Init buffers", "startPlaying");
            p.usrRingtone = user;
            p.buffer.init();
            result = BT_STATUS_PENDING;
        }
    }
    // An earlier Stop that the thread has not handled yet would otherwise end the new tone at
    // once.
    p.notifications.consume(Notifications::Stop);
    // A link that came up before the player's handler listened (already up, or up while binding)
    // sends no Connected of its own.
    uint32_t bits = Notifications::Start;
    if (CMGR_IsAudioUp(handler)) {
        // Set before the notify, or the thread could enter playing, read false and fall back to
        // idle.
        p.inSetup = true;
        bits |= Notifications::Connected;
    }
    p.notifications.notify(bits);
    return result;
}

// Does not ask for a link: if none is up, Start is posted and the thread stays in idle until a
// Connected arrives.
BtStatus Ringtone::startPlaying(CmgrHandler* handler, bool user) {
    return arm(handler, false, user);
}

BtStatus Ringtone::startPlaying(CmgrHandler* handler, std::function<util::Status()> connect, bool user) {
    {
        // The function is kept after this call, because the busy state may use it again to
        // reconnect for a Start that came while the old link was going down.
        std::lock_guard<std::mutex> lock(m_player->connectMutex);
        m_player->connect = std::move(connect);
    }
    return arm(handler, true, user);
}

// The thread drains the device and goes to paused.
void Ringtone::stopPlaying(bool resetUser) {
    OSW_debugOut(1, "Ringtone::%s() Stop Ringtone", __func__);
    // A Start not yet handled is withdrawn, or it could set the tone going again after the stop.
    m_player->notifications.consume(Notifications::Start);
    m_player->notifications.notify(Notifications::Stop);
    if (resetUser) {
        m_player->usrRingtone = false;
    }
}

// The thread pauses the device for a call tone (Pause), or lets it go on (Pause and Start).
void Ringtone::setSilentMode(bool silent) {
    // The flag is stored before the notify, so the woken thread reads the new mode.
    m_player->silentMode = silent;
    m_player->notifications.notify(silent ? Notifications::Pause
                                          : Notifications::Pause | Notifications::Start);
}

void Ringtone::onCmgrEventStatic(CmgrHandler* handler, CmgrEvent event, BtStatus) {
    std::lock_guard<std::mutex> lock(m_instancesMutex);
    for (Ringtone* r : m_instances) {
        // The callback carries no pointer to the Ringtone, so the owner is found by comparing
        // handler addresses.
        if (&r->m_player->cmgrHandler == handler) {
            r->onCmgrEvent(event);
        }
    }
}

// In both cases inSetup changes before the bit is posted. A thread woken out of a write thus
// already sees a link-down as false and leaves playing.
void Ringtone::onCmgrEvent(CmgrEvent event) {
    if (event == CMEVENT_AUDIO_LINK_CON) {
        m_player->inSetup = true;
        OSW_debugOut(1, "Ringtone::%s() Audio Connected - Start playing", __func__);
        m_player->notifications.notify(Notifications::Connected);
    } else if (event == CMEVENT_AUDIO_LINK_DIS) {
        m_player->inSetup = false;
        m_player->notifications.notify(Notifications::Disconnected);
    }
}

// The thread --------------------------------------------------------------------------------------

void Ringtone::Player::applySilentMode() {
    const bool silent = silentMode;
    const snd_pcm_state_t s = alsa.getState();
    OSW_debugOut(1, "Ringtone::%s() mode: %s, state: %s, %s", "setSilentMode", silent ? "SILENT" : "NORMAL",
                 AlsaNode::pcmState2Str(s), usrRingtone ? "USR Ring tone" : "Call Ring tone");
    if (silent) {
        // Only a call tone that is sounding or has just run dry is paused; a user tone plays on in
        // silent mode.
        if ((s == SND_PCM_STATE_RUNNING || s == SND_PCM_STATE_XRUN) && !usrRingtone) {
            alsa.pause(true);
        }
    } else if (s != SND_PCM_STATE_RUNNING) {
        alsa.pause(false);
    }
}

// Writes one packet, or what is left of it, and tells run how it went: 2 to go on, 0 when a user
// tone has ended, 13 when no tone is loaded, 27 for a paused or set-up device, 20 for a suspended
// one, and 1 for any other refused write.
int Ringtone::Player::playStep() {
    const snd_pcm_uframes_t frames = packet.size() / 2;
    if (unwritten == 0) {
        const std::size_t n = buffer.fillPacket(packet.data(), packet.size());
        if (n == 0) {
            if (usrRingtone) {
                OSW_debugOut(1, "Ringtone::%s() Stop", __func__);
                usrRingtone = false;
                alsa.stop();
                return 0;
            }
            if (buffer.length() == 0) {
                return 13;  // nothing loaded: no endless restart
            }
            // A call tone starts over: the old samples play out, the position goes back to 0, and
            // the device, which stop leaves unprepared, is made ready again.
            OSW_debugOut(1, "%s() re-play", __func__);
            alsa.stop();
            buffer.init();
            alsa.recovery();
            return 2;
        }
        unwritten = frames;
    }
    // Goes on where the last write broke off: with 1600 frames in the packet and 1000 unwritten,
    // the offset is 600 * 2 = 1200 bytes.
    const snd_pcm_sframes_t r = alsa.writePoll(packet.data() + (frames - unwritten) * 2, unwritten);
    if (r >= 0) {
        unwritten -= static_cast<snd_pcm_uframes_t>(r);
        if (failures > 0) {
            OSW_debugOut(1, "Ringtone::%s() the device takes samples again after %u refused writes", __func__,
                         failures);
            failures = 0;
        }
        return 2;
    }
    // After an error the rest of the packet is given up, and the next step takes a new one from
    // the buffer.
    unwritten = 0;
    const int err = static_cast<int>(r);
    // Read before the recovery below, which may change the state that decides the result.
    const snd_pcm_state_t s = alsa.getState();
    if (failures++ == 0) {
        OSW_debugOut(1, "Ringtone::%s() writei: %s, pcm state: %s", "writePoll", snd_strerror(err),
                     AlsaNode::pcmState2Str(s));
        OSW_debugOut(1, "Ringtone::%s() err: %s", __func__, snd_strerror(err));
        OSW_debugOut(1, "Ringtone::%s() ALSA state: %s", __func__, AlsaNode::pcmState2Str(s));
    }
    int result = 1;
    if (s == SND_PCM_STATE_SETUP || s == SND_PCM_STATE_PAUSED) {
        OSW_debugOut(1, "Ringtone::%s() paused or setup", __func__);
        result = 27;
    } else if (s == SND_PCM_STATE_SUSPENDED) {
        OSW_debugOut(1, "Ringtone::%s() suspend", __func__);
        result = 20;
    }
    alsa.recovery(err);
    return result;
}

void Ringtone::Player::releaseLink(const char* prefix) {
    // Undoes bindHandlers in reverse order: first the audio handler, then the data link. Once the
    // end has begun, outward skips both.
    outward([&] {
        const BtStatus d = CmgrDeregisterAudioHandler(&cmgrHandler);
        OSW_debugOut(1, "%s::%s() %s=CMGR_DeregisterScoHandler()", prefix, "workingThread",
                     bt::btStatusToString(d));
        const BtStatus r = CMGR_RemoveDataLink(&cmgrHandler);
        OSW_debugOut(1, "%s::%s() %s=CMGR_RemoveDataLink()", prefix, "workingThread",
                     bt::btStatusToString(r));
    });
}

// The thread's body: opens the device, runs the states until quit is set, then closes it. The
// idle, busy and paused states sleep in Notifications, while playing is paced by the device, since
// writePoll waits for room.
void Ringtone::Player::run() {
    const char* const fn = "workingThread";
    int opened;
    {
        // ALSA's pipe device starts its program here (popen): not with the stop signals blocked.
        util::StopSignalsOpen open;
        opened = alsa.init();
    }
    if (opened == 0) {
        packet.assign(alsa.getPeriodSizeBytes(), 0);
        OSW_debugOut(1, "Ringtone::%s() size=%d", "initialize", static_cast<int>(packet.size()));
    } else {
        quit = true;  // no device: requests are taken and nothing is heard
    }
    while (!quit) {
        switch (state) {
            case idle: {
                const uint32_t bits = notifications.wait_consume();
                // A link that comes up in silent mode sends a call tone to paused, where it waits
                // for the Start that setSilentMode posts when the mode is switched off.
                if (bits & Notifications::Connected) {
                    if (silentMode && !usrRingtone) {
                        OSW_debugOut(1, "Ringtone::%s() Go pause", fn);
                        state = paused;
                    } else {
                        OSW_debugOut(1, "Ringtone::%s() Go playing", fn);
                        alsa.recovery();
                        state = playing;
                    }
                }
                // Start without Connected only makes the device ready; the state changes when the
                // link reports in.
                if (bits & Notifications::Start) {
                    OSW_debugOut(1, "Ringtone::%s() wait for audio connection", fn);
                    alsa.recovery();
                }
                break;
            }
            case playing: {
                if (!inSetup) {
                    OSW_debugOut(1, "Ringtone::%s() Go idle", fn);
                    state = idle;
                    break;
                }
                // Only a look: the bits stay set and the loop does not block, so each pass can
                // write its packet.
                const uint32_t requests = notifications.get();
                if (requests & Notifications::Stop) {
                    OSW_debugOut(1, "Ringtone::%s() Stop", fn);
                    alsa.stop();
                    // Otherwise the next tone would begin with the rest of this one's packet.
                    unwritten = 0;
                    // Clears the handled Stop but keeps a link-down, because paused has to see
                    // Disconnected in order to release the link.
                    notifications.consumeKeepingLinkDown(!inSetup);
                    OSW_debugOut(1, "Ringtone::%s() Go paused", fn);
                    state = paused;
                    break;
                }
                if (requests & Notifications::Pause) {
                    // Cleared before it is acted on, so a change of mode that arrives meanwhile
                    // sets the bit anew and is handled on the next pass.
                    notifications.consume(Notifications::Pause);
                    applySilentMode();
                }
                const int r = playStep();
                // A user tone is done, so its link is taken down and busy waits for the
                // Disconnected. If the link has already gone, the next pass goes to idle through
                // the inSetup check.
                if (r == 0 && inSetup) {
                    OSW_debugOut(1, "Ringtone::%s() Audio up, disconnect", fn);
                    outward([&] {
                        const BtStatus s = CMGR_RemoveAudioLink(&cmgrHandler);
                        OSW_debugOut(1, "%s() %s=CMGR_RemoveAudioLink()", fn, bt::btStatusToString(s));
                    });
                    OSW_debugOut(1, "Ringtone::%s() Go busy", fn);
                    notifications.consumeKeepingLinkDown(!inSetup);
                    state = busy;
                } else if (r == 13) {
                    OSW_debugOut(1, "Ringtone::%s() nothing to play - Go paused", fn);
                    state = paused;
                } else if (r == 20 || r == 27) {
                    OSW_debugOut(1, "Ringtone::%s() Paused or suspended", fn);
                    OSW_debugOut(1, "Ringtone::%s() events", fn);
                    const uint32_t bits = notifications.get();
                    if (bits & Notifications::Stop) {
                        // Inside a switch, continue goes on with the surrounding while loop, so
                        // the Stop is handled at the top of this state.
                        continue;  // handled above: the drain, then paused
                    }
                    if (bits & Notifications::Start) {
                        OSW_debugOut(1, "Ringtone::%s() Start", fn);
                        notifications.consume(Notifications::Start);
                        alsa.recovery();
                    } else if (bits & Notifications::Pause) {
                        OSW_debugOut(1, "Ringtone::%s() Pause", fn);
                    } else {
                        // This wait leaves the bits set, so the next pass handles whatever ended
                        // it.
                        notifications.wait();  // paused by silent mode: no spin until a request
                    }
                } else if (r == 1) {
                    alsa.waitFor(kRetryPause);  // a device that refuses every write is not asked at once
                }
                break;
            }
            case busy: {
                // Other bits gather while the link is still up, and the loop comes back here until
                // Disconnected is among them.
                const uint32_t bits = notifications.wait();
                if (!(bits & Notifications::Disconnected)) {
                    break;
                }
                // A new tone was asked for while the link was going down: the handler stays bound
                // and the stored function asks for the link again. Without a Start the binding is
                // released.
                if (bits & Notifications::Start) {
                    OSW_debugOut(1, "Ringtone::%s() start requested", fn);
                    outward([&] {
                        const std::function<util::Status()> connectTo = connectFunction();
                        if (connectTo && connectTo() == util::Status::pending) {
                            OSW_debugOut(1, "Ringtone::%s() !!!! CONNECTED !!!!!", fn);
                        }
                    });
                } else {
                    releaseLink("Ringtone");
                }
                notifications.consume();
                OSW_debugOut(1, "Ringtone::%s() Go idle", fn);
                state = idle;
                break;
            }
            case paused: {
                const uint32_t bits = notifications.wait_consume();
                if (bits & Notifications::Disconnected) {
                    releaseLink("Ringtone");
                    OSW_debugOut(1, "Ringtone::%s() Go idle", fn);
                    state = idle;
                }
                // Start is ignored for a call tone in silent mode. If Disconnected came along with
                // it, playing finds inSetup false and returns to idle, unless the link is up again
                // by then.
                if ((bits & Notifications::Start) && !(silentMode && !usrRingtone)) {
                    OSW_debugOut(1, "Ringtone::%s() Go playing", fn);
                    alsa.recovery();
                    state = playing;
                }
                break;
            }
            default:
                state = idle;
                break;
        }
    }
    // The device is closed before the end is marked, so a destructor that sees the end in time
    // finds it closed and its join is short.
    alsa.close();
    OSW_debugOut(1, "Ringtone::%s() end", fn);
    markEnded();
}

// Number 3 gives a path ending in /ring3.wav. Whether the file exists is not checked here;
// load2Ram reports one it cannot read.
std::string Ringtone::filePath(unsigned int number) {
    return util::sysPath("/opt/tarn/ringtones") + "/ring" + std::to_string(number) + ".wav";
}
