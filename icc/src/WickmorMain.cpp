// wickmor: the vehicle link (rpmsg), the external supervisor service and the diagnostic service.
#include <chrono>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include "debug/OSW_debug.h"
#include "icc/src/DiagnosticService.h"
#include "icc/src/ExternalSupervisorService.h"
#include "icc/src/IccPlatform.h"
#include "icc/src/IccVigiluxNotifier.h"
#include "icc/src/RpmsgProxy.h"
#include "tarn/armi/AsioLocalSocketAcceptor.h"
#include "util/CommandLine.h"
#include "util/DaemonSupport.h"
#include "util/StopSignals.h"
#include "util/TimeScale.h"

namespace {

// Runs the wickmor daemon: it builds the supervisor service, the vehicle link and the diagnostic
// service on one IoService, registers with vigilux and then runs the loop until it stops. The link
// is built early, but its device is opened by the activation callback that the notifier is given.
// If the vehicle asked for a shutdown, it is confirmed and the board halted after the loop has
// ended. A service that fails to initialise gives exit code 1, while an exception is logged and
// ends in 0.
constexpr const char* kRpmsgDevice = "/dev/rpmsg0";
constexpr unsigned kAliveIntervalSeconds = 5;
constexpr unsigned kRegistrationTimeoutSeconds = 10;
// How long the shutdown confirmation may wait for the vehicle link before the halt (less than the
// supervisor gives wickmor to end).
constexpr std::chrono::milliseconds kConfirmationLimit{2000};

// What main builds, in order of construction; destroyed in reverse order.
struct Modules {
    // The order follows the constructors: a service takes its acceptor, the link takes the
    // supervisor service, and the diagnostic service takes the link. A new member belongs after
    // everything it refers to.
    std::unique_ptr<tarn::armi::AsioLocalSocketAcceptor> supervisorAcceptor;
    std::unique_ptr<ExternalSupervisorService> externalSupervisor;
    std::unique_ptr<icc::RpmsgProxy> rpmsg;
    std::unique_ptr<tarn::armi::AsioLocalSocketAcceptor> diagnosticAcceptor;
    std::unique_ptr<DiagnosticService> diagnostic;
    std::unique_ptr<IccVigiluxNotifier> notifier;

    // Also runs after an early return or an exception, when later members are still null; reset()
    // does nothing on those.
    ~Modules() {
        notifier.reset();
        diagnostic.reset();
        diagnosticAcceptor.reset();
        rpmsg.reset();
        externalSupervisor.reset();
        supervisorAcceptor.reset();
    }
};

}  // namespace

int main(int argc, char** argv) {
    // Declared outside the try block so that it outlives the modules, which hold on to it.
    tarn::armi::IoService io;
    util::StopSignals signals(io, "icc service");
    OSW_registerBacktraceHandlers();
    OSW_debugInit(0, "ICC", argv[0]);

    bool wlanEnabled = true;
    util::CommandLine::parse(argc, argv, [&wlanEnabled](const std::string& argument) {
        // Matches at position 0 only, which makes this a prefix test: "--no-wlan=1" would switch
        // WLAN off too.
        if (argument.rfind("--no-wlan", 0) == 0) {
            wlanEnabled = false;
        } else {
            util::CommandLine::unknownOption();
        }
    });
    OSW_debugOut(0, "%s() started", "main");

    try {
        Modules m;
        m.supervisorAcceptor = std::make_unique<tarn::armi::AsioLocalSocketAcceptor>(
            io, ExternalSupervisorInterface::socketPath);
        m.externalSupervisor = std::make_unique<ExternalSupervisorService>(*m.supervisorAcceptor);
        if (!m.externalSupervisor->initialize()) {
            OSW_ERROR("failed to initialize external supervisor service");
            return 1;
        }
        m.rpmsg = std::make_unique<icc::RpmsgProxy>(io, *m.externalSupervisor);
        m.diagnosticAcceptor =
            std::make_unique<tarn::armi::AsioLocalSocketAcceptor>(io, DiagnosticInterface::socketPath);
        m.diagnostic = std::make_unique<DiagnosticService>(*m.diagnosticAcceptor, *m.rpmsg);
        if (!m.diagnostic->initialize()) {
            OSW_ERROR("failed to initialize diagnostic service");
            return 1;
        }
        // Neither service starts until both have initialised, so a failure of the second leaves
        // none running.
        m.externalSupervisor->start();
        m.diagnostic->start();

        icc::RpmsgProxy& rpmsg = *m.rpmsg;
        // Refers to the link without owning it, which holds because ~Modules destroys the notifier
        // first. The callback returns nothing, so a failure is reported by throwing.
        auto activation = [&rpmsg, wlanEnabled] {
            OSW_debugOut(0, "%s() activate modules", "operator()");
            if (!rpmsg.initialize(kRpmsgDevice, wlanEnabled)) {
                OSW_ERROR("failed to activate rpmsg proxy module");
                throw std::runtime_error("failed to activate rpmsg proxy module");
            }
            OSW_debugOut(0, "%s() modules activated", "operator()");
        };
        m.notifier = std::make_unique<IccVigiluxNotifier>(io, "wickmor", kAliveIntervalSeconds, activation,
                                                          *m.externalSupervisor);
        bool registered = false;
        try {
            registered = m.notifier->startNotifications(io, kRegistrationTimeoutSeconds);
        } catch (const std::exception&) {
            // Treated like a refused registration, so that it takes the reset path below and not
            // the outer catch, which would just log it.
            registered = false;
        }
        // A stop signal during the registration is no lost supervisor: the loop's run below returns
        // at once.
        if (!registered && !m.notifier->stopped()) {
            OSW_ERROR("could not connect to vigilux service, trigger system reset");
            // With the device still closed this restarts the board and throws (exit 0 below).
            m.externalSupervisor->triggerSystemReset([](const tarn::armi::ErrorCode&) {});
            return 1;
        }

        util::runMainLoop(io);
        if (m.rpmsg->shutdownRequested()) {
            OSW_debugOut(0, "%s() shutdown was requested, calling system function to shutdown...", "main");
            // Files are synced before the vehicle side learns that the shutdown may go on. The
            // main loop has already ended, so flushOutgoing has to push the confirmation out, for
            // at most the scaled 2000 ms. The halt follows whether or not the confirmation got
            // through.
            icc::platform::syncFileSystems();
            m.rpmsg->confirmSystemShutdown();
            m.rpmsg->flushOutgoing(util::scaled(kConfirmationLimit));
            icc::platform::halt();
        }
    } catch (const std::exception& e) {
        OSW_ERROR("Exception in main(): %s", e.what());
    } catch (...) {
        OSW_ERROR("unknown exception in main()");
    }
    OSW_debugOut(0, "%s() exit", "main");
    return 0;
}
