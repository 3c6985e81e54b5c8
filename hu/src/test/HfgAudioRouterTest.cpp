// Call audio in one process: the hands-free router with its audio router on the stand-in kit, a
// simulated head unit on channel 0, the gateways and the modem adapter played by fakes, the
// route file below the test root and ALSA writing the ring tone into a file PCM.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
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
#include "testing/FakeService.h"
#include "testing/LoopThread.h"
#include "testing/TestRoot.h"
#include "testing/WaitUntil.h"
#include "util/TimeScale.h"

namespace {

using hutest::kHeadUnit;
using hutest::kNoCodecNegotiation;

using namespace std::chrono_literals;
using I = HfAudioGatewayInterface;
using Gateway = testkit::FakeService<I>;
using hf::CmeError;
using hf::HfGwIndicator;
using util::ConnectionMode;
using util::Status;

// A named pipe as the file PCM's file: the call tone repeats as fast as the null device takes
// it, so its output is read here, the first bytes kept and the rest only counted.
class PipeSink {
public:
    explicit PipeSink(const std::string& path) : m_path(path) {
        ::unlink(path.c_str());
        ::mkfifo(path.c_str(), 0600);
        m_fd = ::open(m_path.c_str(), O_RDONLY | O_NONBLOCK);  // the writer's open never waits
        m_thread = std::thread([this] {
            uint8_t buffer[65536];
            for (;;) {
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
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
        ::unlink(m_path.c_str());
    }
    std::vector<uint8_t> kept() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_kept;
    }
    std::size_t total() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_total;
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
    std::vector<uint8_t> m_kept;
    std::size_t m_total = 0;
    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// A canonical WAV file: 44-byte header, then the samples.
std::vector<uint8_t> writeWav(const std::string& path, std::size_t bytes, uint32_t lengthField) {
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
std::size_t secondPass(const std::vector<uint8_t>& out, const std::vector<uint8_t>& samples) {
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
    void useFilePcm() {
        static int uses = 0;
        const std::string n = std::to_string(++uses);
        m_pcmFile = testkit::root() + "/ringtone" + n + ".fifo";
        m_sink = std::make_unique<PipeSink>(m_pcmFile);
        const std::string config = testkit::root() + "/asoundrc" + n;
        std::ofstream(config) << "pcm.!default {\n type file\n slave.pcm { type null }\n file \"" << m_pcmFile
                              << "\"\n format \"raw\"\n}\n";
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

TEST_F(HfgAudioRouterTest, AModemCallRingsThroughAlsaUntilAnsweredThenTheModemTakesThePcmBus) {
    const std::string wav = testkit::root() + "/ring1.wav";
    const auto samples = writeWav(wav, 7000, 7000);
    PipeSink& sink = *m_sink;
    ASSERT_NO_FATAL_FAILURE(start(ConnectionMode::nad, kNoCodecNegotiation));
    EXPECT_EQ(HfgAudioRouter::setRingtonePath4Hu(wav), 0);

    indicate(nad, HfGwIndicator::callSetup, 1);
    ASSERT_TRUE(spin([&] { return sink.kept().size() > 3 * samples.size(); }));
    EXPECT_EQ(route(), "2");
    const auto out = sink.kept();
    ASSERT_TRUE(std::equal(samples.begin(), samples.end(), out.begin()));  // sample-exact
    const std::size_t second = secondPass(out, samples);
    ASSERT_GT(second, 0u) << "the tone does not start again";
    EXPECT_TRUE(std::equal(samples.begin(), samples.end(), out.begin() + static_cast<long>(second)));

    oswtest::LogCapture log;
    say("ATA");
    ASSERT_TRUE(spin([&] { return nad.count("answerCall") == 1; }));
    EXPECT_TRUE(toneStops(log, "Ringtone::workingThread() Go paused"));

    indicate(nad, HfGwIndicator::call, 1);
    indicate(nad, HfGwIndicator::callSetup, 0);
    settle();
    modem.broadcast(bt::AudioEvent(bt::AudioEvents::EventIdConnected));
    EXPECT_TRUE(spin([&] { return route() == "0"; }));
}

// The modem's audio counts as up only when it came up: a failed link leaves the PCM bus alone.
TEST_F(HfgAudioRouterTest, AModemAudioLinkThatFailedIsNotTakenAsUp) {
    ASSERT_NO_FATAL_FAILURE(start(ConnectionMode::nad, kNoCodecNegotiation));
    indicate(nad, HfGwIndicator::call, 1);
    settle();
    const std::string before = route();
    ASSERT_NE(before, "0");
    bt::BtAddress none;
    router->getAudioRouter().onAudioSwitchEvents(AudioSwitch::connected, none, Status::failed,
                                                 AudioSwitch::nad, 0);
    EXPECT_EQ(route(), before);
    modem.broadcast(bt::AudioEvent(bt::AudioEvents::EventIdConnected));
    EXPECT_TRUE(spin([&] { return route() == "0"; }));
}

// The head unit's audio link is up before the call rings (or comes up before the player listens):
// no link event follows, and the tone plays all the same.
TEST_F(HfgAudioRouterTest, ACallToneStartsOnAnAudioLinkThatIsAlreadyUp) {
    const std::string wav = testkit::root() + "/ring4.wav";
    const auto samples = writeWav(wav, 6000, 6000);
    ASSERT_NO_FATAL_FAILURE(start(ConnectionMode::nad, kNoCodecNegotiation));
    EXPECT_EQ(HfgAudioRouter::setRingtonePath4Hu(wav), 0);
    btkit::CmgrInjection up;
    up.address = kHeadUnit;
    up.event = CMEVENT_AUDIO_LINK_CON;
    btkit::injectCmgr(up);
    settle();
    ASSERT_EQ(m_sink->total(), 0u);

    indicate(nad, HfGwIndicator::callSetup, 1);
    ASSERT_TRUE(spin([&] { return m_sink->kept().size() > samples.size(); })) << "no tone";
    const auto out = m_sink->kept();
    EXPECT_TRUE(std::equal(samples.begin(), samples.end(), out.begin()));

    // The player hears the link go down.
    oswtest::LogCapture log;
    btkit::CmgrInjection down = up;
    down.event = CMEVENT_AUDIO_LINK_DIS;
    btkit::injectCmgr(down);
    EXPECT_TRUE(toneStops(log, "Ringtone::workingThread() Go idle"));
}

TEST_F(HfgAudioRouterTest, WithoutAFileTheCallToneNeitherSpinsNorWrites) {
    ASSERT_NO_FATAL_FAILURE(start(ConnectionMode::nad, kNoCodecNegotiation));
    EXPECT_EQ(HfgAudioRouter::setRingtonePath4Hu(testkit::root() + "/missing.wav"), 0);
    indicate(nad, HfGwIndicator::callSetup, 1);
    EXPECT_TRUE(spin([&] { return route() == "2"; }));
    spin([] { return false; }, 300ms);
    EXPECT_EQ(m_sink->total(), 0u);
    indicate(nad, HfGwIndicator::callSetup, 0);
    settle();
    // Destroying the router ends the player's thread.
    router.reset();
}

TEST_F(HfgAudioRouterTest, AUserPreviewPlaysOnceAndIsRefusedDuringACall) {
    const std::string wav = testkit::root() + "/ring2.wav";
    const auto samples = writeWav(wav, 5000, 900000);  // a length field beyond the file
    ASSERT_NO_FATAL_FAILURE(start(ConnectionMode::nad, kNoCodecNegotiation));
    EXPECT_EQ(HfgAudioRouter::playRingtoneOnHu(testkit::root() + "/missing.wav"), Status::invalidParam);
    EXPECT_EQ(HfgAudioRouter::playRingtoneOnHu(wav), Status::pending);
    EXPECT_TRUE(spin([&] { return btkit::calls("CMGR_RemoveAudioLink").size() == 1; }));
    ASSERT_TRUE(spin([&] { return m_sink->drained(); }));  // written before the link was removed
    const auto out = m_sink->kept();
    ASSERT_GE(out.size(), samples.size());
    EXPECT_TRUE(std::equal(samples.begin(), samples.end(), out.begin()));
    EXPECT_EQ(secondPass(out, samples), 0u) << "a preview plays once";

    indicate(nad, HfGwIndicator::call, 1);
    settle();
    EXPECT_EQ(HfgAudioRouter::playRingtoneOnHu(wav), Status::busy);
}

TEST_F(HfgAudioRouterTest, APhoneRingingInBandIsLeftAloneUnlessSilenced) {
    phone.clearRules("getGatewayFeatures");
    phone.on("getGatewayFeatures")
        .reply(I::FeaturesResult{Status::success, {hf::HfGwFeature::threeWay, hf::HfGwFeature::inBandRing}});
    const std::string wav = testkit::root() + "/ring3.wav";
    writeWav(wav, 3000, 3000);
    ASSERT_NO_FATAL_FAILURE(start(ConnectionMode::phone, kNoCodecNegotiation));
    ASSERT_TRUE(spin([&] { return phone.count("getGatewayFeatures") == 1; }));
    settle();
    EXPECT_EQ(HfgAudioRouter::setRingtonePath4Hu(wav), 0);
    btkit::clearCalls();

    indicate(phone, HfGwIndicator::callSetup, 1);
    settle();
    EXPECT_EQ(route(), "x");  // neither a local tone nor an audio link
    EXPECT_TRUE(btkit::calls("CMGR_CreateAudioLink").empty());
    EXPECT_EQ(m_sink->total(), 0u);

    HfgAudioRouter::setBthSilent(true);  // fades the phone's in-band tone out
    ASSERT_TRUE(spin([&] { return phoneAudio.count("fadeOut") == 1; }));
    EXPECT_TRUE(phoneAudio.calls("fadeOut")[0].arg<bool>());
    indicate(phone, HfGwIndicator::callSetup, 0);
    indicate(phone, HfGwIndicator::callSetup, 1);  // silent: the head unit's link opens, still no tone
    EXPECT_TRUE(spin([] { return !btkit::calls("CMGR_CreateAudioLink").empty(); }));
    EXPECT_EQ(route(), "x");
    HfgAudioRouter::setBthSilent(false);
}

TEST_F(HfgAudioRouterTest, TheAudioLinkNegotiatesTheCodecOnlyWithAUnitThatSupportsIt) {
    const struct {
        const char* name;
        uint32_t features;
        const char* codecs;
        std::vector<std::string> heard;
        std::vector<uint8_t> wbs;  // parameters of the wide-band speech command
    } cases[] = {
        {"codec negotiation, mSBC", btkit::kUnitFeatures, "AT+BAC=1,2", {"+BCS: 2"}, {1, 2, 0}},
        {"codec negotiation, CVSD only", btkit::kUnitFeatures, "AT+BAC=1", {}, {0, 2, 0}},
        {"no codec negotiation", kNoCodecNegotiation, nullptr, {}, {0, 2, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        ASSERT_NO_FATAL_FAILURE(start(ConnectionMode::nad, c.features));
        if (c.codecs != nullptr) {
            say(c.codecs);
            ASSERT_TRUE(spin([&] { return !since().empty(); }));
        }
        btkit::clearVendorCommands();
        m_mark = btkit::hfgUnitReceived(0).size();
        indicate(nad, HfGwIndicator::callSetup, 1);  // the call tone asks for the head unit's audio link
        ASSERT_TRUE(spin([&] { return route() == "2"; }));
        settle();
        std::vector<std::string> heard;
        for (const auto& line : since()) {
            if (line.rfind("+BCS", 0) == 0) {
                heard.push_back(line);
            }
        }
        EXPECT_EQ(heard, c.heard);
        if (!c.heard.empty()) {
            EXPECT_TRUE(btkit::calls("CMGR_CreateAudioLink").empty()) << "opened before the unit answered";
            say("AT+BCS=2");
            settle();
        }
        ASSERT_TRUE(spin([] { return !btkit::calls("CMGR_CreateAudioLink").empty(); }));
        const auto vendor = btkit::vendorCommands();
        ASSERT_FALSE(vendor.empty());
        EXPECT_EQ(vendor.front().opcode, 0xFC7E);
        EXPECT_EQ(vendor.front().parms, c.wbs);
    }
}

TEST(HfgAudioRouterInstances, AThirdLinkTakesOverTheSecondInstanceAndTheDisplacedChannelIsIgnored) {
    btkit::reset();
    tarn::armi::IoService io;
    AudioSwitch audioSwitch{io};
    HfgAudioRouter router(io);
    HfgChannel headUnit{}, handset{}, third{};
    router.onHfConnectionReq(&headUnit, hf::HfDeviceType::headunit);
    router.onHfConnectionReq(&handset, hf::HfDeviceType::headset);
    router.onHfConnectionReq(&third, hf::HfDeviceType::headunit);
    EXPECT_EQ(router.getInst(&headUnit), 0u);
    EXPECT_EQ(router.getInst(&third), 1u);
    EXPECT_EQ(router.getInst(&handset), 65535u);
    EXPECT_EQ(router.getFree(), -1);
    unsigned index = 9;
    ASSERT_TRUE(router.isAcceptAllowed(index));
    EXPECT_EQ(index, 1u);  // the newest request carries the accept condition

    // Events of the displaced channel change nothing of the instance that now holds the slot.
    HfgCallbackParms parms{};
    parms.p.codecs = 3;
    router.onHfUnitCodecs(&handset, &parms);
    router.onSelectedCodecInd(&handset, &parms);
    router.onServiceDisconnected(&handset, &parms);
    router.onCallHangUp(&handset);
    EXPECT_EQ(router.getInst(&third), 1u);
    EXPECT_TRUE(router.isAcceptAllowed(index));
    EXPECT_EQ(index, 1u);
    router.onServiceDisconnected(&third, &parms);
    EXPECT_EQ(router.getFree(), 1);
    EXPECT_FALSE(router.isAcceptAllowed(index));
    btkit::reset();
}

}  // namespace
