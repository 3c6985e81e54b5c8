// Hands-free router toward the head unit and the handset. Placeholder with the final
// signatures until the routing issues build it: it opens nothing and connects no link.
#pragma once

#include "bt/BtAddress.h"
#include "tarn/armi/Flavour.h"
#include "util/Status.h"
#include "util/event/SystemEventNotifier.h"

class HfRouter {
public:
    class Listener {
    public:
        virtual ~Listener() = default;
        virtual void onHfgProxyConnected(util::Status status, const bt::BtAddress& address) = 0;
        virtual void onHfgProxyDisconnected(util::Status status, const bt::BtAddress& address) = 0;
    };

    HfRouter(tarn::armi::IoService& io, SystemEventNotifier& notifier, bool bthEnabled)
        : m_io(io), m_notifier(notifier), m_bthEnabled(bthEnabled) {}
    virtual ~HfRouter() = default;

    virtual bool activate(util::ConnectionMode mode, bool registerChannels) {
        (void)mode;
        (void)registerChannels;
        return true;
    }
    virtual void deactivate() {}
    // Placeholder: no link can be created (1, failed).
    virtual unsigned long createServiceLink(util::ConnectionMode mode, const bt::BtAddress& address,
                                            bool phoneRequired, bool nadRequired) {
        (void)mode;
        (void)address;
        (void)phoneRequired;
        (void)nadRequired;
        return 1;
    }
    virtual unsigned long disconnectServiceLink() { return 0; }
    virtual void disconnectHuDevice() {}
    virtual void disconnectBthDevice() {}
    virtual bool isAnyCall() { return false; }
    void setListener(Listener* listener) { m_listener = listener; }

protected:
    tarn::armi::IoService& m_io;
    SystemEventNotifier& m_notifier;
    bool m_bthEnabled;
    Listener* m_listener = nullptr;
};
