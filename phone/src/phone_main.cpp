// dovrel: the phone-side Bluetooth daemon.
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include "bluesdk-linux/bluesdk_port.h"
#include "debug/OSW_debug.h"
#include "phone/src/PhoneAdapterService.h"
#include "phone/src/PhoneModules.h"
#include "phone/src/btcfg.h"
#include "proxies/ConfigurationProxy.h"
#include "proxies/DiagnosticProxy.h"
#include "tarn/armi/AsioLocalSocketAcceptor.h"
#include "util/CommandLine.h"
#include "util/DaemonSupport.h"
#include "util/StopSignals.h"
#include "util/VigiluxNotifier.h"
#include "util/tarn_time.h"

namespace {

constexpr unsigned kClassOfDevice = 0x340408;
// Upper bound of the wait for the adapter service's own work at shutdown.
constexpr uint64_t kBusyWaitLimitMs = 5000;
// Real milliseconds, unlike the limit above, which shutdown passes through the time scale.
constexpr uint64_t kBusyPollMs = 20;

// The command line fills dbLocation and btConfig before PhoneModules is built; localName arrives
// later, from the configuration service during activation.
struct PhoneStartupOptions {
    std::string dbLocation = "data/";
    std::string btConfig;
    std::string localName;
};

// Members are constructed in declaration order and destroyed in reverse. An acceptor therefore
// stands before the service that takes it, diagnostic before adapter, and adapter before hf.
// Moving a member can hand a constructor an object that does not exist yet.
struct PhoneModules {
    explicit PhoneModules(tarn::armi::IoService& io, const PhoneStartupOptions& options)
        : config(io, "Configuration"),
          diagnostic(io, "Diagnostic"),
          adapterAcceptor(io, PhoneAdapterInterface::socketPath),
          adapter(adapterAcceptor, io, options.dbLocation, diagnostic),
          audioAcceptor(io, PhoneAudioInterface::socketPath),
          audio(audioAcceptor, io),
          hfAcceptor(io, HfAudioGatewayInterface::phoneServiceSocketPath),
          hf(hfAcceptor, adapter),
          pbapAcceptor(io, PbapServerInterface::phoneServiceSocketPath),
          pbap(pbapAcceptor, io),
          mapAcceptor(io, MapServerInterface::phoneServiceSocketPath),
          map(mapAcceptor, io),
          sapAcceptor(io, SapServerInterface::socketPath),
          sap(sapAcceptor, io) {}

    ConfigurationProxy config;
    DiagnosticProxy diagnostic;
    tarn::armi::AsioLocalSocketAcceptor adapterAcceptor;
    PhoneAdapterService adapter;
    tarn::armi::AsioLocalSocketAcceptor audioAcceptor;
    PhoneAudioService audio;
    tarn::armi::AsioLocalSocketAcceptor hfAcceptor;
    HfProxyAudioGateway hf;
    tarn::armi::AsioLocalSocketAcceptor pbapAcceptor;
    PbapProxyServer pbap;
    tarn::armi::AsioLocalSocketAcceptor mapAcceptor;
    MapProxyServer map;
    tarn::armi::AsioLocalSocketAcceptor sapAcceptor;
    SapProxyServer sap;
};

// Logs the text and throws, which is how activateModules skips its remaining steps after a
// failure.
void require(bool ok, const char* text) {
    if (!ok) {
        OSW_ERROR("%s", text);
        throw std::runtime_error(text);
    }
}

// Runs once, on the supervisor's event 3; a repeated event does nothing.
class Activation {
public:
    // Keeps references, so the options, the modules and the flag must outlive this object. main
    // declares it after them.
    Activation(PhoneStartupOptions& options, PhoneModules& modules, bool& activated)
        : m_options(options), m_modules(modules), m_activated(activated) {}

    void operator()() {
        if (m_started) {
            OSW_debugOut(0, "%s() already activated", "operator()");
            return;
        }
        // Set before the work begins, so a repeated event does not start a second activation, even
        // while the name request is still open or after a failure.
        m_started = true;
        OSW_debugOut(0, "%s() activate modules", "operator()");
        util::requireOpened(m_modules.config.open(), "configuration service");
        // Activation continues in the callback, not after this call. The callback holds this, so
        // the object has to live as long as the request can complete.
        m_modules.config.getString(
            ConfigurationInterface::BluetoothConfig, "btph.name",
            [this](const std::pair<bool, std::string>& result, const tarn::armi::ErrorCode& ec) {
                // An i/o error ends here without activating the modules; m_activated stays false
                // and main returns 1.
                if (ec) {
                    OSW_ERROR("armi i/o error: %s", ec.message().c_str());
                    return;
                }
                // A name that is not set is no error: activation goes on with localName empty.
                if (result.first) {
                    m_options.localName = result.second;
                    OSW_debugOut(0, "%s() btph.name[%s]", "operator()", result.second.c_str());
                } else {
                    OSW_debugOut(0, "%s() btph.name - not set", "operator()");
                }
                activateModules();
            });
    }

private:
    // Opens the diagnostic proxy first, since the adapter service was built with it, and activates
    // the adapter ahead of the services that follow. A failed step throws, leaving the later ones
    // untouched.
    void activateModules() {
        util::requireOpened(m_modules.diagnostic.open(), "diagnostic service");
        auto& adapter = m_modules.adapter;
        require(adapter.activate(bt::AccessibilityMode::NotAccesible, kClassOfDevice),
                "failed to activate phone adapter service");
        bt::BtAddress local;
        // Needed for the log only, so a failure here does not stop the activation.
        if (adapter.getLocalBdAddr(local)) {
            OSW_debugOut(0, "%s() local bt address: %s", "operator()", local.toString().c_str());
        }
        // An empty name skips the call and leaves the device name alone.
        if (!m_options.localName.empty()) {
            adapter.setLocalDeviceName(m_options.localName);
        }
        require(m_modules.audio.initialize(), "failed to initialize phone audio service");
        require(m_modules.hf.initialize(), "Could not initialize hf proxy audio gateway");
        require(m_modules.pbap.activate(), "Could not initialize pbap proxy server");
        require(m_modules.map.activate(), "Could not initialize map proxy server");
        require(m_modules.sap.activate(), "Could not initialize sap proxy server");
        // Set last, so the exit code of main reports success only if the whole sequence went
        // through.
        m_activated = true;
        OSW_debugOut(0, "%s() modules activated", "operator()");
    }

    PhoneStartupOptions& m_options;
    PhoneModules& m_modules;
    bool& m_activated;
    bool m_started = false;
};

// Lets the adapter finish its work within a limit, then takes the services down, the proxies
// before the adapter. hf was constructed on the adapter and so must stop first.
void shutdown(tarn::armi::IoService& io, PhoneModules& m) {
    const uint64_t end = tarn_time_now_ms() + tarn_time_scaled_ms(kBusyWaitLimitMs);
    while (m.adapter.isBusy() && tarn_time_now_ms() < end) {
        OSW_debugOut(0, "%s() wait for adapter service", "main");
        // The main loop has ended by now, and a stopped loop runs no handlers until it is
        // restarted. The adapter's pending work needs those handlers to finish.
        io.restart();
        io.run_one();
        tarn_time_sleep_ms(kBusyPollMs);
    }
    // A change still waiting on the controller uses the stack: it ends before anything goes.
    m.adapter.finishAccessibilityChange();
    OSW_debugOut(0, "%s() stop proxy sap server", "main");
    m.sap.stop();
    OSW_debugOut(0, "%s() stop proxy map server", "main");
    m.map.stop();
    // Follows stop, the same order as for the other services that have both steps.
    m.map.deactivate();
    OSW_debugOut(0, "%s() stop proxy pbap server", "main");
    m.pbap.stop();
    m.pbap.deactivate();
    OSW_debugOut(0, "%s() stop proxy audio gateway", "main");
    m.hf.stop();
    m.hf.deinitialize();
    OSW_debugOut(0, "%s() stop adapter service", "main");
    m.adapter.stop();
    m.adapter.deactivate();
    m.audio.stop();
}

}  // namespace

int main(int argc, char** argv) {
    // Declared ahead of the signals and modules that refer to it, so it is destroyed after them.
    tarn::armi::IoService io;
    util::StopSignals signals(io, "phone service");
    OSW_registerBacktraceHandlers();
    OSW_debugInit(0, "PHN", argv[0]);

    PhoneStartupOptions options;
    // Lives outside the try block, because the exit code is taken from it after the modules are
    // gone.
    bool activated = false;
    bool unknownArgument = false;
    try {
        util::CommandLine::parse(argc, argv, [&](const std::string& arg) {
            // Searching backwards from position 0 matches only at the very start, so this is a
            // prefix test. The value begins after the first '=', and later ones stay in it:
            // "--btdblocation=/tmp/a=b" gives "/tmp/a=b".
            if (arg.rfind("--btconfig=", 0) == 0) {
                options.btConfig = arg.substr(arg.find('=') + 1);
                // Has to happen before the stack starts the UART, because csr_bringUp reads the
                // stored text at that point.
                setBluetoothConfigurationData(options.btConfig.c_str());
            } else if (arg.rfind("--btdblocation=", 0) == 0) {
                options.dbLocation = arg.substr(arg.find('=') + 1);
            } else if (!unknownArgument) {
                // The flag limits the message to the first unknown argument; the exit follows once
                // parsing is over.
                unknownArgument = true;
                OSW_ERROR("Unknown command line parameter, exiting!");
            }
        });
    } catch (const std::exception& e) {
        OSW_ERROR("Exception in main(): %s", e.what());
        OSW_debugOut(0, "%s() exit", "main");
        return 1;
    }
    if (unknownArgument) {
        return 1;
    }
    OSW_debugOut(0, "%s() started", "main");
    // The stack's UART start-up brings the CSR controller up first.
    UART_SetBringUp(csr_uartBringUp);

    try {
        // Built after the command line is parsed, as the adapter takes dbLocation in its
        // constructor.
        PhoneModules modules(io, options);
        // The services are started before the notifier exists, so the activation event finds them
        // in place.
        modules.adapter.start();
        modules.hf.start();
        modules.pbap.start();
        modules.map.start();
        modules.sap.start();
        modules.sap.startSapDataServer();
        modules.audio.start();

        Activation activation(options, modules, activated);
        {
            // The inner scope destroys the notifier before the activation object and the modules
            // its callback uses.
            VigiluxNotifier notifier(io, "dovrel", 5, [&activation] { activation(); });
            bool registered = false;
            try {
                // A false result and an exception are handled alike by the check below.
                registered = notifier.startNotifications(io, 10);
            } catch (const std::exception&) {
                registered = false;
            }
            // A stop signal during the registration: the loop's run below returns at once.
            if (!registered && !notifier.stopped()) {
                OSW_ERROR("could not connect to vigilux service");
                // A code of its own, distinct from the 1 of a failed start or an incomplete
                // activation.
                return 3;
            }
            util::runMainLoop(io);
            // Runs while the notifier and modules still exist; the closing braces then destroy
            // them.
            shutdown(io, modules);
        }
    } catch (const std::exception& e) {
        OSW_ERROR("Exception in main(): %s", e.what());
    } catch (...) {
        OSW_ERROR("unknown exception in main()");
    }
    OSW_debugOut(0, "%s() exit", "main");
    // A stop signal before activation has finished also gives 1.
    return activated ? 0 : 1;
}
