// marlend's module set, built in its fixed order and destroyed in the reverse one.
#pragma once

#include "hu/src/AudioSwitch.h"
#include "hu/src/ConfigSynchronizer.h"
#include "hu/src/ConnectionManagerVexo55.h"
#include "hu/src/DeviceSettingAgent.h"
#include "hu/src/HandsetProxy.h"
#include "hu/src/HfRouter.h"
#include "hu/src/HuAdapterServiceVexo55.h"
#include "hu/src/HuBtAdapter.h"
#include "hu/src/HuParams.h"
#include "hu/src/MapRouter.h"
#include "hu/src/PbapRouter.h"
#include "hu/src/RdpDispatcherVexo55.h"
#include "hu/src/RhpDispatcherVexo55.h"
#include "proxies/ConfigurationProxy.h"
#include "proxies/DiagnosticProxy.h"
#include "tarn/armi/AsioLocalSocketAcceptor.h"
#include "util/event/SystemEventNotifier.h"

struct HuModules {
    HuModules(tarn::armi::IoService& io, HuParams& params);

    tarn::armi::IoService& io;
    ConfigurationProxy config;
    DiagnosticProxy diagnostic;
    DeviceSettingAgent settingAgent;
    SystemEventNotifier notifier;
    HandsetProxy handset;
    hu::BtAdapter adapter;
    HfRouter hfRouter;
    PbapRouter pbapRouter;
    MapRouter mapRouter;
    AudioSwitch audioSwitch;
    ConnectionManagerVexo55 connectionManager;
    RdpDispatcherVexo55 rdpDispatcher;
    RhpDispatcherVexo55 rhpDispatcher;
    tarn::armi::AsioLocalSocketAcceptor acceptor;
    HuAdapterServiceVexo55 service;
    ConfigSynchronizer synchronizer;

    // The deactivation in its fixed order; safe on never-activated modules. Every module is
    // deactivated, whatever an earlier one raised.
    void deactivate();
    // Stops the Bluetooth stack when it still runs: no stack callback follows, and the device
    // database writes what is still pending.
    void stopStack();
};
