// The profile servers that later work fills in; each serves its interface and answers
// every call with an error, and its start-up steps succeed.
#pragma once

#include <asio/io_service.hpp>
#include <asio/local/stream_protocol.hpp>
#include <memory>

#include "phone/src/BtAdapter.h"
#include "phone/src/HfProxyAudioGateway.h"
#include "phone/src/Placeholder.h"
#include "proxies/MapServerServiceBase.h"
#include "proxies/PbapServerServiceBase.h"
#include "proxies/PhoneAudioServiceBase.h"
#include "proxies/SapServerServiceBase.h"

class PhoneAudioService : public ph::PlaceholderService<PhoneAudioInterface, PhoneAudioServiceBase>,
                          public ph::SingleInstance<PhoneAudioService> {
public:
    explicit PhoneAudioService(tarn::armi::Acceptor& acceptor)
        : Stub(acceptor), SingleInstance("PhoneAudioService") {}
    bool initialize() { return true; }
};

class PbapProxyServer : public ph::PlaceholderService<PbapServerInterface, PbapServerServiceBase>,
                        public ph::SingleInstance<PbapProxyServer> {
public:
    explicit PbapProxyServer(tarn::armi::Acceptor& acceptor)
        : Stub(acceptor), SingleInstance("PbapProxyServer") {}
    bool activate() { return true; }
    bool deactivate() { return true; }
};

class MapProxyServer : public ph::PlaceholderService<MapServerInterface, MapServerServiceBase>,
                       public ph::SingleInstance<MapProxyServer> {
public:
    explicit MapProxyServer(tarn::armi::Acceptor& acceptor)
        : Stub(acceptor), SingleInstance("MapProxyServer") {}
    bool activate() { return true; }
    bool deactivate() { return true; }
};

class SapProxyServer : public ph::PlaceholderService<SapServerInterface, SapServerServiceBase>,
                       public ph::SingleInstance<SapProxyServer> {
public:
    SapProxyServer(tarn::armi::Acceptor& acceptor, asio::io_service& io);
    ~SapProxyServer() override;
    bool activate() { return true; }
    // Opens the SIM access data socket; a peer is closed at once until the SIM access is built.
    bool startSapDataServer();

private:
    void acceptNext();

    asio::io_service& m_io;
    std::unique_ptr<asio::local::stream_protocol::acceptor> m_dataAcceptor;
    std::unique_ptr<asio::local::stream_protocol::socket> m_peer;
};
