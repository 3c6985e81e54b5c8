#pragma once

#include <asio.hpp>
#include <string>

#include "tarn/armi/AsioBasicStreamSocketAcceptor.h"
#include "tarn/armi/SocketFileDeleter.h"

namespace tarn::armi {

// The acceptor of a Unix-domain socket path (a system path, prefixed through util::sysPath).
// The socket file is removed at construction, before binding; nothing removes it later.
class AsioLocalSocketAcceptor : private SocketFileDeleter,
                                public AsioBasicStreamSocketAcceptor<asio::local::stream_protocol> {
public:
    // Throws asio's system_error (name too long) for a path that does not fit a socket address.
    AsioLocalSocketAcceptor(asio::io_service& io, const std::string& path);
    void setSocketOptions(AcceptorSocket& acceptor) override { (void)acceptor; }
};

}  // namespace tarn::armi
