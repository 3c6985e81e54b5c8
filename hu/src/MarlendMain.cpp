// marlend: the head-unit-side Bluetooth service.
#include <exception>
#include <memory>

#include "bluesdk-linux/bcm_bringup.h"
#include "debug/OSW_debug.h"
#include "hu/src/HuActivation.h"
#include "hu/src/HuModules.h"
#include "hu/src/HuParams.h"
#include "util/CommandLine.h"
#include "util/DaemonSupport.h"
#include "util/StopSignals.h"
#include "util/VigiluxNotifier.h"

namespace {

enum ExitStatus { exitActivated = 0, exitNotActivated = 1, exitNoSupervisor = 3 };

}  // namespace

int main(int argc, char** argv) {
    tarn::armi::IoService io;
    util::StopSignals signals(io, "hu service");
    OSW_registerBacktraceHandlers();
    OSW_debugInit(0, "HU", argv[0]);

    // Options are read before the modules exist, because both HuModules and HuActivation take
    // params in their constructors.
    HuParams params;
    util::CommandLine::parse(argc, argv, [&params](const std::string& argument) {
        if (!applyHuOption(argument, params)) {
            util::CommandLine::unknownOption();
        }
    });
    OSW_debugOut(0, "%s() started", "main");
    // The stack's UART start-up brings the Broadcom controller up first.
    UART_SetBringUp(ReconfigureBtChip);

    // The activation is built on *modules, so it is reset before the modules. Both pointers sit
    // outside the try block, which lets the code after the handlers still stop the stack and
    // release them in that order.
    std::unique_ptr<HuModules> modules;
    std::unique_ptr<HuActivation> activation;
    try {
        modules = std::make_unique<HuModules>(io, params);
        activation = std::make_unique<HuActivation>(*modules, params);
        modules->service.start();
        {
            // The callback reaches the activation through the unique_ptr. After a normal run the
            // notifier's scope ends before activation.reset() below, so the callback does not meet
            // an empty pointer there.
            VigiluxNotifier notifier(io, "marlend", 5, [&activation] { (*activation)(); });
            bool registered = false;
            try {
                registered = notifier.startNotifications(io, 10);
            } catch (const std::exception& e) {
                OSW_ERROR("vigilux registration failed: %s", e.what());
            }
            // A stop signal during the registration: the loop's run below returns at once.
            if (!registered && !notifier.stopped()) {
                OSW_ERROR("could not connect to vigilux service");
                activation.reset();
                modules.reset();
                return exitNoSupervisor;
            }
            util::runMainLoop(io);
            modules->notifier.disconnect(&modules->synchronizer);
            modules->deactivate();
        }
    } catch (const std::exception& e) {
        OSW_ERROR("hu main exception during init: %s", e.what());
    } catch (...) {
        OSW_ERROR("hu main unknown exception during init!");
    }
    // Read before activation.reset(), since the exit status depends on it. If activation is still
    // null after a constructor threw, the status is 1; if activated() already reports true, an
    // exception caught above still ends in 0.
    const bool activated = activation && activation->activated();
    if (modules) {
        // After an exception the stack still runs: it stops before the modules its callbacks reach.
        modules->stopStack();
    }
    activation.reset();
    modules.reset();
    OSW_debugOut(0, "%s() exit", "main");
    return activated ? exitActivated : exitNotActivated;
}
