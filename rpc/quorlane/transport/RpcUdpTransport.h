#pragma once

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/thread/mutex.hpp>
#include <memory>
#include <string>

#include "quorlane/transport/RpcTransport.h"
#include "quorlane/utility/RpcIPAddress.h"

namespace quorlane {
namespace transport {

// Broker messages as UDP datagrams, one message per datagram, at most 65535 bytes; no
// connection, no reconnection. Client side: sends to the URI's target and receives answers on
// its port, or (multicast group) only receives the group. Server side: serves requests on
// its address (answers through a RpcUdpServerOutputTransport per request), or (multicast
// group) only sends to the group.
class RpcUdpTransport : public RpcTransport, public std::enable_shared_from_this<RpcUdpTransport> {
public:
    static constexpr uint32_t kMaxDatagram = 65535;

    // Client side for a "udp" URI (flag MULTICAST when its host is a multicast address).
    RpcUdpTransport(const std::shared_ptr<boost::asio::io_service>& ioService,
                    const std::shared_ptr<protocol::RpcProtocol>& protocol, const utility::RpcUri& uri);
    // Server side for an address and the URI's port.
    RpcUdpTransport(const std::shared_ptr<boost::asio::io_service>& ioService,
                    const std::shared_ptr<protocol::RpcProtocol>& protocol, const utility::RpcUri& uri,
                    const utility::RpcIPAddress& address);
    ~RpcUdpTransport() override;

    RpcTransportState::type getState() override;
    // Opens and binds the socket (E_TRANSPORT_BAD_ARGS for port 0; E_TRANSPORT_CAN_NOT_CONNECT or,
    // server side, E_BROKER_CANT_CREATE_SERVER_BAD_ARGS on failure).
    void open() override;
    void close() override;
    // Returns when open; E_TRANSPORT_CAN_NOT_CONNECT otherwise. Never waits.
    void waitForConnection() override;
    // One datagram to the target; E_TRANSPORT_MAX_MESSAGE_SIZE_EXCEEDED above 65535 bytes.
    void sendMessage(const std::shared_ptr<RpcMessageBuffer>& buffer) override;
    std::string getRemoteId() override;
    void requestTransportStatusUpdate(const std::shared_ptr<RpcTransportEventListener>& listener) override;

    // Sends one datagram to endpoint under the write lock; false when it could not be sent.
    bool sendTo(const RpcMessageBuffer& buffer, const boost::asio::ip::udp::endpoint& endpoint,
                boost::system::error_code& error);
    // Payload bytes of a message, with its end set to its write position; 266 above 65535.
    static uint32_t datagramLength(RpcMessageBuffer& buffer);

private:
    using Lock = boost::unique_lock<boost::mutex>;
    bool isServerSide() const { return (getFlags() & RpcTransportFlags::SERVER_SIDE) != 0; }
    void notify(RpcTransportState::type state);
    void openServer(boost::asio::ip::udp::socket& socket);
    // Client side: the first address of the URI's host; throws the resolver's system_error.
    void resolveTarget();
    void openClient(boost::asio::ip::udp::socket& socket);
    void beginReceive();
    void onReceive(const boost::system::error_code& error, size_t bytes, uint32_t generation);
    void onReadWriteError(uint32_t generation);
    void closeSocket();

    std::shared_ptr<boost::asio::ip::udp::socket> m_socket;
    uint32_t m_generation;
    utility::RpcIPAddress m_address;
    std::shared_ptr<RpcMessageBuffer> m_rxBuffer;
    boost::mutex m_stateMutex;
    boost::asio::ip::udp::endpoint m_senderEndpoint;
    bool m_receiveEnabled;
    boost::asio::ip::udp::endpoint m_remoteEndpoint;
    boost::mutex m_writeMutex;
    bool m_sendEnabled;
};

// The answer path of one request received by a server-side RpcUdpTransport: sends to the
// request's sender through that transport's socket; failures are dropped silently.
class RpcUdpServerOutputTransport : public RpcBaseTransport {
public:
    RpcUdpServerOutputTransport(const std::shared_ptr<RpcUdpTransport>& udpTransport,
                                const boost::asio::ip::udp::endpoint& senderEndpoint);

    RpcTransportState::type getState() override { return m_udpTransport->getState(); }
    void open() override {}
    void close() override {}
    void waitForConnection() override {}
    // E_TRANSPORT_MAX_MESSAGE_SIZE_EXCEEDED above 65535 bytes; any other failure is silent.
    void sendMessage(const std::shared_ptr<RpcMessageBuffer>& buffer) override;
    std::string getRemoteId() override { return std::string(); }

private:
    std::shared_ptr<RpcUdpTransport> m_udpTransport;
    boost::asio::ip::udp::endpoint m_senderEndpoint;
};

}  // namespace transport
}  // namespace quorlane
