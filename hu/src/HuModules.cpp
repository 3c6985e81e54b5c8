/*
 * Builds the head-unit modules as members of one struct on one shared loop, and later takes them
 * out of service. C++ constructs members in their declared order, whatever the initialiser list
 * says, so a constructor may only use modules declared before its own: handset and diagnostic
 * precede the adapter, and the adapter precedes the service. Deactivation starts at the service,
 * which calls the others, and ends at the adapter.
 */
#include "hu/src/HuModules.h"

#include <exception>

#include "debug/OSW_debug.h"

namespace {

// One module's deactivation: what it throws (a call its closing proxies complete) is logged, and
// the modules after it are deactivated all the same.
template <class Step>
void deactivateModule(const char* module, Step&& step) {
    try {
        step();
        OSW_debugOut(0, "HuModules::%s() %s deactivated", "deactivate", module);
    } catch (const std::exception& e) {
        // Only exceptions derived from std::exception end here, so a step must throw nothing else
        // if the sequence is to go on.
        OSW_ERROR("HuModules::deactivate() %s: %s", module, e.what());
    }
}

}  // namespace

HuModules::HuModules(tarn::armi::IoService& loop, HuParams& params)
    : io(loop),
      config(loop, "Configuration"),
      diagnostic(loop, "Diagnostic"),
      settingAgent(loop),
      handset(loop, diagnostic),
      adapter(params.m_btDbLocation, handset, diagnostic, loop),
      hfRouter(loop, notifier, params.m_bthEnabled),
      pbapRouter(loop, notifier),
      mapRouter(loop, notifier),
      audioSwitch(loop),
      connectionManager(loop, hfRouter, pbapRouter, mapRouter, settingAgent),
      rdpDispatcher(loop, connectionManager, hfRouter, pbapRouter, mapRouter, settingAgent, notifier,
                    params.m_variantCoding, diagnostic),
      rhpDispatcher(loop, hfRouter, notifier, connectionManager, settingAgent),
      acceptor(loop, HuAdapterInterface::socketPath),
      service(acceptor, adapter, connectionManager, rhpDispatcher, rdpDispatcher, hfRouter, pbapRouter,
              mapRouter, notifier, handset, diagnostic, loop),
      synchronizer(config, notifier) {}

void HuModules::deactivate() {
    deactivateModule("HuAdapterServiceVexo55", [this] { service.deactivate(); });
    deactivateModule("RdpDispatcherVexo55", [this] { rdpDispatcher.deactivate(); });
    deactivateModule("RhpDispatcherVexo55", [this] { rhpDispatcher.deactivate(); });
    deactivateModule("ConnectionManagerVexo55", [this] { connectionManager.deactivate(); });
    deactivateModule("DeviceSettingAgent", [this] { settingAgent.deactivate(); });
    deactivateModule("MapRouter", [this] { mapRouter.deactivate(); });
    deactivateModule("PbapRouter", [this] { pbapRouter.deactivate(); });
    deactivateModule("HfRouter", [this] { hfRouter.deactivate(); });
    deactivateModule("BtAdapter", [this] { adapter.deactivate(); });
}

void HuModules::stopStack() {
    // After deactivate() this is a second call on the same adapter, so its deactivation must bear
    // repeating. Unlike there, an exception reaches the caller.
    adapter.deactivate();
}
