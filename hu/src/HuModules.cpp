#include "hu/src/HuModules.h"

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
    service.deactivate();
    rdpDispatcher.deactivate();
    rhpDispatcher.deactivate();
    connectionManager.deactivate();
    settingAgent.deactivate();
    mapRouter.deactivate();
    pbapRouter.deactivate();
    hfRouter.deactivate();
    adapter.deactivate();
}

void HuModules::stopStack() {
    adapter.deactivate();
}
