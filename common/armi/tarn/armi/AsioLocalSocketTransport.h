#pragma once

#include "tarn/armi/AsioBasicStreamSocketTransport.h"

namespace tarn::armi {

// The Unix-domain stream transport; the inner transport of the client transport.
class AsioLocalSocketTransport : public AsioBasicStreamSocketTransport<net::local::stream_protocol> {
public:
    using AsioBasicStreamSocketTransport::AsioBasicStreamSocketTransport;
    void setSocketOptions(Socket& socket) override { (void)socket; }
};

}  // namespace tarn::armi
