#pragma once

#include <string>
#include "tarn/armi/Flavour.h"

#include "tarn/armi/AsioBasicStreamSocketAcceptor.h"
#include "tarn/armi/SocketFileDeleter.h"

namespace tarn::armi {

// The acceptor of a Unix-domain socket path (a system path, prefixed through util::sysPath).
// The socket file is removed at construction, before binding, and again when the acceptor
// closes or is destroyed, so that a peer then finds no file. It is created with mode 0600:
// only processes of the same user connect.
class AsioLocalSocketAcceptor : private SocketFileDeleter,
                                public AsioBasicStreamSocketAcceptor<net::local::stream_protocol> {
public:
    // Throws asio's system_error (name too long) for a path that does not fit a socket address.
    AsioLocalSocketAcceptor(net::io_service& io, const std::string& path);
    ~AsioLocalSocketAcceptor() override;
    void close() override;
    // Sets the socket's mode before binding; bind gives the file that mode.
    void setSocketOptions(AcceptorSocket& acceptor) override;
};

}  // namespace tarn::armi
