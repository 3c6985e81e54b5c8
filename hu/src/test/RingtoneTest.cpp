// The ring-tone player against sound devices that stop playing, suspend or refuse every write, and
// ring files that hold no tone: the loop (this test's thread) and the router's end answer within a
// second whatever the device does, and only a regular file that holds samples replaces the tone
// held. A device that takes nothing at all: OutsideWaitSweepTest.cpp.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hu/src/test/HfgAudioFixture.h"
#include "simulator/sound/SoundDevice.h"
#include "util/StopSignalDescriptor.h"
#include "util/tarn_time.h"

namespace {

using namespace std::chrono_literals;
using hf::HfGwIndicator;
using hutest::kAnswer;
using hutest::kNoCodecNegotiation;
using hutest::SoundDeviceTest;
using hutest::timed;
using hutest::Watchdog;
using hutest::writeWav;
using util::ConnectionMode;
using util::Status;

// The stop signals blocked in this thread (and the threads it starts) while it lives.
class StopSignalsBlocked {
public:
    StopSignalsBlocked() {
        pthread_sigmask(SIG_SETMASK, nullptr, &m_previous);
        util::blockStopSignals();
    }
    ~StopSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &m_previous, nullptr); }
    StopSignalsBlocked(const StopSignalsBlocked&) = delete;
    StopSignalsBlocked& operator=(const StopSignalsBlocked&) = delete;

private:
    sigset_t m_previous;
};

class RingtoneTest : public SoundDeviceTest {
protected:
    // A preview of three periods plays into a card that has stopped playing: it holds them all.
    void preview() {
        const std::string wav = testkit::root() + "/ring-preview.wav";
        writeWav(wav, 3 * 3200, 3 * 3200);
        ASSERT_NO_FATAL_FAILURE(start(ConnectionMode::nad, kNoCodecNegotiation));
        simsound::setMode(TARN_SOUND_STALLS);
        btkit::clearCalls();
        ASSERT_EQ(HfgAudioRouter::playRingtoneOnHu(wav), Status::pending);
        tarn_sound_control* card = simsound::device();
        ASSERT_TRUE(spin([&] { return card->frames.load() == 3 * 1600; })) << card->frames.load();
    }
};

// A preview of three periods on a card that has stopped playing: the player waits for the card
// to play what it holds before it closes the link, and only as long as the seam's clock says.
TEST_F(RingtoneTest, APreviewEndsOnceTheCardPlayedWhatItHolds) {
    ASSERT_NO_FATAL_FAILURE(useSoundCard());
    oswtest::LogCapture log;
    ASSERT_NO_FATAL_FAILURE(preview());
    ASSERT_TRUE(log.waitFor("Ringtone::stop() ALSA STOP"));
    spin([] { return false; }, 100ms);
    EXPECT_TRUE(btkit::calls("CMGR_RemoveAudioLink").empty()) << "closed before the card played the tone";
    simsound::setMode(TARN_SOUND_TAKES);
    tarn_time_advance_ms(1000);
    EXPECT_TRUE(spin([] { return btkit::calls("CMGR_RemoveAudioLink").size() == 1; }));
}

// The router ends while a preview's end waits for the card: nothing is called out of the player
// any more (the kit's handler and the router are going).
TEST_F(RingtoneTest, TheRoutersEndCallsNothingOutOfThePlayer) {
    ASSERT_NO_FATAL_FAILURE(useSoundCard());
    oswtest::LogCapture log;
    ASSERT_NO_FATAL_FAILURE(preview());
    ASSERT_TRUE(log.waitFor("Ringtone::stop() ALSA STOP"));
    log.clear();
    router.reset();
    EXPECT_TRUE(playerEnds(log));
    for (const auto& text : log.texts()) {
        // neither the player's removal of the link nor the router's
        EXPECT_EQ(text.find("=CMGR_RemoveAudioLink()"), std::string::npos) << text;
    }
}

// A card that suspends and then answers every resume with "try again" keeps the player asking, but
// not beyond the end: the router's end comes within the bound, and the player with it.
TEST_F(RingtoneTest, ACardStillWakingIsNotAskedBeyondTheEnd) {
    ASSERT_NO_FATAL_FAILURE(useSoundCard());
    tarn_sound_control* card = simsound::device();
    ASSERT_NO_FATAL_FAILURE(ring([&] { return card->frames.load() > 0; }));
    card->stillWaking = 1;
    card->suspend = 1;
    oswtest::LogCapture log;
    ASSERT_TRUE(testkit::waitUntil([&] { return card->resumes.load() > 0; }, 5s)) << "no resume";
    {
        Watchdog watchdog([card] { card->stillWaking = 0; });
        EXPECT_LT(timed([&] { router.reset(); }), kAnswer);
        EXPECT_TRUE(log.contains("Ringtone::workingThread() end"));
    }
    card->stillWaking = 0;
    EXPECT_TRUE(playerEnds(log));
}

// A card that refuses every write is asked again once per pause on the seam's clock, and the
// refusal is logged once, not at every try; once it takes samples again, that is logged.
TEST_F(RingtoneTest, ACardThatRefusesEveryWriteIsAskedOncePerPause) {
    ASSERT_NO_FATAL_FAILURE(useSoundCard());
    tarn_sound_control* card = simsound::device();
    oswtest::LogCapture log;
    ASSERT_NO_FATAL_FAILURE(ring([&] { return card->frames.load() > 0; }));
    const int waiting = tarn_time_waiters();
    simsound::setMode(TARN_SOUND_FAILS);
    const auto pausing = [&] { return tarn_time_waiters() > waiting; };
    ASSERT_TRUE(testkit::waitUntil(pausing, 5s)) << "the player does not pause after a refused write";
    for (int i = 0; i < 3; ++i) {
        const long tries = card->transfers.load();
        tarn_time_advance_ms(100);
        ASSERT_TRUE(testkit::waitUntil([&] { return card->transfers.load() > tries && pausing(); }, 5s));
        EXPECT_EQ(card->transfers.load(), tries + 1);
    }
    std::size_t refusals = 0;
    for (const auto& text : log.texts()) {
        refusals += text.find("writei: ") != std::string::npos;
    }
    EXPECT_EQ(refusals, 1u);
    simsound::setMode(TARN_SOUND_TAKES);
    tarn_time_advance_ms(100);
    // the first refusal and one at each of the three pauses
    const std::string again = "Ringtone::playStep() the device takes samples again after ";
    ASSERT_TRUE(log.waitFor(again));
    for (const auto& text : log.texts()) {
        if (text.rfind(again, 0) == 0) {
            EXPECT_GE(std::stoi(text.substr(again.size())), 4) << text;
        }
    }
}

// Only a regular file that holds samples replaces the tone held; loading any other returns at once,
// the user's preview of it is refused, and the call rings with the tone held.
TEST_F(RingtoneTest, OnlyARegularFileWithSamplesReplacesTheToneHeld) {
    const std::string held = testkit::root() + "/ring-held.wav";
    const auto samples = writeWav(held, 6400, 6400);
    ASSERT_NO_FATAL_FAILURE(start(ConnectionMode::nad, kNoCodecNegotiation));
    ASSERT_EQ(HfgAudioRouter::setRingtonePath4Hu(held), 0);
    Ringtone::RingtoneBuffer& tone = router->getAudioRouter().ringtone().buffer();
    const auto bytes = [](const std::string& path, const std::string& content) {
        std::ofstream(path, std::ios::binary) << content;
    };
    std::string header(44, '\0');
    header[40] = static_cast<char>(0xE8);  // 1000 bytes of samples
    header[41] = 0x03;
    const struct {
        const char* name;
        std::function<void(const std::string&)> make;
    } cases[] = {
        {"shorter than its header", [&](const std::string& p) { bytes(p, header.substr(0, 20)); }},
        {"a header alone", [&](const std::string& p) { bytes(p, header); }},
        {"a length of 0",
         [&](const std::string& p) { bytes(p, std::string(44, '\0') + std::string(100, 'x')); }},
        {"a folder", [](const std::string& p) { ::mkdir(p.c_str(), 0700); }},
        {"a FIFO with no writer", [](const std::string& p) { ::mkfifo(p.c_str(), 0600); }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = testkit::root() + "/ring-bad" + std::to_string(++n) + ".wav";
        c.make(path);
        // A reader blocked on the FIFO is let go by a writer that comes and goes.
        Watchdog watchdog([path] { ::close(::open(path.c_str(), O_WRONLY | O_NONBLOCK)); });
        EXPECT_LT(timed([&] { EXPECT_EQ(HfgAudioRouter::setRingtonePath4Hu(path), 0); }), kAnswer);
        EXPECT_EQ(tone.path(), held);
        EXPECT_EQ(tone.length(), samples.size());
        EXPECT_LT(timed([&] { EXPECT_EQ(HfgAudioRouter::playRingtoneOnHu(path), Status::invalidParam); }),
                  kAnswer);
        EXPECT_EQ(tone.path(), held);
    }
    indicate(nad, HfGwIndicator::callSetup, 1);
    ASSERT_TRUE(spin([&] { return m_sink->kept().size() >= samples.size(); })) << "no tone";
    const auto out = m_sink->kept();
    EXPECT_TRUE(std::equal(samples.begin(), samples.end(), out.begin()));
}

// The program that ALSA's pipe device starts begins with no signal blocked, though every thread of
// the daemon holds the stop signals blocked. ALSA starts it through popen, which runs no fork
// handler. The program is grep itself (the shell execs it), which reads its own mask and then takes
// what it is played: a shell's mask says nothing, as the shell waits for its children with none
// blocked and starts them with none.
TEST_F(RingtoneTest, TheProgramOfAPipeDeviceStartsWithNoSignalBlocked) {
    const std::string mask = testkit::root() + "/pipe-device-mask";
    useConfig(
        "pcm.!default {\n type file\n slave.pcm { type null }\n file \"|exec grep --line-buffered -h "
        "SigBlk /proc/self/status - >" +
        mask + "\"\n format \"raw\"\n}\n");
    {
        // as in a daemon, whose threads all hold them blocked
        StopSignalsBlocked blocked;
        ASSERT_NO_FATAL_FAILURE(start(ConnectionMode::nad, kNoCodecNegotiation));
    }
    std::string line;
    ASSERT_TRUE(testkit::waitUntil(
        [&] {
            std::ifstream in(mask);
            return static_cast<bool>(std::getline(in, line));
        },
        5s));
    EXPECT_EQ(line, "SigBlk:\t0000000000000000");
}

}  // namespace
