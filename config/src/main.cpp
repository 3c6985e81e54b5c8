// optivault: the configuration service.
#include <csignal>
#include <exception>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "config/src/ConfigurationService.h"
#include "debug/OSW_debug.h"
#include "tarn/armi/AsioLocalSocketAcceptor.h"
#include "util/CommandLine.h"
#include "util/StopSignals.h"
#include "util/VigiluxNotifier.h"

namespace {

void config_main_callback(const std::string&) {
    util::CommandLine::unknownOption();
}

}  // namespace

int main(int argc, char** argv) {
    // Declared before everything that takes a reference to it, so it is destroyed last, on the
    // early return too.
    tarn::armi::IoService io;
    util::StopSignals signals(io, "configuration service");

    OSW_registerBacktraceHandlers();
    OSW_debugInit(0, "CFG", argv[0]);
    // These three live outside the try block so that the shutdown after the handlers can reset
    // them. After a start that failed early some are still null, and resetting those does nothing.
    std::unique_ptr<tarn::armi::AsioLocalSocketAcceptor> acceptor;
    std::unique_ptr<ConfigurationService> service;
    std::unique_ptr<VigiluxNotifier> notifier;
    // A start that fails does not end as a stop does.
    int status = 3;
    try {
        util::CommandLine::parse(argc, argv, config_main_callback);
        OSW_debugOut(0, "%s() started", "main");
        // The acceptor removes a socket file left by an earlier run.
        acceptor =
            std::make_unique<tarn::armi::AsioLocalSocketAcceptor>(io, ConfigurationInterface::socketPath);
        service = std::make_unique<ConfigurationService>(*acceptor);
        service->initialize();
        service->start();
        notifier = std::make_unique<VigiluxNotifier>(io, "optivault", 5, [] {});
        // A stop signal during the registration: the loop's run below returns at once.
        if (!notifier->tryStartNotifications(io, 10) && !notifier->stopped()) {
            // Reached only when the registration failed without a stop. This path returns by
            // itself, so it repeats the shutdown order used at the end.
            OSW_ERROR("could not connect to vigilux service");
            notifier.reset();
            service.reset();
            acceptor.reset();
            OSW_debugDeinit();
            return 2;
        }
        OSW_debugOut(0, "%s() enter io_service loop", "main");
        // The start is complete here. An exception thrown earlier, for example while the service
        // is built, leaves status at 3.
        status = 0;
        tarn::armi::ErrorCode ec;
        io.run(ec);
        OSW_debugOut(0, "%s() exit io_service loop, start shutdown", "main");
        if (ec) {
            // Turns the loop's error code into an exception, so the handler below logs it and the
            // normal shutdown still follows.
            throw std::system_error(ec);
        }
    } catch (const std::exception& e) {
        OSW_ERROR("Exception in main(): %s", e.what());
    } catch (...) {
        OSW_ERROR("unknown exception in main()");
    }
    // Reached after a normal end and after either handler. Reverse order of creation: the service
    // was built on a reference to the acceptor, so it must go first.
    notifier.reset();
    service.reset();
    acceptor.reset();
    OSW_debugOut(0, "%s() exit", "main");
    OSW_debugDeinit();
    return status;
}
