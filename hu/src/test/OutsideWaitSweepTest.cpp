// marlend's sweep over the calls that can wait on something outside the process
// (testing/OutsideWaits.h): for each, the other end stops taking or giving, and the loop (this
// test's thread) still answers within a second.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "bluesdk-linux/bcm_bringup.h"
#include "hu/src/HandsetProxy.h"
#include "hu/src/test/HfgAudioFixture.h"
#include "proxies/DiagnosticInterface.h"
#include "proxies/DiagnosticProxy.h"
#include "simulator/controllers/BringUpEnv.h"
#include "simulator/controllers/FakeBroadcom.h"
#include "simulator/pty/SimPty.h"
#include "testing/DaemonProcess.h"
#include "testing/OutsideWaitSweep.h"

namespace {

using namespace std::chrono_literals;
using controllers::BringUpFiles;
using controllers::FakeBroadcom;
using hf::HfGwIndicator;
using hutest::kAnswer;
using hutest::kNoCodecNegotiation;
using hutest::SoundDeviceTest;
using hutest::timed;
using hutest::Watchdog;
using hutest::writeWav;
using util::ConnectionMode;
using util::Status;

// A FIFO in place of the file at the system path while it lives; a reader or writer that comes and
// goes lets go of one that waits for the other end.
class FifoAt {
public:
    explicit FifoAt(const std::string& systemPath) : m_path(testkit::prepare(systemPath)) {
        ::unlink(m_path.c_str());
        ::mkfifo(m_path.c_str(), 0600);
    }
    ~FifoAt() { ::unlink(m_path.c_str()); }
    FifoAt(const FifoAt&) = delete;
    FifoAt& operator=(const FifoAt&) = delete;

    const std::string& path() const { return m_path; }
    void comeAndGo() const {
        for (int flags : {O_RDONLY | O_NONBLOCK, O_WRONLY | O_NONBLOCK}) {
            const int fd = ::open(m_path.c_str(), flags);
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }

private:
    std::string m_path;
};

// The controller bring-up's waits (a second for each reply, the reset pulse, the pause at its end)
// on this scale, so that it ends within the loop's bound whenever it gives up once.
constexpr double kBringUpScale = 0.25;
constexpr uint16_t kPatchRecord = 0xFC4C;  // the first record of the sample patch

class OutsideWaitSweep : public SoundDeviceTest {
protected:
    // The loop runs a closure posted to it within the bound.
    void expectLoopAnswers() {
        bool ran = false;
        asio::post(io, [&] { ran = true; });
        EXPECT_LT(timed([&] { spin([&] { return ran; }, kAnswer); }), kAnswer);
        EXPECT_TRUE(ran);
    }

    // The controller bring-up as the activation runs it on the loop: its result, within the bound.
    int bringUp(const std::function<void()>& release) {
        int result = -3;
        Watchdog watchdog(release);
        EXPECT_LT(timed([&] {
                      UartBringUpRecord record{};
                      result = ReconfigureBtChip(&record);
                  }),
                  kAnswer);
        return result;
    }

    // ... ending as against a controller that never answers: no reply in time (0), the time-out
    // logged; then the loop answers.
    void expectBringUpFailsAsSilent(const std::function<void()>& release) {
        oswtest::LogCapture log;
        EXPECT_EQ(bringUp(release), 0);
        EXPECT_TRUE(log.contains("() timeout", OSW_DEBUG_KIND_ERROR));
        expectLoopAnswers();
    }

public:
    // Every line's console copy goes to a terminal held with Ctrl-S while the router serves the
    // head unit.
    void consoleHeld() {
        ASSERT_NO_FATAL_FAILURE(start(ConnectionMode::nad, kNoCodecNegotiation));
        int master = -1;
        int slave = -1;
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        tcflow(slave, TCOOFF);
        const int out = dup(1);
        const int err = dup(2);
        dup2(slave, 1);
        dup2(slave, 2);
        OSW_debugEnableConsole(1);
        // nothing here may write to the test's own output
        std::chrono::milliseconds answered;
        bool heard;
        {
            Watchdog watchdog([&] {
                tcflow(slave, TCOON);
                char buffer[65536];
                (void)fcntl(master, F_SETFL, O_NONBLOCK);
                while (::read(master, buffer, sizeof buffer) > 0) {
                }
            });
            say("AT+CIND?");
            answered = timed([&] { spin([&] { return !since().empty(); }, kAnswer); });
            heard = !since().empty();
        }
        OSW_debugEnableConsole(0);
        dup2(out, 1);
        dup2(err, 2);
        for (int fd : {out, err, slave, master}) {
            ::close(fd);
        }
        EXPECT_LT(answered, kAnswer);
        EXPECT_TRUE(heard) << "the head unit had no answer";
    }

    // marlend itself starts with its console held: it finds no supervisor and ends as on any console,
    // neither the log layer nor the DLT library under it waiting on the terminal.
    void consoleHeldAtStart() {
        int master = -1;
        int slave = -1;
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        tcflow(slave, TCOOFF);
        testkit::DaemonProcess marlend;
        ASSERT_TRUE(marlend.startFunction([&] {
            dup2(slave, 1);
            dup2(slave, 2);
            execl(MARLEND_PATH, MARLEND_PATH, "--debug", static_cast<char*>(nullptr));
            return 127;
        }));
        EXPECT_EQ(marlend.waitExit(10s), 3);
        ::close(slave);
        ::close(master);
    }

    // The DLT daemon reads its FIFO no more, which is full from the start or has a page of room
    // left, and marlend's console is held: libdlt takes what the FIFO holds and then has its lines
    // refused, and marlend still ends as on any console, its exit not waiting for the daemon.
    void dltDaemonStopsReading() {
        for (const int room : {0, 4096}) {
            SCOPED_TRACE("room for " + std::to_string(room) + " bytes");
            const FifoAt fifo("/tmp/dlt");
            const int reader = ::open(fifo.path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            const int writer = ::open(fifo.path().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(reader, 0);
            ASSERT_GE(writer, 0);
            const std::string block(512, 'x');
            while (::write(writer, block.data(), block.size()) > 0) {
            }
            ::close(writer);
            std::string taken(static_cast<std::size_t>(room), '\0');
            ASSERT_EQ(::read(reader, taken.data(), taken.size()), static_cast<ssize_t>(room));
            int filled = 0;
            ASSERT_EQ(ioctl(reader, FIONREAD, &filled), 0);
            consoleHeldAtStart();
            int queued = 0;
            ASSERT_EQ(ioctl(reader, FIONREAD, &queued), 0);
#if !defined(__SANITIZE_THREAD__)  // which leaves DLT out
            if (room > 0) {
                EXPECT_GT(queued, filled) << "libdlt wrote nothing to the FIFO";
            }
#endif
            ::close(reader);
        }
    }

    // The ring-tone path and the user's preview name a FIFO that no writer opens.
    void ringFileFifo() {
        ASSERT_NO_FATAL_FAILURE(start(ConnectionMode::nad, kNoCodecNegotiation));
        const FifoAt fifo("/opt/tarn/ringtones/ring7.wav");
        Watchdog watchdog([&] { fifo.comeAndGo(); });
        EXPECT_LT(timed([&] { HfgAudioRouter::setRingtonePath4Hu(fifo.path()); }), kAnswer);
        EXPECT_LT(
            timed([&] { EXPECT_EQ(HfgAudioRouter::playRingtoneOnHu(fifo.path()), Status::invalidParam); }),
            kAnswer);
    }

    // The sound device stops taking while the call rings: silent mode, the answer of the call
    // (which stops the tone) and the router's end each come back within the bound; the player ends
    // with the router when its waits are its own, else once the device lets it go.
    void deviceTakesNothing(bool soundCard) {
        tarn_sound_control* card = simsound::device();
        if (soundCard) {
            ASSERT_NO_FATAL_FAILURE(useSoundCard());
        } else {
            useFilePcm(4096);  // a pipe of one page: full at the first period written while held
        }
        ASSERT_NO_FATAL_FAILURE(
            ring([&] { return soundCard ? card->frames.load() > 0 : m_sink->total() > 0; }));
        const std::function<void()> release = [&] {
            soundCard ? simsound::setMode(TARN_SOUND_TAKES) : m_sink->hold(false);
        };
        if (soundCard) {
            simsound::setMode(TARN_SOUND_STALLS);
            ASSERT_TRUE(testkit::waitUntil([&] { return card->full.load() != 0; }, 5s))
                << "the card is not full";
        } else {
            m_sink->hold(true);
            ASSERT_TRUE(testkit::waitUntil([&] { return m_sink->queued() >= 3200; }, 5s))
                << "the pipe is not full";
        }
        oswtest::LogCapture log;
        {
            Watchdog watchdog(release);
            EXPECT_LT(timed([] { HfgAudioRouter::setBthSilent(true); }), kAnswer);
            EXPECT_LT(timed([] { HfgAudioRouter::setBthSilent(false); }), kAnswer);
            const std::size_t answered = nad.count("answerCall");
            say("ATA");
            EXPECT_LT(timed([&] {
                          spin([&] {
                              return nad.count("answerCall") > answered &&
                                     log.contains("Ringtone::stopPlaying() Stop");
                          });
                      }),
                      kAnswer);
            expectLoopAnswers();
            EXPECT_LT(timed([&] { router.reset(); }), kAnswer);
            EXPECT_TRUE(!soundCard || log.contains("Ringtone::workingThread() end"));
        }
        release();
        EXPECT_TRUE(playerEnds(log));
    }
    void soundCardStalls() {
        deviceTakesNothing(true);
    }
    void filePipeFull() {
        deviceTakesNothing(false);
    }

    // The handset's control line is a FIFO that no reader opens when the activation switches it on.
    void handsetEnableFifo() {
        const FifoAt fifo(HandsetProxy::enablePath);
        testkit::FakeService<DiagnosticInterface> diagnostic{peers};
        DiagnosticProxy diagnosticProxy{io, "Diagnostic"};
        ASSERT_TRUE(diagnosticProxy.open());
        HandsetProxy handset(io, diagnosticProxy);
        Watchdog watchdog([&] { fifo.comeAndGo(); });
        EXPECT_LT(timed([&] { handset.controlLineEnable(); }), kAnswer);
        expectLoopAnswers();
    }

    // The audio route is a FIFO when the router switches the PCM bus to the ring tone.
    void routeFileFifo() {
        const FifoAt fifo(AudioSwitch::routePath);
        Watchdog watchdog([&] { fifo.comeAndGo(); });
        EXPECT_LT(timed([&] { audioSwitch.switchPcmAlsa(); }), kAnswer);
        expectLoopAnswers();
    }

    // The controller answers the first patch record, then takes no more bytes.
    void controllerStopsTaking() {
        const util::ScopedTimeScale scale(kBringUpScale);
        FakeBroadcom chip;
        const BringUpFiles files(chip, 921600, true, "");
        chip.holdLineAfter(kPatchRecord);
        expectBringUpFailsAsSilent([&] { chip.releaseLine(); });
        const auto ops = chip.opcodes();
        EXPECT_TRUE(!ops.empty() && ops.back() == kPatchRecord) << "not held in the patch";
    }

    // The controller answers nothing from the first record of a long patch on: the bring-up gives
    // up once, not once for each record left.
    void controllerStopsAnswering() {
        const util::ScopedTimeScale scale(kBringUpScale);
        FakeBroadcom chip;
        const BringUpFiles files(chip, 921600, true, "");
        std::string patch;
        for (int i = 0; i < 8; ++i) {
            patch += FakeBroadcom::samplePatch();
        }
        files.writePatch(patch);
        chip.silentFrom(kPatchRecord);
        expectBringUpFailsAsSilent([] {});
    }

    // The reset line is a FIFO that no reader opens, before a controller that never answers.
    void resetLineFifo() {
        const util::ScopedTimeScale scale(kBringUpScale);
        FakeBroadcom chip;
        const BringUpFiles files(chip, 921600, true, "");
        const FifoAt fifo("/dev/tarn/bthu/reset");
        chip.setSilent(true);
        // The line is written twice: what lets the first open go must not leave the second waiting.
        expectBringUpFailsAsSilent([&] {
            fifo.comeAndGo();
            ::unlink(fifo.path().c_str());
        });
    }

    // The controller takes nothing and answers nothing: at the close the bring-up's output still
    // waits in the line, and the close neither waits for it nor leaves it for the controller.
    void outputHeldAtClose() {
        const util::ScopedTimeScale scale(kBringUpScale);
        FakeBroadcom chip;
        const BringUpFiles files(chip, 921600, true, "");
        ASSERT_TRUE(chip.stopTaking());
        expectBringUpFailsAsSilent([] {});
        EXPECT_EQ(chip.takeWhatWaited(), std::vector<uint16_t>{});
    }

    // The patch file, then the settings file, is a FIFO that no writer opens: the bring-up goes on
    // as without that file (no patch: result 0; no settings: the controller keeps its address).
    void bringUpFileFifo() {
        const util::ScopedTimeScale scale(kBringUpScale);
        for (const std::string& path :
             {"/" + std::string(FakeBroadcom::kPatchFile), std::string("/dev/tarn/bthu/btconf.conf")}) {
            SCOPED_TRACE(path);
            FakeBroadcom chip;
            const BringUpFiles files(chip, 921600, true, "addr=00:1a:2b:3c:4d:5e");
            const FifoAt fifo(path);
            const bool patch = path != "/dev/tarn/bthu/btconf.conf";
            EXPECT_EQ(bringUp([&] { fifo.comeAndGo(); }), patch ? 0 : 1);
            const auto ops = chip.opcodes();
            EXPECT_EQ(std::count(ops.begin(), ops.end(), kPatchRecord), patch ? 0 : 1);
            EXPECT_EQ(std::count(ops.begin(), ops.end(), 0xFC01), 0) << "address written";
            expectLoopAnswers();
        }
    }

    // The kit speaks H4 to the controller, which then takes no more: an HCI command the loop sends
    // waits in the line, the next finds the line held; the kit's end neither waits for the output
    // nor leaves it for the controller.
    void kitLineHeld() {
        const util::ScopedTimeScale scale(kBringUpScale);
        FakeBroadcom chip;
        const BringUpFiles files(chip, 921600, true, "");
        struct KitOverH4 {
            KitOverH4() {
                btkit::setTransport(btkit::Transport::H4);
                UART_SetBringUp(ReconfigureBtChip);
            }
            ~KitOverH4() {
                OS_Deinit();
                UART_SetBringUp(nullptr);
                btkit::reset();
            }
        } kit;
        ASSERT_TRUE(OS_Init());
        ASSERT_TRUE(spin([] { return !btkit::calls("DDB_Open").empty(); }));
        ASSERT_TRUE(chip.stopTaking());
        MeCommandToken waits{};
        MeCommandToken held{};
        waits.in.hciCommand = 0xFC1C;
        held.in.hciCommand = 0xFC1E;
        EXPECT_EQ(ME_SendHciCommandSync(&waits), BT_STATUS_PENDING);
        chip.holdLine();
        {
            Watchdog watchdog([&] { chip.releaseLine(); });
            EXPECT_LT(timed([&] { EXPECT_EQ(ME_SendHciCommandSync(&held), BT_STATUS_FAILED); }), kAnswer);
            expectLoopAnswers();
            EXPECT_LT(timed([] { OS_Deinit(); }), kAnswer);
        }
        chip.releaseLine();
        EXPECT_EQ(chip.takeWhatWaited(), std::vector<uint16_t>{});
    }

    // The cradle's serial line is held (its terminal stopped) while the handset is asked whether
    // it sits in the cradle.
    void cradlePortHeld() {
        simpty::Pty cradle;
        ASSERT_TRUE(cradle.open());
        ASSERT_TRUE(cradle.linkAt(HandsetProxy::portPath));
        tcflow(cradle.slave(), TCOOFF);
        testkit::FakeService<DiagnosticInterface> diagnostic{peers};
        DiagnosticProxy diagnosticProxy{io, "Diagnostic"};
        ASSERT_TRUE(diagnosticProxy.open());
        HandsetProxy handset(io, diagnosticProxy);
        ASSERT_TRUE(handset.serialInit());
        for (int i = 0; i < 50; ++i) {
            EXPECT_LT(timed([&] { handset.getHeadsetPresence([](bool) {}); }), kAnswer);
        }
        expectLoopAnswers();
        tcflow(cradle.slave(), TCOON);
    }

    std::function<void()> fresh(void (OutsideWaitSweep::*run)());
};

// Each case on a fixture of its own.
std::function<void()> OutsideWaitSweep::fresh(void (OutsideWaitSweep::*run)()) {
    return [this, run] {
        TearDown();
        SetUp();
        (this->*run)();
    };
}

// The layers every daemon shares are swept here, in marlend.
TEST_F(OutsideWaitSweep, EveryWaitOfTheSharedLayersLeavesTheLoopAnswering) {
    const testkit::OutsideWaitCases cases = {
        {"console held", fresh(&OutsideWaitSweep::consoleHeld)},
        {"console held at start", fresh(&OutsideWaitSweep::consoleHeldAtStart)},
        {"DLT daemon stops reading", fresh(&OutsideWaitSweep::dltDaemonStopsReading)},
    };
    testkit::sweepOutsideWaits("every daemon", cases);
}

TEST_F(OutsideWaitSweep, EveryWaitOfMarlendLeavesTheLoopAnswering) {
    const testkit::OutsideWaitCases cases = {
        {"ring file FIFO", fresh(&OutsideWaitSweep::ringFileFifo)},
        {"sound card stalls", fresh(&OutsideWaitSweep::soundCardStalls)},
        {"file device pipe full", fresh(&OutsideWaitSweep::filePipeFull)},
        {"handset enable line FIFO", fresh(&OutsideWaitSweep::handsetEnableFifo)},
        {"route file FIFO", fresh(&OutsideWaitSweep::routeFileFifo)},
        {"cradle port held", fresh(&OutsideWaitSweep::cradlePortHeld)},
        {"controller stops taking", fresh(&OutsideWaitSweep::controllerStopsTaking)},
        {"controller stops answering", fresh(&OutsideWaitSweep::controllerStopsAnswering)},
        {"reset line FIFO", fresh(&OutsideWaitSweep::resetLineFifo)},
        {"output held at close", fresh(&OutsideWaitSweep::outputHeldAtClose)},
        {"bring-up file FIFO", fresh(&OutsideWaitSweep::bringUpFileFifo)},
        {"kit's line held", fresh(&OutsideWaitSweep::kitLineHeld)},
    };
    testkit::sweepOutsideWaits("marlend", cases);
}

}  // namespace
