#include "hu/src/AlsaRingtone.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "bt/BtTypes.h"
#include "debug/OSW_debug.h"
#include "util/SysPath.h"
#include "util/TimeScale.h"

namespace {

constexpr unsigned kRate = 16000;
constexpr unsigned kBufferTimeUs = 500000;
constexpr unsigned kPeriodTimeUs = 100000;
constexpr uint16_t kScoPcmRouting = 0x1C;

}  // namespace

std::mutex Ringtone::m_instancesMutex;
std::list<Ringtone*> Ringtone::m_instances;

// Buffer ----------------------------------------------------------------------------------------

int Ringtone::RingtoneBuffer::load2Ram(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    OSW_debugOut(1, "%s() load ringtone: %s | %s", __func__, m_path.c_str(), path.c_str());
    if (path == m_path && m_length != 0) {
        OSW_debugOut(1, "%s() already in RAM: %d", __func__, static_cast<int>(m_length));
        m_position = 0;
        return 0;
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        OSW_ERROR("Can't Open Ringtone file %s", path.c_str());
        return 1;
    }
    uint8_t field[4] = {};
    file.seekg(40);
    file.read(reinterpret_cast<char*>(field), sizeof field);
    const uint32_t length = file ? static_cast<uint32_t>(field[0] | field[1] << 8 | field[2] << 16 |
                                                         static_cast<uint32_t>(field[3]) << 24)
                                 : 0;
    OSW_debugOut(1, "%s() Length=%u", __func__, length);
    file.clear();
    file.seekg(44);
    m_length = std::min<std::size_t>(length, kMaxLength);
    OSW_debugOut(1, "%s() %s size = %d", __func__, path.c_str(), static_cast<int>(m_length));
    if (m_data.empty() || m_length > m_capacity) {
        m_capacity = std::max(m_length, kMinCapacity);
        m_data.assign(m_capacity, 0);
    }
    file.read(reinterpret_cast<char*>(m_data.data()), static_cast<std::streamsize>(m_length));
    m_position = 0;
    m_length = static_cast<std::size_t>(std::max<std::streamsize>(file.gcount(), 0));
    m_path = path;
    OSW_debugOut(1, "%s() read %d", __func__, static_cast<int>(m_length));
    return 0;
}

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

Ringtone::AlsaNode::~AlsaNode() {
    if (m_pcm != nullptr) {
        snd_pcm_close(m_pcm);
    }
    if (m_wakeFd >= 0) {
        ::close(m_wakeFd);
    }
}

int Ringtone::AlsaNode::init() {
    int err = snd_pcm_open(&m_pcm, "default", SND_PCM_STREAM_PLAYBACK, 0);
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

int Ringtone::AlsaNode::setHwParms() {
    snd_pcm_hw_params_t* params = nullptr;
    int err = snd_pcm_hw_params_malloc(&params);
    if (err < 0) {
        OSW_debugOut(1, "Ringtone::%s() snd_pcm_hw_params_malloc() error %s", __func__, snd_strerror(err));
        return 1;
    }
    struct Release {
        snd_pcm_hw_params_t* p;
        ~Release() { snd_pcm_hw_params_free(p); }
    } release{params};
    auto failed = [&](int e, const char* line) {
        if (e < 0) {
            OSW_debugOut(1, line, "setHwParms", snd_strerror(e));
            return true;
        }
        return false;
    };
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
    if (rate != kRate) {
        OSW_debugOut(1, "Ringtone::%s() Rate does not match %d != %d", __func__, static_cast<int>(rate),
                     static_cast<int>(kRate));
        return 1;
    }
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

int Ringtone::AlsaNode::setDescriptors() {
    OSW_debugOut(1, "Ringtone::%s() Set descriptors", __func__);
    m_pollCount = snd_pcm_poll_descriptors_count(m_pcm);
    OSW_debugOut(1, "Ringtone::%s() m_count=%d", __func__, m_pollCount);
    if (m_pollCount <= 0) {
        OSW_debugOut(1, "Ringtone::%s() invalid poll descriptors count", __func__);
        return 1;
    }
    m_wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_wakeFd < 0) {
        OSW_debugOut(1, "Ringtone::%s() not enough memory", __func__);
        return 1;
    }
    m_pollFds.assign(static_cast<std::size_t>(m_pollCount) + 1, pollfd{});
    if (snd_pcm_poll_descriptors(m_pcm, m_pollFds.data(), static_cast<unsigned>(m_pollCount)) < 0) {
        OSW_debugOut(1, "Ringtone::%s() invalid to obtain descriptors", __func__);
        return 1;
    }
    m_pollFds.back() = pollfd{m_wakeFd, POLLIN, 0};
    return 0;
}

snd_pcm_state_t Ringtone::AlsaNode::getState() const {
    return m_pcm != nullptr ? snd_pcm_state(m_pcm) : SND_PCM_STATE_DISCONNECTED;
}

int Ringtone::AlsaNode::writePoll(const uint8_t* packet, std::size_t bytes) {
    const snd_pcm_sframes_t written = snd_pcm_writei(m_pcm, packet, bytes / 2);
    if (written < 0) {
        OSW_debugOut(1, "Ringtone::%s() writei: %s, pcm state: %s", __func__,
                     snd_strerror(static_cast<int>(written)), pcmState2Str(getState()));
        return static_cast<int>(written);
    }
    for (;;) {
        if (::poll(m_pollFds.data(), m_pollFds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (m_pollFds.back().revents & POLLIN) {
            uint64_t count;
            (void)!::read(m_wakeFd, &count, sizeof count);
            return 0;  // woken: the caller looks at its requests
        }
        unsigned short revents = 0;
        snd_pcm_poll_descriptors_revents(m_pcm, m_pollFds.data(), static_cast<unsigned>(m_pollCount),
                                         &revents);
        if (revents & POLLERR) {
            return -1;
        }
        if (revents & POLLOUT) {
            return 0;
        }
    }
}

void Ringtone::AlsaNode::interrupt() {
    if (m_wakeFd >= 0) {
        const uint64_t one = 1;
        (void)!::write(m_wakeFd, &one, sizeof one);
    }
}

void Ringtone::AlsaNode::stop() {
    if (m_pcm != nullptr) {
        OSW_debugOut(1, "Ringtone::%s() ALSA STOP", __func__);
        snd_pcm_drain(m_pcm);
    }
}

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

void Ringtone::AlsaNode::resume() {
    int err;
    while ((err = snd_pcm_resume(m_pcm)) == -EAGAIN) {
        util::sleepFor(std::chrono::milliseconds(100));
    }
    if (err < 0 && (err = snd_pcm_prepare(m_pcm)) < 0) {
        OSW_debugOut(1, "Ringtone::%s() Can not recovery from suspend error: %s", __func__,
                     snd_strerror(err));
    }
}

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

const char* Ringtone::AlsaNode::pcmState2Str(snd_pcm_state_t state) {
    static const char* const names[] = {"Open",    "Setup installed",       "Ready to start",
                                        "Running", "Stopped underrun",      "Draining",
                                        "Paused",  "Hardware is suspended", "Hardware is disconnected"};
    const auto i = static_cast<unsigned>(state);
    return i < 9 ? names[i] : "Unknown";
}

// Notifications -------------------------------------------------------------------------------

void Ringtone::Notifications::notify(uint32_t bits) {
    OSW_debugOut(1, "Ringtone::%s() NOTIFY: %s", __func__, toStr(bits));
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_signalled = true;
        m_events |= bits;
    }
    m_condition.notify_one();
}

void Ringtone::Notifications::consume(uint32_t bits) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events &= ~bits;
}

void Ringtone::Notifications::consume() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events &= Quit;
}

// Clears every bit but a link-down that is still true: the link may have gone down while the
// thread played, and the state it goes to must still hear that.
void Ringtone::Notifications::consumeKeepingLinkDown(bool linkDown) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events &= linkDown ? (Quit | Disconnected) : Quit;
    m_signalled = m_signalled || (m_events & Disconnected) != 0;
}

uint32_t Ringtone::Notifications::get() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
}

uint32_t Ringtone::Notifications::wait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_condition.wait(lock, [this] { return m_signalled; });
    m_signalled = false;
    return m_events;
}

uint32_t Ringtone::Notifications::wait_consume() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_condition.wait(lock, [this] { return m_signalled; });
    m_signalled = false;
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

Ringtone::Ringtone() : hu::AudioStream(0) {
    OSW_debugOut(1, "%s() ", "Ringtone");
    std::lock_guard<std::mutex> lock(m_instancesMutex);
    m_instances.push_back(this);
}

Ringtone::~Ringtone() {
    if (m_thread.joinable()) {
        m_quit = true;
        m_notifications.notify(Notifications::Quit);
        m_alsa.interrupt();
        m_thread.join();
    }
    CMGR_DeregisterHandler(&m_cmgrHandler);
    std::lock_guard<std::mutex> lock(m_instancesMutex);
    m_instances.remove(this);
}

bool Ringtone::initialize() {
    const BtStatus s = CMGR_RegisterHandler(&m_cmgrHandler, onCmgrEventStatic);
    OSW_debugOut(1, "%s() %s=CMGR_RegisterHandler(%p)", __func__, bt::btStatusToString(s),
                 static_cast<void*>(&m_cmgrHandler));
    if (m_thread.joinable() || m_alsa.init() != 0) {
        return false;
    }
    m_packet.assign(m_alsa.getPeriodSizeBytes(), 0);
    OSW_debugOut(1, "Ringtone::%s() size=%d", __func__, static_cast<int>(m_packet.size()));
    m_thread = std::thread([this] {
        OSW_debugThreadBegin();
        workingThread();
    });
    return true;
}

void Ringtone::onVendorHceCommandComplete(const BtEvent& event) {
    OSW_debugOut(1, "Ringtone::%s() process", __func__);
    if (event.p.meToken != nullptr && (event.p.meToken->in.hciCommand & 0x3FF) == kScoPcmRouting) {
        OSW_debugOut(1, "Ringtone::%s() Transport properly set", __func__);
    }
}

BtStatus Ringtone::bindHandlers(CmgrHandler* handler) {
    if (handler->remDev == nullptr) {
        return BT_STATUS_FAILED;
    }
    BD_ADDR address;
    ME_GetBdAddr(handler->remDev, &address);
    const BtStatus s = CMGR_CreateDataLink(&m_cmgrHandler, &address);
    char text[18];
    OSW_debugOut(1, "Ringtone::%s() %s=CMGR_CreateDataLink(%p,%s)", __func__, bt::btStatusToString(s),
                 static_cast<void*>(&m_cmgrHandler), bdaddr_ntoa(&address, text));
    return CmgrRegisterAudioHandler(&m_cmgrHandler, false);
}

BtStatus Ringtone::arm(CmgrHandler* handler, bool withConnect, bool user) {
    OSW_debugOut(1, "Ringtone::%s() Start Playing, req: %s", "startPlaying", user ? "user" : "audio router");
    if (handler == nullptr) {
        return BT_STATUS_SUCCESS;
    }
    BtStatus result = BT_STATUS_PENDING;
    if (CMGR_IsAudioUp(handler)) {
        bindHandlers(handler);  // to hear the link go down
        m_buffer.init();
        m_usrRingtone = user;
    } else {
        result = bindHandlers(handler);
        if (result == BT_STATUS_SUCCESS) {
            std::function<util::Status()> connect;
            {
                std::lock_guard<std::mutex> lock(m_connectMutex);
                connect = m_connect;
            }
            if (withConnect && connect) {
                connect();
            }
            OSW_debugOut(1, "Ringtone::%s() Init buffers", "startPlaying");
            m_usrRingtone = user;
            m_buffer.init();
            result = BT_STATUS_PENDING;
        }
    }
    m_notifications.consume(Notifications::Stop);
    // A link that came up before the player's handler listened (already up, or up while binding)
    // sends no Connected of its own.
    uint32_t bits = Notifications::Start;
    if (CMGR_IsAudioUp(handler)) {
        m_inSetup = true;
        bits |= Notifications::Connected;
    }
    m_notifications.notify(bits);
    return result;
}

BtStatus Ringtone::startPlaying(CmgrHandler* handler, bool user) {
    return arm(handler, false, user);
}

BtStatus Ringtone::startPlaying(CmgrHandler* handler, std::function<util::Status()> connect, bool user) {
    {
        std::lock_guard<std::mutex> lock(m_connectMutex);
        m_connect = std::move(connect);
    }
    return arm(handler, true, user);
}

void Ringtone::stopPlaying(bool resetUser) {
    OSW_debugOut(1, "Ringtone::%s() Stop Ringtone", __func__);
    m_notifications.consume(Notifications::Start);
    m_notifications.notify(Notifications::Stop);
    m_alsa.stop();
    m_alsa.interrupt();
    if (resetUser) {
        m_usrRingtone = false;
    }
}

void Ringtone::setSilentMode(bool silent) {
    m_silentMode = silent;
    const snd_pcm_state_t state = m_alsa.getState();
    OSW_debugOut(1, "Ringtone::%s() mode: %s, state: %s, %s", __func__, silent ? "SILENT" : "NORMAL",
                 AlsaNode::pcmState2Str(state), m_usrRingtone ? "USR Ring tone" : "Call Ring tone");
    if (silent) {
        if ((state == SND_PCM_STATE_RUNNING || state == SND_PCM_STATE_XRUN) && !m_usrRingtone) {
            m_alsa.pause(true);
        }
    } else if (state != SND_PCM_STATE_RUNNING) {
        m_alsa.pause(false);
        m_notifications.notify(Notifications::Start);
    }
}

void Ringtone::onCmgrEventStatic(CmgrHandler* handler, CmgrEvent event, BtStatus) {
    std::lock_guard<std::mutex> lock(m_instancesMutex);
    for (Ringtone* r : m_instances) {
        if (&r->m_cmgrHandler == handler) {
            r->onCmgrEvent(event);
        }
    }
}

void Ringtone::onCmgrEvent(CmgrEvent event) {
    if (event == CMEVENT_AUDIO_LINK_CON) {
        m_inSetup = true;
        OSW_debugOut(1, "Ringtone::%s() Audio Connected - Start playing", __func__);
        m_notifications.notify(Notifications::Connected);
    } else if (event == CMEVENT_AUDIO_LINK_DIS) {
        m_inSetup = false;
        m_notifications.notify(Notifications::Disconnected);
        m_alsa.interrupt();
    }
}

int Ringtone::playStep() {
    const std::size_t n = m_buffer.fillPacket(m_packet.data(), m_packet.size());
    if (n == 0) {
        if (m_usrRingtone) {
            OSW_debugOut(1, "Ringtone::%s() Stop", __func__);
            m_usrRingtone = false;
            m_alsa.stop();
            return 0;
        }
        if (m_buffer.length() == 0) {
            return 13;  // nothing loaded: no endless restart
        }
        OSW_debugOut(1, "%s() re-play", __func__);
        m_alsa.stop();
        m_buffer.init();
        m_alsa.recovery();
        return 2;
    }
    const int r = m_alsa.writePoll(m_packet.data(), m_packet.size());
    int result = 2;
    if (r < 0) {
        OSW_debugOut(1, "Ringtone::%s() err: %s", __func__, snd_strerror(r));
        const snd_pcm_state_t state = m_alsa.getState();
        OSW_debugOut(1, "Ringtone::%s() ALSA state: %s", __func__, AlsaNode::pcmState2Str(state));
        if (state == SND_PCM_STATE_SETUP || state == SND_PCM_STATE_PAUSED) {
            OSW_debugOut(1, "Ringtone::%s() paused or setup", __func__);
            result = 27;
        } else if (state == SND_PCM_STATE_SUSPENDED) {
            OSW_debugOut(1, "Ringtone::%s() suspend", __func__);
            result = 20;
        } else {
            result = 1;
        }
    }
    m_alsa.recovery(r);
    return result;
}

void Ringtone::releaseLink(const char* prefix) {
    const BtStatus d = CmgrDeregisterAudioHandler(&m_cmgrHandler);
    OSW_debugOut(1, "%s::%s() %s=CMGR_DeregisterScoHandler()", prefix, "workingThread",
                 bt::btStatusToString(d));
    const BtStatus r = CMGR_RemoveDataLink(&m_cmgrHandler);
    OSW_debugOut(1, "%s::%s() %s=CMGR_RemoveDataLink()", prefix, "workingThread", bt::btStatusToString(r));
}

void Ringtone::workingThread() {
    const char* const fn = "workingThread";
    while (!m_quit) {
        switch (m_state) {
            case idle: {
                const uint32_t bits = m_notifications.wait_consume();
                if (bits & Notifications::Connected) {
                    if (m_silentMode && !m_usrRingtone) {
                        OSW_debugOut(1, "Ringtone::%s() Go pause", fn);
                        m_state = paused;
                    } else {
                        OSW_debugOut(1, "Ringtone::%s() Go playing", fn);
                        m_alsa.recovery();
                        m_state = playing;
                    }
                }
                if (bits & Notifications::Start) {
                    OSW_debugOut(1, "Ringtone::%s() wait for audio connection", fn);
                    m_alsa.recovery();
                }
                break;
            }
            case playing: {
                if (!m_inSetup) {
                    OSW_debugOut(1, "Ringtone::%s() Go idle", fn);
                    m_state = idle;
                    break;
                }
                if (m_notifications.get() & Notifications::Stop) {  // also when the drain raced a re-play
                    OSW_debugOut(1, "Ringtone::%s() Stop", fn);
                    m_notifications.consumeKeepingLinkDown(!m_inSetup);
                    OSW_debugOut(1, "Ringtone::%s() Go paused", fn);
                    m_state = paused;
                    break;
                }
                const int r = playStep();
                if (r == 0 && m_inSetup) {
                    OSW_debugOut(1, "Ringtone::%s() Audio up, disconnect", fn);
                    const BtStatus s = CMGR_RemoveAudioLink(&m_cmgrHandler);
                    OSW_debugOut(1, "%s() %s=CMGR_RemoveAudioLink()", fn, bt::btStatusToString(s));
                    OSW_debugOut(1, "Ringtone::%s() Go busy", fn);
                    m_notifications.consumeKeepingLinkDown(!m_inSetup);
                    m_state = busy;
                } else if (r == 13) {
                    OSW_debugOut(1, "Ringtone::%s() nothing to play - Go paused", fn);
                    m_state = paused;
                } else if (r == 20 || r == 27) {
                    OSW_debugOut(1, "Ringtone::%s() Paused or suspended", fn);
                    OSW_debugOut(1, "Ringtone::%s() events", fn);
                    const uint32_t bits = m_notifications.get();
                    if (bits & Notifications::Stop) {
                        OSW_debugOut(1, "Ringtone::%s() Stop", fn);
                        m_notifications.consumeKeepingLinkDown(!m_inSetup);
                        OSW_debugOut(1, "Ringtone::%s() Go paused", fn);
                        m_state = paused;
                    } else if (bits & Notifications::Start) {
                        OSW_debugOut(1, "Ringtone::%s() Start", fn);
                        m_notifications.consume(Notifications::Start);
                        m_alsa.recovery();
                    } else if (bits & Notifications::Pause) {
                        OSW_debugOut(1, "Ringtone::%s() Pause", fn);
                        m_notifications.consume();
                    } else {
                        m_notifications.wait();  // paused by silent mode: no spin until a request
                    }
                }
                break;
            }
            case busy: {
                const uint32_t bits = m_notifications.wait();
                if (!(bits & Notifications::Disconnected)) {
                    break;
                }
                if (bits & Notifications::Start) {
                    OSW_debugOut(1, "Ringtone::%s() start requested", fn);
                    std::function<util::Status()> connect;
                    {
                        std::lock_guard<std::mutex> lock(m_connectMutex);
                        connect = m_connect;
                    }
                    if (connect && connect() == util::Status::pending) {
                        OSW_debugOut(1, "Ringtone::%s() !!!! CONNECTED !!!!!", fn);
                    }
                } else {
                    releaseLink("Ringtone");
                }
                m_notifications.consume();
                OSW_debugOut(1, "Ringtone::%s() Go idle", fn);
                m_state = idle;
                break;
            }
            case paused: {
                const uint32_t bits = m_notifications.wait_consume();
                if (bits & Notifications::Disconnected) {
                    releaseLink("Ringtone");
                    OSW_debugOut(1, "Ringtone::%s() Go idle", fn);
                    m_state = idle;
                }
                if ((bits & Notifications::Start) && !(m_silentMode && !m_usrRingtone)) {
                    OSW_debugOut(1, "Ringtone::%s() Go playing", fn);
                    m_alsa.recovery();
                    m_state = playing;
                }
                break;
            }
            default:
                m_state = idle;
                break;
        }
    }
}

std::string Ringtone::filePath(unsigned int number) {
    return util::sysPath("/opt/tarn/ringtones") + "/ring" + std::to_string(number) + ".wav";
}
