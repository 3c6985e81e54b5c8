#pragma once

#include <memory>
#include "tarn/armi/Flavour.h"

#include "tarn/armi/Transport.h"

namespace tarn::armi {

// The listening end of a service: hands one new Transport per accepted client to its listener.
class Acceptor {
public:
    class Listener {
    public:
        virtual ~Listener() = default;
        // The listener sets itself as the transport's listener and opens it.
        virtual void onClientAccepted(std::shared_ptr<Transport> transport) = 0;
        virtual void onAcceptError(const ErrorCode& ec) = 0;
        virtual void onDelete(Acceptor& a) { (void)a; }
    };

    virtual ~Acceptor() = default;
    virtual bool isOpen() = 0;
    virtual void open() = 0;
    virtual void close() = 0;

    Listener* m_listener = nullptr;
};

}  // namespace tarn::armi
