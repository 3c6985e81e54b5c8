// The SIM access client toward the phone and its two faces: SapServerInterface for the
// connection, and the SIM access data socket through which the modem side exchanges SAP messages
// with the phone. Kit callbacks run on the kit's thread and post their work; sockets, slots and
// the uplink state belong to the event loop.
#pragma once

#include <array>
#include <asio/io_service.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <cstdint>
#include <vector>

#include "bluesdk/sap.h"
#include "bt/BtAddress.h"
#include "phone/src/Placeholder.h"
#include "proxies/SapServerServiceBase.h"
#include "util/event/EventEmitter.h"
#include "util/event/EventGroup.h"

class SapProxyServer : public util::EventEmitter,
                       public SapServerServiceBase,
                       public ph::SingleInstance<SapProxyServer> {
public:
    static constexpr std::size_t kBufferSize = 1024;
    static constexpr std::size_t kSlots = 3;
    static constexpr const char* kDataSocketPath = "/tmp/PhoneService_SapDataServer";

    struct RxBuffer {
        uint32_t length = 0;
        std::array<uint8_t, kBufferSize> data{};
    };

    SapProxyServer(tarn::armi::Acceptor& acceptor, asio::io_service& io);
    ~SapProxyServer() override;

    bool activate();
    bool deactivate();
    // Listens on the data socket; throws std::runtime_error "SAP data server error".
    void startSapDataServer();

    void createServiceLink(const std::string& address, Completion<util::Status> done) override;
    void disconnectServiceLink(Completion<util::Status> done) override;
    void disableSniffMode(bool disable, Completion<util::Status> done) override;

    static void staticOnSapEvent(SapClientCallbackParms* parms);
    void onSapEvent(SapClientCallbackParms* parms);

protected:
    void onConnected(tarn::armi::Transport& transport) override;
    void onConnectionError(tarn::armi::Transport& transport, const tarn::armi::ErrorCode& ec) override;
    void onAcceptError(const tarn::armi::ErrorCode& ec) override;

private:
    void acceptSapDataClient();
    void onAccepted(const asio::error_code& ec);
    void readNext();
    void onRead(const asio::error_code& ec, std::size_t length);
    void sendPiece();
    void onPacketStatus();
    void dropClient();
    void deliver(const std::vector<uint8_t>& message);
    void startWrite();
    void onWritten(const asio::error_code& ec, std::size_t length);
    void onOpen(const bt::BtAddress& address);
    void onClosed(const bt::BtAddress& address);
    void broadcastConnection(int id, const bt::BtAddress& address);

    asio::io_service& m_io;
    SapClient m_client{};
    bt::BtAddress m_target;
    util::EventGroup m_eventGroup;
    std::atomic<bool> m_clientOpen{false};
    asio::local::stream_protocol::acceptor m_dataAcceptor;
    asio::local::stream_protocol::socket m_dataClient;
    asio::steady_timer m_retryTimer;
    bool m_accepting = false;
    std::array<uint8_t, kBufferSize> m_uplink{};
    uint16_t m_totalLength = 0;
    uint16_t m_sentOffset = 0;
    uint16_t m_maxPacketLength = 0;
    // A piece is in the kit's hands; its status event continues the transfer.
    bool m_awaitingPacket = false;
    SapPacket m_packet{};
    std::array<RxBuffer, kSlots> m_slots{};
    std::vector<RxBuffer*> m_queue;
    bool m_sending = false;
};
