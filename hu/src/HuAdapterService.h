// The head-unit adapter service's base: the adapter, the in-process bus and the diagnostic
// service it reports to, and its activation.
#pragma once

#include "hu/src/HuBtAdapter.h"
#include "proxies/DiagnosticProxy.h"
#include "util/Status.h"
#include "util/event/EventEmitter.h"
#include "util/event/SystemEventNotifier.h"

class HuAdapterService : protected util::EventEmitter::EventListener {
public:
    HuAdapterService(hu::BtAdapter& adapter, SystemEventNotifier& notifier, DiagnosticProxy& diagnostic)
        : m_btAdapter(adapter), m_systemEventNotifier(notifier), m_diagnostic(diagnostic) {}
    ~HuAdapterService() override = default;

    virtual bool activate(util::ConnectionMode mode) = 0;
    virtual bool deactivate() = 0;

protected:
    hu::BtAdapter& m_btAdapter;
    SystemEventNotifier& m_systemEventNotifier;
    DiagnosticProxy& m_diagnostic;
};
