// Call audio in one process: the hands-free router with its audio router on the stand-in kit, a
// simulated head unit on channel 0, the gateways and the modem adapter played by fakes, the
// route file below the test root and ALSA writing the ring tone into a file PCM.
#pragma once

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bt/BtEvents.h"
#include "bt/HuDeviceDb.h"
#include "debug/OSW_debugTest.h"
#include "hf/HfGwEvent.h"
#include "hu/src/HfRouter.h"
#include "hu/src/test/KitLoop.h"
#include "hu/src/test/TestPeers.h"
#include "proxies/HfAudioGatewayInterface.h"
#include "proxies/NadAdapterInterface.h"
#include "proxies/PhoneAudioInterface.h"
#include "simulator/btkit/BtKitControl.h"
#include "simulator/btkit/ControllerControl.h"
#include "simulator/btkit/HfgPeer.h"
#include "simulator/sound/SoundDevice.h"
#include "testing/FakeService.h"
#include "testing/LoopThread.h"
#include "testing/OutsideWaitProbe.h"
#include "testing/TestRoot.h"
#include "testing/WaitUntil.h"
#include "util/TimeScale.h"

namespace hutest {

using namespace std::chrono_literals;
using hf::CmeError;
using hf::HfGwIndicator;
using util::ConnectionMode;
using util::Status;

// A named pipe as the file PCM's file: the call tone repeats as fast as the null device takes
// it, so its output is read here, the first bytes kept and the rest only counted.
class PipeSink {
public:
    // capacity: of the pipe in bytes (0: the system's default).
    explicit PipeSink(const std::string& path, int capacity = 0) : m_path(path) {
        ::unlink(path.c_str());
        ::mkfifo(path.c_str(), 0600);
        m_fd = ::open(m_path.c_str(), O_RDONLY | O_NONBLOCK);  // the writer's open never waits
        if (capacity > 0) {
            (void)::fcntl(m_fd, F_SETPIPE_SZ, capacity);
        }
        m_thread = std::thread([this] {
            uint8_t buffer[65536];
            for (;;) {
                {
                    // A held sink reads nothing: the pipe fills, and its writer waits.
                    std::unique_lock<std::mutex> lock(m_mutex);
                    m_released.wait(lock, [this] { return !m_held || m_stop; });
                }
                ssize_t n;
                {
                    // Read and counted in one step: drained() sees no bytes between the two.
                    std::lock_guard<std::mutex> lock(m_mutex);
                    n = ::read(m_fd, buffer, sizeof buffer);
                    if (n > 0) {
                        const std::size_t room = kKept - std::min(kKept, m_kept.size());
                        m_kept.insert(m_kept.end(), buffer, buffer + std::min<std::size_t>(room, n));
                        m_total += static_cast<std::size_t>(n);
                    }
                }
                if (n > 0) {
                    continue;
                }
                if (m_stop) {
                    return;  // drained, no writer left
                }
                pollfd p{m_fd, POLLIN, 0};
                if (n == 0) {
                    std::this_thread::sleep_for(5ms);  // no writer yet: the pipe reads as ended
                } else {
                    ::poll(&p, 1, 20);
                }
            }
        });
    }
    // Call once the writer has closed the pipe (or never opened it).
    ~PipeSink() {
        hold(false);
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
        ::unlink(m_path.c_str());
    }
    // held: nothing more is read until hold(false).
    void hold(bool held) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_held = held;
        }
        m_released.notify_all();
    }
    std::vector<uint8_t> kept() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_kept;
    }
    std::size_t total() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_total;
    }
    // Bytes written and not yet read.
    std::size_t queued() {
        int queued = 0;
        return ::ioctl(m_fd, FIONREAD, &queued) == 0 ? static_cast<std::size_t>(queued) : 0;
    }
    // Every byte written so far has been counted.
    bool drained() {
        std::lock_guard<std::mutex> lock(m_mutex);
        int queued = 0;
        return ::ioctl(m_fd, FIONREAD, &queued) == 0 && queued == 0;
    }

private:
    static constexpr std::size_t kKept = 1 << 20;
    std::string m_path;
    std::mutex m_mutex;
    std::condition_variable m_released;
    bool m_held = false;
    std::vector<uint8_t> m_kept;
    std::size_t m_total = 0;
    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// A canonical WAV file: 44-byte header, then the samples.
inline std::vector<uint8_t> writeWav(const std::string& path, std::size_t bytes, uint32_t lengthField) {
    std::vector<uint8_t> samples(bytes);
    uint32_t x = 12345;
    for (auto& b : samples) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    std::vector<uint8_t> header(44, 0);
    for (int i = 0; i < 4; ++i) {
        header[40 + i] = static_cast<uint8_t>(lengthField >> (8 * i));
    }
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(header.data()), 44);
    out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size()));
    return samples;
}

// Where the samples start again after the first pass, which ends with zeros up to a period.
inline std::size_t secondPass(const std::vector<uint8_t>& out, const std::vector<uint8_t>& samples) {
    for (std::size_t at = samples.size(); at + 64 <= out.size(); ++at) {
        if (std::equal(samples.begin(), samples.begin() + 64, out.begin() + static_cast<long>(at))) {
            return at;
        }
        if (out[at] != 0) {
            return 0;  // not zero padding
        }
    }
    return 0;
}

class HfgAudioRouterTest : public ::testing::Test {
protected:
    using I = HfAudioGatewayInterface;
    using Gateway = testkit::FakeService<I>;

    void SetUp() override {
        btkit::reset();
        btkit::setPumped(true);
        m_route = testkit::prepare(AudioSwitch::routePath);
        std::ofstream(m_route) << "x";
        useFilePcm();
        for (Gateway* gw : {&phone, &nad}) {
            gw->on("createServiceLink").reply(Status::success);
            gw->on("disconnectServiceLink").reply(Status::success);
            gw->on("getGatewayFeatures")
                .reply(I::FeaturesResult{Status::success, {hf::HfGwFeature::threeWay}});
            gw->on("getGatewayIndicators").reply(I::IndicatorsResult{Status::success, {}});
            gw->on("getGatewayHoldFeatures").reply(I::HoldFeaturesResult{Status::success, {}});
            gw->on("enableExtendedErrors").reply(I::CmeResult{Status::success, CmeError::no});
            gw->on("answerCall").reply(I::CmeResult{Status::success, CmeError::no});
            gw->on("listCurrentCalls").reply(I::CallListResult{Status::success, CmeError::no, {}});
            gw->on("queryNetworkOperator").reply(I::TextResult{Status::success, CmeError::no, "Net"});
        }
        modem.on("setAudioSapmlingRate").reply(nad::Status{});
        phoneAudio.on("fadeOut").replyDone();
    }
    void TearDown() override {
        router.reset();  // closes the PCM before the sink goes
        m_sink.reset();
        unsetenv("ALSA_CONFIG_PATH");
        btkit::reset();
    }
    // Points ALSA's default device at a file PCM writing into a pipe that m_sink reads.
    void useFilePcm(int pipeCapacity = 0) {
        static int uses = 0;
        const std::string n = std::to_string(++uses);
        m_pcmFile = testkit::root() + "/ringtone" + n + ".fifo";
        m_sink = std::make_unique<PipeSink>(m_pcmFile, pipeCapacity);
        useConfig("pcm.!default {\n type file\n slave.pcm { type null }\n file \"" + m_pcmFile +
                  "\"\n format \"raw\"\n}\n");
    }
    // ALSA's configuration for the router started next.
    void useConfig(const std::string& text) {
        static int uses = 0;
        const std::string config = testkit::root() + "/asound" + std::to_string(++uses) + ".conf";
        std::ofstream(config) << text;
        setenv("ALSA_CONFIG_PATH", config.c_str(), 1);
        snd_config_update_free_global();  // read again, whatever the file times say
    }
    void start(ConnectionMode mode, uint32_t unitFeatures) {
        ASSERT_TRUE(audioSwitch.initialize(mode));
        router = std::make_unique<HfRouter>(io, notifier, false);
        ASSERT_TRUE(router->activate(mode, true));
        ASSERT_EQ(router->createServiceLink(mode, bt::BtAddress("00:1A:7D:DA:71:13"), false, false), 2u);
        ASSERT_TRUE(spin([&] { return router->isConnected(); }));
        btkit::hfgUnitConnect(0, kHeadUnit, unitFeatures);
        ASSERT_TRUE(spin([] { return btkit::hfgUnitConnected(0); }));
        say("AT+CMEE=1");
        ASSERT_TRUE(spin([&] { return !since().empty(); }));
    }
    template <class Pred>
    bool spin(Pred pred, std::chrono::milliseconds timeout = 10s) {
        return hutest::spinKit(io, pred, timeout);
    }
    void settle() {
        spin([] { return false; }, 100ms);
    }
    // The player has logged the line of its stop and the pipe has given up all it was written:
    // from then on nothing more comes.
    testing::AssertionResult toneStops(const oswtest::LogCapture& log, const std::string& line) {
        if (!spin([&] { return log.contains(line); })) {
            log.print();
            return testing::AssertionFailure() << "the player never logged \"" << line << "\"";
        }
        if (!spin([&] { return m_sink->drained(); })) {
            return testing::AssertionFailure() << "the pipe is never drained";
        }
        const std::size_t stopped = m_sink->total();
        spin([] { return false; }, 300ms);
        if (m_sink->total() != stopped) {
            return testing::AssertionFailure() << "the ring tone still plays";
        }
        return testing::AssertionSuccess();
    }
    void say(const std::string& line) {
        m_mark = btkit::hfgUnitReceived(0).size();
        btkit::hfgUnitSend(0, line);
    }
    std::vector<std::string> since() {
        const auto all = btkit::hfgUnitReceived(0);
        return std::vector<std::string>(all.begin() + static_cast<long>(std::min(m_mark, all.size())),
                                        all.end());
    }
    void indicate(Gateway& gw, HfGwIndicator indicator, uint8_t value) {
        hf::HfGwEvent event(hf::HfGwEvents::indValue);
        event.getParcels().add<hf::HfGwIndicatorValue>("indval") = hf::HfGwIndicatorValue(indicator, value);
        gw.broadcast(event);
    }
    std::string route() {
        std::ifstream in(m_route);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    testkit::LoopThread peers;
    Gateway phone{peers, I::phoneServiceSocketPath};
    Gateway nad{peers, I::nadServiceSocketPath};
    testkit::FakeService<NadAdapterInterface> modem{peers};
    testkit::FakeService<PhoneAudioInterface> phoneAudio{peers};
    tarn::armi::IoService io;
    SystemEventNotifier notifier;
    HuDeviceDb db{io, testkit::root() + "/db/"};
    AudioSwitch audioSwitch{io};
    std::unique_ptr<HfRouter> router;
    std::unique_ptr<PipeSink> m_sink;
    std::string m_route;
    std::string m_pcmFile;
    std::size_t m_mark = 0;
};

// The loop answers within it.
constexpr auto kAnswer = testkit::kLoopAnswers;
using testkit::timed;
using testkit::Watchdog;

// The router with the stand-in sound card or the file device as ALSA's default device.
class SoundDeviceTest : public HfgAudioRouterTest {
protected:
    void TearDown() override {
        simsound::setMode(TARN_SOUND_TAKES);
        HfgAudioRouterTest::TearDown();
    }
    // The stand-in sound card as ALSA's default device, taking what it is given.
    void useSoundCard() {
        tarn_sound_control* card = simsound::device();
        ASSERT_NE(card, nullptr);
        simsound::setMode(TARN_SOUND_TAKES);
        card->suspend = 0;
        card->stillWaking = 0;
        card->full = 0;
        card->frames = 0;
        card->transfers = 0;
        card->resumes = 0;
        useConfig(simsound::config());
    }
    // A modem call rings with a tone of its own.
    void ring(const std::function<bool()>& playing) {
        const std::string wav = testkit::root() + "/ring-call.wav";
        writeWav(wav, 32000, 32000);
        ASSERT_NO_FATAL_FAILURE(start(ConnectionMode::nad, kNoCodecNegotiation));
        ASSERT_EQ(HfgAudioRouter::setRingtonePath4Hu(wav), 0);
        indicate(nad, HfGwIndicator::callSetup, 1);
        ASSERT_TRUE(spin(playing)) << "no tone";
    }
    // The player's thread has ended (also one the router's end left to end by itself).
    static bool playerEnds(const oswtest::LogCapture& log) {
        return log.waitFor("Ringtone::workingThread() end", -1, 5s);
    }
};

}  // namespace hutest
