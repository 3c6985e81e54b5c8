// dovrel's sweep over the calls that can wait on something outside the process
// (testing/OutsideWaits.h): for each, the other end stops taking or giving, and the loop (this
// test's thread, which runs the controller's bring-up as the activation does) answers within a
// second.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <asio/io_service.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "bluesdk-linux/bluesdk_port.h"
#include "phone/src/PhoneDeviceDb.h"
#include "phone/src/btcfg.h"
#include "phone/src/test/CsrBringUpFiles.h"
#include "simulator/btkit/BtKitControl.h"
#include "simulator/controllers/FakeCsr.h"
#include "testing/OutsideWaits.h"
#include "testing/WaitUntil.h"
#include "util/tarn_time.h"

namespace dovrelsweep {

using namespace std::chrono_literals;
using controllers::FakeCsr;

constexpr long kAnswerMs = 1000;
// The bring-up's own waits at a twentieth of their time: a chip that stops answering holds it
// 6.5 s, here a third of a second.
constexpr double kBringUpScale = 0.05;

// How long f takes, in milliseconds.
template <class F>
long took(F f) {
    const auto begin = std::chrono::steady_clock::now();
    f();
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin)
            .count());
}

// From 3 s on, runs `release` every 100 ms until it goes: a wait without a bound in the code under
// test ends all the same, and the test fails on the time it took instead of hanging.
class Rescue {
public:
    explicit Rescue(std::function<void()> release)
        : m_thread([this, release = std::move(release)] {
              std::unique_lock<std::mutex> lock(m_mutex);
              for (auto wait = 3000ms; !m_done.wait_for(lock, wait, [this] { return m_gone; });
                   wait = 100ms) {
                  release();
              }
          }) {}
    ~Rescue() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_gone = true;
        }
        m_done.notify_all();
        m_thread.join();
    }
    Rescue(const Rescue&) = delete;
    Rescue& operator=(const Rescue&) = delete;

private:
    std::mutex m_mutex;
    std::condition_variable m_done;
    bool m_gone = false;
    std::thread m_thread;
};

// A FIFO in the place of a file of the bring-up while it lives; nobody opens its other end.
class FifoInPlace {
public:
    explicit FifoInPlace(const std::string& path) : m_path(phonetest::csrPath(path)) {
        ::unlink(m_path.c_str());
        EXPECT_EQ(::mkfifo(m_path.c_str(), 0600), 0) << m_path;
    }
    ~FifoInPlace() { ::unlink(m_path.c_str()); }
    FifoInPlace(const FifoInPlace&) = delete;
    FifoInPlace& operator=(const FifoInPlace&) = delete;

    // An open that waits for the other end has it for a moment.
    void comeAndGo() const {
        const int reader = ::open(m_path.c_str(), O_RDONLY | O_NONBLOCK);
        const int writer = ::open(m_path.c_str(), O_WRONLY | O_NONBLOCK);
        for (int fd : {writer, reader}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }

private:
    std::string m_path;
};

// The controller's port as a terminal of the test: output held (as flow control holds it) or not.
class PortHold {
public:
    PortHold()
        : m_fd(::open(phonetest::csrPath(phonetest::kCsrPort).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {
        EXPECT_GE(m_fd, 0);
        hold(true);
    }
    ~PortHold() {
        hold(false);
        ::close(m_fd);
    }
    PortHold(const PortHold&) = delete;
    PortHold& operator=(const PortHold&) = delete;

    void hold(bool on) const { EXPECT_EQ(::tcflow(m_fd, on ? TCOOFF : TCOON), 0); }

private:
    const int m_fd;
};

std::atomic<bool> g_initialized{false};

void onGlobalEvent(const BtEvent* event) {
    if (event->eType == BTEVENT_HCI_INITIALIZED) {
        g_initialized = true;
    }
}

class DovrelOutsideWaitSweep : public ::testing::Test {
protected:
    void SetUp() override {
        btkit::reset();
        tarn_time_set_scale(kBringUpScale);
    }
    void TearDown() override {
        tarn_time_set_scale(0);
        UART_SetBringUp(nullptr);
        btkit::reset();
    }

    // The bring-up as the activation runs it on the loop: it ends within the bound.
    int bringUp() {
        int result = 1;
        EXPECT_LT(took([&] {
                      BtChipConfig cfg{};
                      result = csr_bringUp(&cfg);
                  }),
                  kAnswerMs);
        return result;
    }

public:
    // The controller's port takes no byte (output held) when the bring-up starts.
    void controllerPortHeld() {
        FakeCsr chip;
        ASSERT_TRUE(phonetest::prepareCsrBringUp(chip));
        const PortHold port;
        {
            const Rescue rescue([&] { port.hold(false); });
            EXPECT_EQ(bringUp(), -1);
        }
        EXPECT_EQ(chip.bytesFromHost(), 0u);
    }

    // The chip takes every request but answers none; it keeps sending events of its own instead.
    void controllerNeverAnswers() {
        FakeCsr chip;
        ASSERT_TRUE(phonetest::prepareCsrBringUp(chip));
        chip.setBabbling(true);
        {
            const Rescue rescue([&] { chip.setBabbling(false); });
            EXPECT_EQ(bringUp(), -1);
        }
        const auto steps = chip.steps();
        EXPECT_NE(std::find(steps.begin(), steps.end(), "HCI 1001"), steps.end()) << "no attempt asked";
    }

    // The reset line is a FIFO that no reader opens: the chip is brought up without it.
    void resetLineFifo() {
        FakeCsr chip;
        ASSERT_TRUE(phonetest::prepareCsrBringUp(chip));
        const FifoInPlace fifo(phonetest::kCsrReset);
        const Rescue rescue([&] { fifo.comeAndGo(); });
        (void)bringUp();
        EXPECT_FALSE(chip.steps().empty()) << "the bring-up did not go on to the chip";
    }

    // Each file the bring-up reads is a FIFO that no writer opens, in turn.
    void controllerFileFifo() {
        for (const char* file : {phonetest::kCsrCheckFile, phonetest::kCsrPatchFile, phonetest::kCsrBoard,
                                 phonetest::kCsrDeviceFile}) {
            SCOPED_TRACE(file);
            FakeCsr chip;
            ASSERT_TRUE(phonetest::prepareCsrBringUp(chip));
            const FifoInPlace fifo(file);
            const Rescue rescue([&] { fifo.comeAndGo(); });
            EXPECT_EQ(bringUp(), -1);
        }
    }

    // After the bring-up the kit speaks H4 over the port; the port stops taking bytes and the loop
    // sends an HCI command.
    void kitUartHeld() {
        FakeCsr chip;
        ASSERT_TRUE(phonetest::prepareCsrBringUp(chip));
        asio::io_service io;
        PhoneDeviceDb database(io, "/data/");  // the kit opens it once the controller is up
        btkit::setTransport(btkit::Transport::H4);
        UART_SetBringUp(csr_uartBringUp);
        g_initialized = false;
        BtHandler handler{onGlobalEvent, 0};
        ASSERT_TRUE(OS_Init());
        ASSERT_EQ(ME_RegisterGlobalHandler(&handler), BT_STATUS_SUCCESS);
        ASSERT_TRUE(testkit::waitUntil([] { return g_initialized.load(); }, 5000ms));
        MeCommandToken token{};  // until the kit has ended
        token.callback = onGlobalEvent;
        token.in.hciCommand = 0x1405;  // Read RSSI
        token.in.parmLen = 2;
        {
            const PortHold port;
            const Rescue rescue([&] { port.hold(false); });
            EXPECT_LT(took([&] { EXPECT_EQ(ME_SendHciCommandSync(&token), BT_STATUS_FAILED); }), kAnswerMs);
        }
        OS_Deinit();
        (void)ME_UnregisterGlobalHandler(&handler);
    }
};

TEST_F(DovrelOutsideWaitSweep, EveryWaitOfDovrelLeavesTheLoopAnswering) {
    const std::map<std::string, void (DovrelOutsideWaitSweep::*)()> cases = {
        {"controller port held", &DovrelOutsideWaitSweep::controllerPortHeld},
        {"controller never answers", &DovrelOutsideWaitSweep::controllerNeverAnswers},
        {"reset line FIFO", &DovrelOutsideWaitSweep::resetLineFifo},
        {"controller file FIFO", &DovrelOutsideWaitSweep::controllerFileFifo},
        {"kit UART held", &DovrelOutsideWaitSweep::kitUartHeld},
    };
    std::set<std::string> swept;
    for (const testkit::OutsideWait& wait : testkit::kOutsideWaits) {
        if (std::string(wait.daemon) != "dovrel" || wait.sweep[0] == '\0') {
            continue;
        }
        SCOPED_TRACE(wait.call);
        const auto found = cases.find(wait.sweep);
        ASSERT_NE(found, cases.end()) << "no case \"" << wait.sweep << "\"";
        ASSERT_TRUE(swept.insert(wait.sweep).second)
            << "\"" << wait.sweep << "\" is named by another row too";
        TearDown();
        SetUp();
        (this->*found->second)();
    }
    EXPECT_EQ(swept.size(), cases.size()) << "a case that no listed call names";
}

}  // namespace dovrelsweep
