// Runs the simulated LTE module until SIGINT/SIGTERM:
//   modemsim [--link /dev/ttyACM0] [--model TOBY-L210] [--sim ready|pin|puk|absent]
//            [--control /tmp/modemsim.ctl] [--trace on]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "simulator/modem/CallModel.h"
#include "simulator/modem/ControlChannel.h"
#include "simulator/modem/ModemSim.h"
#include "simulator/modem/NetworkModel.h"
#include "simulator/modem/PacketModel.h"
#include "simulator/modem/PhonebookModel.h"
#include "simulator/modem/SmsModel.h"
#include "util/SysPath.h"

namespace {
// A signal handler may do very little, so it only sets this flag and main() polls it.
volatile std::sig_atomic_t g_stop = 0;
void onSignal(int) {
    g_stop = 1;
}
}  // namespace

int main(int argc, char** argv) {
    std::string link = "/dev/ttyACM0";
    std::string model = "TOBY-L210";
    std::string sim = "pin";
    std::string control = "/tmp/modemsim.ctl";
    std::string simDetect;
    int phonebook = 0;
    bool trace = false;
    // Arguments are taken as pairs of name and value; testing i + 1 keeps the value's index inside
    // argv.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--link") == 0) {
            link = argv[i + 1];
        } else if (std::strcmp(argv[i], "--model") == 0) {
            model = argv[i + 1];
        } else if (std::strcmp(argv[i], "--sim") == 0) {
            sim = argv[i + 1];
        } else if (std::strcmp(argv[i], "--control") == 0) {
            control = argv[i + 1];
        } else if (std::strcmp(argv[i], "--phonebook") == 0) {
            // Text that does not start with a number gives 0.
            phonebook = std::atoi(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--sim-detect") == 0) {
            simDetect = argv[i + 1];
        } else if (std::strcmp(argv[i], "--trace") == 0) {
            trace = std::strcmp(argv[i + 1], "on") == 0;
        } else {
            std::fprintf(
                stderr,
                "usage: %s [--link PATH] [--model NAME] [--sim ready|pin|puk|absent] [--control PATH] "
                "[--phonebook N] [--sim-detect PATH] [--trace on|off]\n",
                argv[0]);
            return 2;
        }
    }
    modemsim::ModemSim modem(link);
    modem.setModel(model);
    {
        // The SIM fields are plain public members, so they are changed under the modem's mutex;
        // the block releases it before the setup goes on.
        std::lock_guard<std::mutex> lock(modem.mutex());
        auto& card = modem.sim();
        card.present = sim != "absent";
        // Words other than ready, puk and absent end in Pin, which is also the default.
        card.state = sim == "ready"    ? modemsim::SimCard::State::Ready
                     : sim == "puk"    ? modemsim::SimCard::State::Puk
                     : sim == "absent" ? modemsim::SimCard::State::Absent
                                       : modemsim::SimCard::State::Pin;
        // With "ready" the lock is off, so SimCard::restart() returns to Ready; with "pin" a
        // restart asks for the PIN again.
        card.scLock = sim != "ready";
    }
    if (!simDetect.empty()) {
        modem.setSimDetectLine(simDetect);
    }
    // Calls, sms, network and packet are also handed to the control channel further down, so that
    // it acts on the same objects the modem uses.
    auto calls = std::make_shared<modemsim::CallModel>(modem);
    auto sms = std::make_shared<modemsim::SmsModel>();
    modem.addModel(calls);
    auto network = std::make_shared<modemsim::NetworkModel>();
    modem.addModel(network);
    auto packet = std::make_shared<modemsim::PacketModel>(modem);
    packet->setReportActivation(true);
    modem.addModel(packet);
    modem.addModel(sms);
    auto book = std::make_shared<modemsim::PhonebookModel>();
    book->fill(phonebook);
    modem.addModel(book);
    modem.addModel(std::make_shared<modemsim::SapModel>());
    if (trace) {
        // Each multiplexed command line as "modemsim: Mux<dlci> <line>", each start-up step as
        // "modemsim: step <step>".
        modem.mux().setLineTrace([](uint8_t dlci, const std::string& line) {
            std::printf("modemsim: Mux%d %s\n", dlci, line.c_str());
            // Output to a pipe or a file is buffered in blocks; flushing makes each trace line
            // visible at once.
            std::fflush(stdout);
        });
        modem.setStepTrace([](const std::string& step) {
            std::printf("modemsim: step %s\n", step.c_str());
            std::fflush(stdout);
        });
    }
    // The SIM state, models and traces are all set before this point, so the modem starts with its
    // full setup.
    if (!modem.start()) {
        std::fprintf(stderr, "modemsim: cannot create the pseudo-terminal %s\n", util::sysPath(link).c_str());
        return 1;
    }
    modemsim::ControlChannel channel(modem, calls, sms, network, packet);
    if (!channel.start(control)) {
        std::fprintf(stderr, "modemsim: cannot create the control socket %s\n",
                     util::sysPath(control).c_str());
        // The modem is already running when the control socket fails, so it is stopped before
        // leaving.
        modem.stop();
        return 1;
    }
    // Installed before the ready line is printed: a program that waits for that line can send
    // SIGTERM at once and still get the orderly stop below.
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    std::printf("modemsim: %s ready, control %s\n", util::sysPath(link).c_str(),
                channel.socketPath().c_str());
    std::fflush(stdout);
    while (!g_stop) {
        // A stop request is noticed after about 100 ms at the latest.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The channel was built on the modem, so it stops first, in the reverse order of the starts.
    channel.stop();
    modem.stop();
    return 0;
}
