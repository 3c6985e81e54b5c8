// lumidor: network and WLAN configuration daemon.
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

#include "debug/OSW_debug.h"
#include "netcfg/src/Iface.h"
#include "netcfg/src/NetConfService.h"
#include "netcfg/src/WlanConfService.h"
#include "proxies/ConfigurationProxy.h"
#include "proxies/DiagnosticProxy.h"
#include "tarn/armi/AsioLocalSocketAcceptor.h"
#include "util/CommandLine.h"
#include "util/DaemonSupport.h"
#include "util/StopSignals.h"
#include "util/VigiluxNotifier.h"
#include "util/event/Event.h"

namespace {

// The stored WLAN settings as plain text; an empty ssid, psk, ipaddr or netmask makes applyParams
// skip the call that needs it.
struct WlanParams {
    std::string ssid, psk, encryption, mac, mode, ipaddr, netmask;
};

}  // namespace

int main(int argc, char** argv) {
    tarn::armi::IoService io;
    util::StopSignals signals(io, "netconf service");
    OSW_registerBacktraceHandlers();
    OSW_debugInit(0, "NET", argv[0]);
    // Real interface changes only on request; otherwise each one is recorded.
    const char* real = std::getenv("TARN_NETIF_REAL");
    // Only the exact text "1" counts. The table must be installed before the loop runs, because
    // applyParams issues the first interface requests through netConf.initialize().
    if (real != nullptr && std::strcmp(real, "1") == 0) {
        iface_setOps(&iface_systemOps);
    }

    // Becomes true only at the end of applyParams and decides between exit codes 0 and 1.
    bool activated = false;
    try {
        util::CommandLine::parse(argc, argv, [](const std::string&) {});
        ConfigurationProxy config(io, "Configuration");
        DiagnosticProxy diagnostic(io, "Diagnostic");
        tarn::armi::AsioLocalSocketAcceptor netAcceptor(io, NetConfInterface::socketPath);
        NetConfService netConf(netAcceptor);
        tarn::armi::AsioLocalSocketAcceptor wlanAcceptor(io, WlanConfInterface::socketPath);
        WlanConfService wlanConf(io, wlanAcceptor, diagnostic);
        netConf.start();
        wlanConf.start();

        // Filled and read by callbacks that hold it by reference, so it is declared outside them
        // and outlives the loop.
        WlanParams params;
        // Last step of the activation, reached with or without stored parameters. Any throw in
        // here leaves activated false.
        auto applyParams = [&] {
            util::requireOpened(diagnostic.open(), "diagnostic service");
            if (!netConf.initialize()) {
                OSW_ERROR("failed to initialize network configuration service");
                throw std::runtime_error("failed to initialize network configuration service");
            }
            if (!wlanConf.initialize()) {
                OSW_ERROR("failed to initialize wlan configuration service");
                throw std::runtime_error("failed to initialize wlan configuration service");
            }
            // An unknown type such as "WEP" turns into WPA2 on the next line, but this flag then
            // keeps setConnectionParameters from being called with it.
            bool encryptionValid = params.encryption == "WPA2" || params.encryption == "WAPI";
            auto encryption = params.encryption == "WAPI" ? WlanConfInterface::WAPI : WlanConfInterface::WPA2;
            // Everything except "AP", an empty text included, means Station.
            auto mode = params.mode == "AP" ? WlanConfInterface::AccessPoint : WlanConfInterface::Station;
            if (!params.ssid.empty() && !params.psk.empty() && encryptionValid) {
                wlanConf.setConnectionParameters(mode, params.ssid, params.psk, encryption, params.mac,
                                                 [](const tarn::armi::ErrorCode&) {});
            }
            // Independent of the connection above: an address and mask are applied even when ssid
            // or psk is missing.
            if (!params.ipaddr.empty() && !params.netmask.empty()) {
                wlanConf.setNetworkParameters(params.ipaddr, params.netmask,
                                              [](const tarn::armi::ErrorCode&) {});
            }
            activated = true;
            OSW_debugOut(0, "%s() modules activated", "operator()");
        };
        auto readParams = [&](const std::pair<bool, util::ParcelCollection>& result,
                              const tarn::armi::ErrorCode& ec) {
            // Ends the activation without applyParams: the modules stay uninitialized, and
            // activated keeps its value.
            if (ec) {
                OSW_ERROR("armi i/o error: %s", ec.message().c_str());
                return;
            }
            if (result.first) {
                const auto& c = result.second;
                params = WlanParams{c.get<std::string>("ssid"),       c.get<std::string>("psk"),
                                    c.get<std::string>("encryption"), c.get<std::string>("mac"),
                                    c.get<std::string>("mode"),       c.get<std::string>("ipaddr"),
                                    c.get<std::string>("netmask")};
                // Only logged; applyParams still runs, so the services are initialized and the
                // address is set, while its own check skips the connection.
                if (params.encryption != "WPA2" && params.encryption != "WAPI") {
                    OSW_ERROR("wrong encryption type [%s]!", params.encryption.c_str());
                }
            } else {
                OSW_debugOut(0, "%s() WLAN parameters not found in settings database!", "operator()");
            }
            applyParams();
        };
        // Starts a chain in which each step is requested from the completion of the one before:
        // the scan flag, then the "params" collection, then applyParams. The scan setting is
        // therefore in place before the connection parameters are handed over. A transport error
        // in either request ends the chain.
        auto activation = [&] {
            OSW_debugOut(0, "%s() activate modules", "operator()");
            util::requireOpened(config.open(), "configuration service");
            config.getBoolean(ConfigurationInterface::WlanConfig, "dump_scan_result",
                              [&](const std::pair<bool, bool>& result, const tarn::armi::ErrorCode& ec) {
                                  if (ec) {
                                      OSW_ERROR("armi i/o error: %s", ec.message().c_str());
                                      return;
                                  }
                                  if (result.first) {
                                      OSW_debugOut(0, "%s() Enable AP scanner: %u", "operator()",
                                                   static_cast<unsigned>(result.second));
                                      wlanConf.setScanEnabled(result.second);
                                  } else {
                                      OSW_debugOut(0, "%s() dump_scan_result - not set", "operator()");
                                  }
                                  // Requested whether or not the scan flag was found; a missing
                                  // flag leaves the scanner setting untouched.
                                  config.getPropertyCollection(ConfigurationInterface::WlanConfig, "params",
                                                               readParams);
                              });
        };
        {
            // The inner block destroys the notifier before the services, proxies and lambdas that
            // its activation callback refers to.
            VigiluxNotifier notifier(io, "lumidor", 5, activation);
            // A stop signal during the registration: the loop's run below returns at once.
            if (!notifier.tryStartNotifications(io, 10) && !notifier.stopped()) {
                OSW_ERROR("could not connect to vigilux service");
                // A code of its own, so that a failed registration can be told from a run that
                // ended before activation, which gives 1.
                return 2;
            }
            util::runMainLoop(io);
            // Runs only after the loop has returned normally; an exception goes straight to the
            // handlers below.
            netConf.stop();
        }
    } catch (const std::exception& e) {
        OSW_ERROR("Exception in main(): %s", e.what());
    } catch (...) {
        OSW_ERROR("unknown exception in main()");
    }
    OSW_debugOut(0, "%s() exit", "main");
    // An exception after a completed activation is logged but still gives 0.
    return activated ? 0 : 1;
}
