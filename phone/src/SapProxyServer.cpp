#include <unistd.h>

#include "phone/src/PhoneModules.h"
#include "util/SysPath.h"

namespace {
constexpr const char* kSapDataSocketPath = "/tmp/PhoneService_SapDataServer";
}

SapProxyServer::SapProxyServer(tarn::armi::Acceptor& acceptor, asio::io_service& io)
    : Stub(acceptor), SingleInstance("SapProxyServer"), m_io(io) {}

SapProxyServer::~SapProxyServer() {
    if (m_dataAcceptor) {
        asio::error_code ignored;
        m_dataAcceptor->close(ignored);
        ::unlink(util::sysPath(kSapDataSocketPath).c_str());
    }
}

bool SapProxyServer::startSapDataServer() {
    const std::string path = util::sysPath(kSapDataSocketPath);
    ::unlink(path.c_str());
    asio::error_code ec;
    auto acceptor = std::make_unique<asio::local::stream_protocol::acceptor>(m_io);
    acceptor->open(asio::local::stream_protocol(), ec);
    if (!ec) {
        acceptor->bind(asio::local::stream_protocol::endpoint(path), ec);
    }
    if (!ec) {
        acceptor->listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        OSW_ERROR("SapServ::%s() data socket [%s]: %s", __func__, path.c_str(), ec.message().c_str());
        return false;
    }
    m_dataAcceptor = std::move(acceptor);
    acceptNext();
    return true;
}

void SapProxyServer::acceptNext() {
    m_peer = std::make_unique<asio::local::stream_protocol::socket>(m_io);
    m_dataAcceptor->async_accept(*m_peer, [this](const asio::error_code& ec) {
        if (ec) {
            return;
        }
        asio::error_code ignored;
        m_peer->close(ignored);
        acceptNext();
    });
}
