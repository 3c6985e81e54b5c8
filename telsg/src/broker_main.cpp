// brisklet: the TelSG services toward the head unit over the WLAN, and the WCC client.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include "debug/OSW_debug.h"
#include "proxies/ConfigurationProxy.h"
#include "proxies/DiagnosticProxy.h"
#include "proxies/HuAdapterProxy.h"
#include "proxies/NadAdapterProxy.h"
#include "proxies/WlanConfProxy.h"
#include "quorlane/RpcServiceBroker.h"
#include "quorlane/exceptions/RpcException.h"
#include "quorlane/utility/RpcThreadMonitoring.h"
#include "telsg/src/RpcLogAdapter.h"
#include "telsg/src/TelSGProviderConnectionSettingServiceImpl.h"
#include "telsg/src/TelSGServiceImpl.h"
#include "telsg/src/WlanAddresses.h"
#include "telsg/src/wcc/WccClient.h"
#include "util/CommandLine.h"
#include "util/DaemonSupport.h"
#include "util/StopSignals.h"
#include "util/TimeScale.h"
#include "util/VigiluxNotifier.h"

namespace {

using IoService = boost::asio::io_service;
using Category = ConfigurationInterface::Category;

// Set by the stop handler on the loop's thread and polled by main, hence atomic.
std::atomic<bool> exitRequested{false};

// Runs body on the loop's thread and waits for it.
void runOnLoop(IoService& io, const std::function<void()>& body) {
    // The promise lives on this stack frame, which the wait below keeps alive until the loop is
    // done with it. What body throws is rethrown to the caller. The loop must still be running and
    // the caller must not be on its thread, or the wait never ends.
    std::promise<void> done;
    io.post([&] {
        try {
            body();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    done.get_future().get();
}

// Everything the program builds after the broker, in order of creation; released in reverse.
struct Modules {
    // Members are initialized in the order they are declared, not in the order of this list, so a
    // member may use just those declared above it: wcc takes telephone, and telephone takes the
    // four proxies it needs. Moving a declaration can hand out an empty pointer.
    explicit Modules(IoService& io, const std::shared_ptr<quorlane::RpcServiceBroker>& broker)
        : configuration(std::make_shared<ConfigurationProxy>(io, "Configuration")),
          nadAdapter(std::make_shared<NadAdapterProxy>(io, "NadAdapter")),
          huAdapter(std::make_shared<HuAdapterProxy>(io)),
          wlanConf(std::make_shared<WlanConfProxy>(io)),
          diagnostic(std::make_shared<DiagnosticProxy>(io, "Diagnostic")),
          telephone(std::make_shared<TelSGServiceImpl>(broker, nadAdapter, huAdapter, diagnostic, wlanConf,
                                                       wccDisconnectRequest)),
          wcc(std::make_unique<WccClient>(io, nadAdapter, wlanConf, wccDisconnectRequest, telephone)),
          providerSettings(std::make_shared<TelSGProviderConnectionSettingServiceImpl>(broker, configuration,
                                                                                       nadAdapter)) {
        // Passed in afterwards because telephone is created before providerSettings.
        telephone->setProviderConnectionSettingService(providerSettings);
    }
    // The notifier goes first, since its callback calls activation; wcc goes before telephone,
    // which it was given. The loop's thread must have ended by now, because pending callbacks hold
    // a reference to this object.
    ~Modules() {
        notifier.reset();
        activation = nullptr;
        providerSettings.reset();
        wcc.reset();
        telephone.reset();
        diagnostic.reset();
        wlanConf.reset();
        huAdapter.reset();
        nadAdapter.reset();
        configuration.reset();
    }

    // One flag given to both telephone and wcc. It is declared first so that it has its value
    // before their constructors receive it.
    bool wccDisconnectRequest = false;
    std::shared_ptr<ConfigurationProxy> configuration;
    std::shared_ptr<NadAdapterProxy> nadAdapter;
    std::shared_ptr<HuAdapterProxy> huAdapter;
    std::shared_ptr<WlanConfProxy> wlanConf;
    std::shared_ptr<DiagnosticProxy> diagnostic;
    std::shared_ptr<TelSGServiceImpl> telephone;
    std::unique_ptr<WccClient> wcc;
    std::shared_ptr<TelSGProviderConnectionSettingServiceImpl> providerSettings;
    // Set by main once the object exists, and called through the notifier's callback.
    std::function<void()> activation;
    std::unique_ptr<VigiluxNotifier> notifier;
    // Filled by onVariantCoding and handed on by onThrProperties, so both answers must arrive
    // before the WCC client gets its connection settings.
    WccParams wccParams;
    InternetAutoConnectParams autoConnectParams;
};

// The thr.* configuration, then the telephone service's and the WCC client's parameters.
void onThrProperties(Modules& m, const util::ParcelCollection& properties, const tarn::armi::ErrorCode& ec) {
    // On an error neither the telephone service nor the WCC client is given parameters.
    if (ec) {
        OSW_ERROR("armi i/o error: %s", ec.message().c_str());
        return;
    }
    // The fallback stands in for a missing key; a key that is present but empty yields the empty
    // string.
    auto text = [&properties](const char* key, const char* fallback) {
        return properties.contains(key) ? properties.get<std::string>(key) : std::string(fallback);
    };
    m.autoConnectParams.devApnName = text("thr.dev_apn_name", "");
    // A stored setting wins over the coded default. With AutoConnectDefaultEnabled true and no key
    // the result is true; with the key set to false it is false.
    m.autoConnectParams.automaticConnectionEstablishmentEnabled =
        properties.contains("thr.auto_connect_enabled") ? properties.get<bool>("thr.auto_connect_enabled")
                                                        : m.autoConnectParams.codingAutoConnectDefaultEnabled;
    std::string host = text("thr.wcc_host_ip", telsg::wccDefaultHost());
    std::string port = text("thr.wcc_host_port", "2101");
    m.telephone->setAutoIapConnectionParams(m.autoConnectParams);
    m.wcc->setSocketConnection(host, port, m.wccParams);
}

void onVariantCoding(Modules& m, const std::pair<bool, util::ParcelCollection>& result,
                     const tarn::armi::ErrorCode& ec) {
    if (ec) {
        OSW_ERROR("armi i/o error: %s", ec.message().c_str());
        return;
    }
    // Without a coding the thr.* properties are not requested either, so the chain ends here and
    // no connection is set up.
    if (!result.first) {
        return;
    }
    const util::ParcelCollection& coding = result.second;
    m.wccParams.wccProtocolUsage = coding.get<bool>("wccProotcolUsage");
    m.wccParams.dpdKeepAliveFailedProbes = coding.get<int>("dpdKeepAliveFailedProbes");
    m.wccParams.dpdKeepAliveInterval = coding.get<int>("dpdKeepAliveInterval");
    m.wccParams.dpdKeepAliveTime = coding.get<int>("dpdKeepAliveTime");
    m.autoConnectParams.codingAutoConnectFeatureEnabled = coding.get<bool>("AutoConnectFeatureEnabled");
    m.autoConnectParams.codingAutoConnectDefaultEnabled = coding.get<bool>("AutoConnectDefaultEnabled");
    // Requested from here, not alongside the coding, because onThrProperties falls back on
    // codingAutoConnectDefaultEnabled and passes on the wccParams stored above.
    m.configuration->getCategoryProperties(
        Category::SystemConfig, "thr.*",
        [&m](const util::ParcelCollection& properties, const tarn::armi::ErrorCode& error) {
            onThrProperties(m, properties, error);
        });
}

// Runs from the notifier's callback. The services are registered last, after the open calls, so
// the head unit is not offered them before the connections behind them have been attempted.
void activateModules(Modules& m, bool phoneOnly) {
    // A fixed log prefix: the output says operator() whatever this function is called.
    const char* const self = "operator()";
    OSW_debugOut(0, "%s() activate modules", self);
    util::requireOpened(m.diagnostic->open(), "diagConfig");
    util::requireOpened(m.configuration->open(), "config service");
    m.configuration->getPropertyCollection(
        Category::SystemConfig, "VariantCoding",
        [&m](const std::pair<bool, util::ParcelCollection>& result, const tarn::armi::ErrorCode& ec) {
            onVariantCoding(m, result, ec);
        });
    util::requireOpened(m.huAdapter->open(), "hu service");
    util::requireOpened(m.wlanConf->open(), "wlanConfig");
    // With phoneOnly the NAD proxy stays unopened, yet both services are still registered below.
    if (!phoneOnly) {
        util::requireOpened(m.nadAdapter->open(), "nad service");
    } else {
        OSW_debugOut(0, "%s() connection to nad not allowed - phone only", self);
    }
    OSW_debugOut(0, "%s() connected to ARMI services", self);
    // The two services share one broker and are told apart by these numbers; head-unit clients
    // name the telephone service by its 0 in the URI.
    m.telephone->registerService(0);
    m.providerSettings->registerService(1);
    OSW_debugOut(0, "%s() modules activated", self);
}

}  // namespace

// Returns 2 if the notifier's registration fails without a stop having been asked for. An unknown
// argument ends the program with 1 during parsing, before the broker exists.
int main(int argc, char** argv) {
    // Before the broker's threads start: they hold the stop signals blocked, for the loop's signalfd.
    util::blockStopSignals();
    OSW_registerBacktraceHandlers();
    OSW_debugInit(0, "THR", argv[0]);
    bool phoneOnly = false;
    util::CommandLine::parse(argc, argv, [&phoneOnly](const std::string& argument) {
        // A prefix match, so --phoneonly=1 is accepted as well and means the same.
        if (argument.rfind("--phoneonly", 0) == 0) {
            phoneOnly = true;
            return;
        }
        OSW_ERROR("Unknown command line parameter, exiting!");
        std::exit(1);
    });
    OSW_debugOut(0, "%s() started", "main");

    // The broker's threads, the event loop's among them, get an alternate signal stack when they start.
    quorlane::utility::RpcThreadMonitoring::setMonitoringFunction(
        [](quorlane::utility::RpcThreadMonitoring::ThreadStatus status, boost::thread::id, const char*) {
            if (status == quorlane::utility::RpcThreadMonitoring::THREAD_STARTED) {
                OSW_debugThreadBegin();
            }
        });
    auto broker = std::make_shared<quorlane::RpcServiceBroker>(1, nullptr, 0);
    std::shared_ptr<IoService> io = broker->getDefaultIoService();
    // Declared after io, so on return it is destroyed while io still holds the io_service it was
    // built on, even though broker has been reset by then.
    std::unique_ptr<util::StopSignals> signals;

    std::unique_ptr<Modules> modules;
    int status = 0;
    try {
        modules = std::make_unique<Modules>(*io, broker);
        Modules& m = *modules;
        // Set before the notifier is created, whose callback calls it.
        m.activation = [&m, phoneOnly] { activateModules(m, phoneOnly); };
        m.notifier = std::make_unique<VigiluxNotifier>(*io, "brisklet", 5, [&m] { m.activation(); });
        // The loop runs on through the stop, but a registration under way or still to come ends at once.
        VigiluxNotifier* notifier = m.notifier.get();
        // The raw pointer stays valid for the handler: the notifier is destroyed with modules,
        // after the loop's thread has been joined.
        signals = std::make_unique<util::StopSignals>(*io, "quorlane service", [notifier] {
            // Set before stop(), so that when main finds the notifier stopped, the flag is already
            // true and its main loop ends without waiting.
            exitRequested.store(true);
            notifier->stop();
        });

        // 0 means still pending, 1 registered, -1 failed. The attempt runs on the loop's thread
        // while main polls, and the polling also keeps this local alive for the posted handler.
        std::atomic<int> registrationResult{0};
        io->post([&] { registrationResult.store(m.notifier->tryStartNotifications(*io, 10) ? 1 : -1); });
        while (registrationResult.load() == 0) {
            util::sleepFor(std::chrono::milliseconds(10));
        }
        // A stop during the registration is the normal stop.
        if (registrationResult.load() < 0 && !m.notifier->stopped()) {
            OSW_ERROR("could not connect to vigilux service");
            status = 2;
        } else {
            broker->getLogModule().minLogLevel = quorlane::logging::RpcLogLevel::LOG_VERBOSE;
            broker->getLogModule().enableCustomLogging(std::make_shared<RpcLogAdapter>(), "");
            OSW_debugOut(0, "%s() Started telsg quorlane server, enter main loop", "main");
            // A stop is noticed within about 100 ms, the length of one sleep.
            while (!exitRequested.load()) {
                util::sleepFor(std::chrono::milliseconds(100));
            }
            // Done as one handler on the loop's thread, so no other handler there runs between the
            // steps. The services are unregistered and the servers removed before the transactions
            // are dropped, so that no new requests come in behind the drop. An exception in here
            // comes back to main and is caught below.
            runOnLoop(*io, [&] {
                m.wcc->stopSocketConnection();
                OSW_debugOut(0, "%s() Stop telsg quorlane Server", "main");
                m.telephone->unregisterService();
                m.providerSettings->unregisterService();
                broker->removeAllServers();
                m.telephone->dropTransactions();
                m.providerSettings->dropTransactions();
            });
        }
    } catch (const quorlane::exceptions::RpcException& e) {
        OSW_ERROR("RPC exception in main(): %s", e.what());
    } catch (const std::exception& e) {
        OSW_ERROR("Exception in main(): %s", e.what());
    } catch (...) {
        OSW_ERROR("unknown exception in main()");
    }
    // After a failed registration the teardown is the same but goes unlogged.
    if (status == 0) {
        OSW_debugOut(0, "%s() stop io_service", "main");
    }
    // Reached on the normal path, after a failed registration and after a caught exception alike.
    // The loop must still run up to here, because runOnLoop above depends on it.
    io->stop();
    if (status == 0) {
        OSW_debugOut(0, "%s() shutdown broker", "main");
    }
    // The loop's thread is joined before anything it runs is destroyed.
    broker->shutdown();
    // Does nothing if the Modules constructor threw. Otherwise the modules go before main gives up
    // the broker they were built with.
    modules.reset();
    if (status == 0) {
        OSW_debugOut(0, "%s() exit", "main");
    }
    broker.reset();
    return status;
}
