#pragma once

#include <memory>
#include <string>
#include "tarn/armi/Flavour.h"

#include "tarn/armi/AsioLocalSocketTransport.h"
#include "tarn/armi/Transport.h"

namespace tarn::armi {

// The client end: connects to a socket path (a system path, prefixed through util::sysPath).
// After a lost connection, open() connects a fresh socket.
class AsioLocalSocketClientTransport : public Transport {
public:
    AsioLocalSocketClientTransport(net::io_service& io, const std::string& path);
    ~AsioLocalSocketClientTransport() override;
    AsioLocalSocketClientTransport(const AsioLocalSocketClientTransport&) = delete;
    AsioLocalSocketClientTransport& operator=(const AsioLocalSocketClientTransport&) = delete;

    bool isOpen() override;
    // Connects without waiting for the server (a full accept queue fails it with EAGAIN); on
    // failure the listener gets onConnectionError and open returns false.
    bool open() override;
    void close() override;
    uint32_t read(uint8_t* dst, uint32_t count) override;
    void write(const uint8_t* src, uint32_t count) override;

private:
    // Passes the inner transport's events to this transport's current listener.
    class RedirectListener : public Transport::Listener {
    public:
        RedirectListener(AsioLocalSocketClientTransport& self, Transport::Listener*& l)
            : m_self(self), m_l(l) {}
        void onConnectionError(Transport& t, const ErrorCode& ec) override;
        void onConnected(Transport& t) override;
        void onDisconnected(Transport& t) override;
        uint32_t onIncomingData(Transport& t, uint32_t available) override;
        void onDelete(Transport& t) override;

    private:
        AsioLocalSocketClientTransport& m_self;
        Transport::Listener*& m_l;
    };

    void newInner();

    RedirectListener m_redirect;
    net::io_service& m_io;
    std::string m_path;
    std::shared_ptr<AsioLocalSocketTransport> m_inner;
    // The inner socket has been connected once; the next open needs a fresh one.
    bool m_innerUsed = false;
};

}  // namespace tarn::armi
