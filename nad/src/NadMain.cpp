// kelvane: the modem service program.
#include <pthread.h>

#include <csignal>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "debug/OSW_debug.h"
#include "nad/gsmlib/platform/os_wrapp.h"
#include "nad/src/HfProxyAudioGw.h"
#include "nad/src/MapProxyServer.h"
#include "nad/src/NadAdapterService.h"
#include "nad/src/NadConfig.h"
#include "nad/src/PbapProxyServer.h"
#include "nad/src/SimCardMonitor.h"
#include "proxies/DiagnosticProxy.h"
#include "proxies/NetConfProxy.h"
#include "tarn/armi/AsioLocalSocketAcceptor.h"
#include "util/CommandLine.h"
#include "util/DaemonSupport.h"
#include "util/StopSignals.h"
#include "util/VigiluxNotifier.h"

namespace {

// The library keeps a pointer to the record after gsm_Init.
gsm_params_t g_params;
bool g_standalone = false;
bool g_libraryStarted = false;

// Closes the modem library and waits for its thread, which must not outlive the log layer.
// A close during the module start-up stops the start-up: the thread has ended when gsm_Close returns.
void closeLibrary() {
    gsm_Close(0);
    if (!g_libraryStarted) {
        return;
    }
    // Waited for once: the closer at the end of main()'s scope does not wait again.
    g_libraryStarted = false;
    if (gsm_GetLibState() != 0) {
        CloseControll();
    }
    // A thread that has not ended by then is not waited for beyond this.
    for (int i = 0; i < 50 && gsm_GetLibState() != 0; ++i) {
        os_sleep(100);
    }
    if (gsm_GetLibState() == 0) {
        pthread_join(Gsm_thread_handle, nullptr);
    }
}

// Closes the library when it leaves scope, so that its thread ends before the modules it calls.
struct LibraryCloser {
    LibraryCloser() = default;
    LibraryCloser(const LibraryCloser&) = delete;
    LibraryCloser& operator=(const LibraryCloser&) = delete;
    ~LibraryCloser() { closeLibrary(); }
};

// Opens a peer proxy; a failure ends the program unless it runs standalone.
template <class P>
void openPeer(P& proxy, const char* logText, const char* thrownText) {
    if (!proxy.open() && !g_standalone) {
        OSW_ERROR("%s", logText);
        throw std::runtime_error(thrownText);
    }
}

// A failed activation step: logged and thrown.
void require(bool ok, const char* logText, const char* thrownText) {
    if (!ok) {
        OSW_ERROR("%s", logText);
        throw std::runtime_error(thrownText);
    }
}

}  // namespace

int main(int argc, char** argv) {
    tarn::armi::IoService io;
    util::StopSignals signals(io, "nad service");
    OSW_registerBacktraceHandlers();
    g_params = gsm_params_t{};
    OSW_debugInit(0, "NAD", argv[0]);

    std::vector<std::string> arguments(argv + 1, argv + argc);
    util::CommandLine::parse(argc, argv, [&arguments](const std::string& argument) {
        if (!nad::applyNadConfig(argument, arguments, g_params, g_standalone)) {
            util::CommandLine::unknownOption();
        }
    });

    try {
        SimCardMonitor simMonitor(io);
        DiagnosticProxy diagnostic(io, "Diagnostic");
        NetConfProxy netConf(io, "NetConf");
        tarn::armi::AsioLocalSocketAcceptor nadAcceptor(io, NadAdapterInterface::socketPath);
        NadAdapterService nadAdapter(nadAcceptor, diagnostic, netConf, io);
        tarn::armi::AsioLocalSocketAcceptor hfAcceptor(io, HfAudioGatewayInterface::nadServiceSocketPath);
        HfProxyAudioGw hfGateway(hfAcceptor, io);
        tarn::armi::AsioLocalSocketAcceptor pbapAcceptor(io, PbapServerInterface::nadServiceSocketPath);
        PbapProxyServer pbapServer(pbapAcceptor, io);
        tarn::armi::AsioLocalSocketAcceptor mapAcceptor(io, MapServerInterface::nadServiceSocketPath);
        MapProxyServer mapServer(mapAcceptor, io);
        LibraryCloser libraryCloser;
        auto activation = [&] {
            OSW_debugOut(0, "%s() activate modules", "operator()");
            openPeer(diagnostic, "failed to connect to diagnostic service",
                     "failed to connect to diagnostic service");
            openPeer(netConf, "failed to connect to network config service",
                     "failed to connect to netcfg service");
            require(nadAdapter.initialize(g_standalone), "failed to initialize nad adapter service",
                    "failed to initialize nad adapter service");
            g_libraryStarted = gsm_Init(&g_params) == 0;
            require(hfGateway.initialize(), "could not initialize hf proxy audio gateway",
                    "could not initialize hf proxy audio gateway");
            require(pbapServer.activate(), "could not initialize pbap proxy server",
                    "could not initialize pbap proxy server");
            require(mapServer.activate(), "could not initialize map proxy server",
                    "could not initialize map proxy server");
            OSW_debugOut(0, "%s() modules activated", "operator()");
        };

        simMonitor.registerNotification(&NadAdapterService::localSimPresent);
        simMonitor.start();
        nadAdapter.start();
        hfGateway.start();
        pbapServer.start();
        mapServer.start();
        {
            VigiluxNotifier notifier(io, "kelvane", 5, activation);
            // A stop signal during the registration: the loop's run below returns at once.
            if (g_standalone) {
                activation();
            } else if (!notifier.tryStartNotifications(io, 10) && !notifier.stopped()) {
                OSW_ERROR("could not connect to vigilux service");
                return 2;
            }
            util::runMainLoop(io);
        }
        OSW_debugOut(0, "%s() stop proxy pbap server", "main");
        pbapServer.stop();
        pbapServer.deactivate();
        OSW_debugOut(0, "%s() stop proxy map server", "main");
        mapServer.stop();
        mapServer.deactivate();
        OSW_debugOut(0, "%s() stop proxy audio gateway", "main");
        hfGateway.stop();
        hfGateway.deinitialize();
        OSW_debugOut(0, "%s() stop adapter service", "main");
        nadAdapter.stop();
        simMonitor.stop();
        closeLibrary();
    } catch (const std::exception& e) {
        OSW_ERROR("Exception in main(): %s", e.what());
    } catch (...) {
        OSW_ERROR("unknown exception in main()");
    }
    OSW_debugOut(0, "%s() exit", "main");
    return 0;
}
