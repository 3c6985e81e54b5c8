// Message router toward the head unit. Placeholder with the final signatures until the
// routing issues build it: it registers no server and connects no link.
#pragma once

#include "bt/BtAddress.h"
#include "tarn/armi/Flavour.h"
#include "util/Status.h"
#include "util/event/SystemEventNotifier.h"

class MapRouter {
public:
    class Listener {
    public:
        virtual ~Listener() = default;
        virtual void onMapProxyConnected(util::Status status, const bt::BtAddress& address) = 0;
        virtual void onMapProxyDisconnected(util::Status status, const bt::BtAddress& address) = 0;
    };

    MapRouter(tarn::armi::IoService& io, SystemEventNotifier& notifier) : m_io(io), m_notifier(notifier) {}
    virtual ~MapRouter() = default;

    virtual bool activate(util::ConnectionMode mode) {
        (void)mode;
        return true;
    }
    virtual void deactivate() {}
    // Placeholder: no link can be created (1, failed).
    virtual unsigned long createServiceLink(util::ConnectionMode mode, const bt::BtAddress& address) {
        (void)mode;
        (void)address;
        return 1;
    }
    virtual unsigned long disconnectServiceLink() { return 0; }
    virtual void disconnectHuDevice() {}
    virtual void allowConnectionByTrigger(bool allowed) { m_allowedByTrigger = allowed; }
    virtual void setDefaultSettings() {}
    void setListener(Listener* listener) { m_listener = listener; }

protected:
    tarn::armi::IoService& m_io;
    SystemEventNotifier& m_notifier;
    Listener* m_listener = nullptr;
    bool m_allowedByTrigger = false;
};
