/*
 * Carries SIM access messages between the Bluetooth stack's SAP client and one local client on a
 * Unix stream socket. Stack events enter through staticOnSapEvent, and onSapEvent copies what it
 * needs and posts the work to the io_service. Towards the phone one message is handled at a time:
 * readNext, onRead, then sendPiece and onPacketStatus in turn until all pieces are sent, and only
 * then the next read. Towards the local client deliver copies each message into a free slot and
 * queues it, and startWrite and onWritten send the queue in order. A failed read or write ends in
 * dropClient, which empties the queue and waits for a new client.
 */
#include "phone/src/SapProxyServer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <asio/write.hpp>
#include <stdexcept>

#include "bt/BtEvents.h"
#include "bt/BtTypes.h"
#include "debug/OSW_debug.h"
#include "phone/src/BtAdapter.h"
#include "util/SysPath.h"
#include "util/TimeScale.h"

namespace {

using tarn::armi::ErrorCode;

constexpr uint8_t kKitEventType = 0;
constexpr BtStatus kBusy = 11;
// Longest time deactivate blocks while it waits for the close to finish.
constexpr uint16_t kDisconnectWaitMs = 5000;
constexpr int kBacklog = 128;
// Pause before a failed accept is tried again, so that a lasting error does not keep the loop
// busy.
constexpr std::chrono::milliseconds kAcceptRetry{1000};
constexpr uint32_t kSniffTimeMs = 10000;
constexpr uint8_t kMaxDlcId = 15;
constexpr uint8_t kMaxMuxId = 6;

const XadEntry kSapEvents[] = {
    {SAEVENT_CLIENT_OPEN, "SAEVENT_CLIENT_OPEN"},
    {SAEVENT_CLIENT_CLOSE_IND, "SAEVENT_CLIENT_CLOSE_IND"},
    {SAEVENT_CLIENT_CLOSED, "SAEVENT_CLIENT_CLOSED"},
    {SAEVENT_CLIENT_DATA_IND, "SAEVENT_CLIENT_DATA_IND"},
    {SAEVENT_CLIENT_PACKET_STATUS, "SAEVENT_CLIENT_PACKET_STATUS"},
};

const char* status(unsigned long s) {
    return bt::btStatusToString(s);
}

}  // namespace

SapProxyServer::SapProxyServer(tarn::armi::Acceptor& acceptor, asio::io_service& io)
    : util::EventEmitter("sap"),
      SapServerServiceBase(acceptor),
      SingleInstance("SapProxyServer"),
      m_io(io),
      m_dataAcceptor(io),
      m_dataClient(io),
      m_retryTimer(io) {
    OSW_debugOut(0, "SapServ::%s() ", "SapProxyServer");
}

SapProxyServer::~SapProxyServer() {
    // A non-null callback is taken as the sign that the client is still registered with the stack.
    if (m_client.callback != nullptr) {
        SAP_DeregisterClient(&m_client);
    }
    // The data socket's file goes with its server: a later peer finds nothing to connect to.
    if (m_dataAcceptor.is_open()) {
        asio::error_code ignored;
        m_dataAcceptor.close(ignored);
        ::unlink(util::sysPath(kDataSocketPath).c_str());
    }
}

bool SapProxyServer::activate() {
    // The registration carries a plain function and no object, which is why the callback is static
    // and finds the server through get().
    SapRegistration registration{&SapProxyServer::staticOnSapEvent};
    BtStatus s = SAP_RegisterClientEx(&m_client, &registration);
    OSW_debugOut(2, "SapServ::%s() SAP_RegisterClientEx[%s]", __func__, status(s));
    XAD_RegisterDecoder("SapEvent", kSapEvents, sizeof kSapEvents / sizeof kSapEvents[0]);
    return s == BT_STATUS_SUCCESS;
}

// Blocks the caller until the link is closed or the wait runs out, so it must not run on the
// thread that delivers the stack's events. A close that times out is only logged: deregistration
// follows anyway, and its status alone decides the result.
bool SapProxyServer::deactivate() {
    m_eventGroup.cancel();
    // The expected event is set up before the close is requested, so a CLOSED event that arrives
    // before wait is reached still counts.
    m_eventGroup.setEvents(false, {{kKitEventType, SAEVENT_CLIENT_CLOSED, false}});
    BtStatus s = SAP_ClientClose(&m_client);
    OSW_debugOut(2, "SapServ::%s() SAP_ClientClose[%s]", __func__, status(s));
    // Only these statuses mean that a close is under way and an event will follow. With others,
    // such as a link that is not open, waiting would just use up the 5000 ms.
    if ((s == BT_STATUS_PENDING || s == kBusy || s == BT_STATUS_IN_PROGRESS) &&
        !m_eventGroup.wait(kDisconnectWaitMs)) {
        OSW_ERROR("SAP - disconnection failed");
    }
    m_eventGroup.cancel();
    s = SAP_DeregisterClient(&m_client);
    OSW_debugOut(2, "SapServ::%s() SAP_DeregisterClient[%s]", __func__, status(s));
    return s == BT_STATUS_SUCCESS;
}

// done receives only the status of the request. Whether the link came up is told later by the
// Connected or Disconnected broadcast.
void SapProxyServer::createServiceLink(const std::string& address, Completion<util::Status> done) {
    // Kept because onClosed names this address when the stack reports a close without a device.
    m_target.setFromString(address.c_str());
    const BD_ADDR target = m_target.toBdAddr();
    BtStatus s = SAP_ClientOpen(&m_client, &target);
    OSW_debugOut(1, "SapServ::%s() SAP_ClientOpen[%s] addr[%s]", __func__, status(s), address.c_str());
    done(bt::toStatus(s), ErrorCode());
}

void SapProxyServer::disconnectServiceLink(Completion<util::Status> done) {
    BtStatus s = SAP_ClientClose(&m_client);
    OSW_debugOut(1, "SapServ::%s() SAP_ClientClose[%s]", __func__, status(s));
    done(bt::toStatus(s), ErrorCode());
}

void SapProxyServer::disableSniffMode(bool disable, Completion<util::Status> done) {
    // Stays the answer when no link is open, as the sniff timer belongs to a connection.
    BtStatus s = BT_STATUS_NO_CONNECTION;
    if (m_clientOpen) {
        if (disable) {
            s = CMGR_ClearSniffTimer(&m_client.cmgrHandler);
        } else {
            const BtSniffInfo info{2048, 64, 352, 352};
            s = CMGR_SetSniffTimer(&m_client.cmgrHandler, &info, kSniffTimeMs);
        }
    }
    OSW_debugOut(2, "SapServ::%s() [%s] disabled[%d]", __func__, status(s), disable);
    done(bt::toStatus(s), ErrorCode());
}

void SapProxyServer::onConnected(tarn::armi::Transport&) {}

void SapProxyServer::onConnectionError(tarn::armi::Transport&, const ErrorCode& ec) {
    OSW_debugOut(0, "SapServ::%s() armi connection error: %s", __func__, ec.message().c_str());
}

void SapProxyServer::onAcceptError(const ErrorCode& ec) {
    OSW_debugOut(0, "SapServ::%s() armi accept error: %s", __func__, ec.message().c_str());
}

void SapProxyServer::staticOnSapEvent(SapClientCallbackParms* parms) {
    get().onSapEvent(parms);
}

// Runs inside the stack's callback. Sockets, buffers and broadcasts belong to the event loop, so
// they are reached only through m_io.post, with values copied out of parms, because the lambdas
// run after the callback has returned.
void SapProxyServer::onSapEvent(SapClientCallbackParms* parms) {
    OSW_ASSERT(parms);
    OSW_debugOut(2, "SapServ::%s() event[%s]", __func__, XAD_Decode("SapEvent", parms->event));
    switch (parms->event) {
        case SAEVENT_CLIENT_OPEN: {
            OSW_debugOut(2, "SapServ::%s() ", "onOpen");
            m_clientOpen = true;
            // The stack may give no device; the address is then zero, and onClosed replaces it
            // with m_target.
            const bt::BtAddress address =
                parms->remDev != nullptr ? bt::BtAddress(parms->remDev->bdAddr) : bt::BtAddress();
            m_io.post([this, address] { onOpen(address); });
            break;
        }
        // Only the start of a close: the state changes when SAEVENT_CLIENT_CLOSED arrives.
        case SAEVENT_CLIENT_CLOSE_IND:
            break;
        case SAEVENT_CLIENT_CLOSED: {
            OSW_debugOut(2, "SapServ::%s() ", "onClosed");
            m_clientOpen = false;
            // Signalled right here and not through the loop, so that deactivate is woken even if
            // it is blocking the loop.
            m_eventGroup.considerEvent({kKitEventType, SAEVENT_CLIENT_CLOSED, true});
            const bt::BtAddress address =
                parms->remDev != nullptr ? bt::BtAddress(parms->remDev->bdAddr) : bt::BtAddress();
            m_io.post([this, address] { onClosed(address); });
            break;
        }
        case SAEVENT_CLIENT_DATA_IND: {
            OSW_debugOut(2, "SapServ::%s() SR->CL data length[%d]", __func__, parms->dataLen);
            // A null pointer counts as an empty message, whatever length comes with it.
            std::size_t length = parms->data != nullptr ? parms->dataLen : 0;
            if (length > kBufferSize) {
                OSW_ERROR("SR->CL buffer to small: [%d][%d]", static_cast<int>(length),
                          static_cast<int>(kBufferSize));
                length = kBufferSize;
            }
            std::vector<uint8_t> message(parms->data, parms->data + length);
            m_io.post([this, message] { deliver(message); });
            break;
        }
        case SAEVENT_CLIENT_PACKET_STATUS:
            OSW_debugOut(2, "SapServ::%s() ", "onPacketStatus");
            m_io.post([this] { onPacketStatus(); });
            break;
        default:
            break;
    }
}

void SapProxyServer::broadcastConnection(int id, const bt::BtAddress& address) {
    broadcastEvent(bt::makeConnectionEvent(static_cast<bt::ConnectionEvents::EventId>(id), address, 0, 0,
                                           bt::BtProfile::SAP, bt::RemoteDeviceType::mobile));
}

// First throws away what the local client wrote before the link came up, so that old requests do
// not go out over the new link. The broadcast follows even if the clearing fails.
void SapProxyServer::onOpen(const bt::BtAddress& address) {
    if (m_dataClient.is_open()) {
        asio::error_code ec;
        std::size_t waiting = m_dataClient.available(ec);
        std::size_t cleared = 0;
        std::array<uint8_t, kBufferSize> scratch;
        while (!ec && waiting > 0) {
            // Asks for no more bytes than are waiting, so read_some has data at once and does not
            // block the loop.
            const std::size_t n =
                m_dataClient.read_some(asio::buffer(scratch, std::min(waiting, scratch.size())), ec);
            cleared += n;
            waiting = ec ? 0 : m_dataClient.available(ec);
        }
        if (ec) {
            OSW_debugOut(2, "SapServ::%s() sap data socket clear error: %s", __func__, ec.message().c_str());
        } else if (cleared > 0) {
            OSW_debugOut(2, "SapServ::%s() sap data socket - cleared: %d", __func__,
                         static_cast<int>(cleared));
        }
    }
    broadcastConnection(bt::ConnectionEvents::Connected, address);
}

// Drops what is left of a message that was being sent. A packet status that arrives after this
// finds m_awaitingPacket false and is ignored.
void SapProxyServer::onClosed(const bt::BtAddress& address) {
    m_totalLength = 0;
    m_sentOffset = 0;
    m_maxPacketLength = 0;
    if (m_awaitingPacket) {
        // The kit let go of the connection with our packet: the next message may come.
        m_awaitingPacket = false;
        // Only needed when a packet was out. Otherwise a read is already pending, and a second one
        // would write into the same m_uplink.
        readNext();
    }
    broadcastConnection(bt::ConnectionEvents::Disconnected, address.isZero() ? m_target : address);
}

// Throws std::runtime_error if the socket cannot be opened, bound, restricted or listened on.
void SapProxyServer::startSapDataServer() {
    // A socket file left by an earlier run would make bind fail, so it is removed first.
    const std::string path = util::sysPath(kDataSocketPath);
    ::unlink(path.c_str());
    asio::error_code ec;
    m_dataAcceptor.open(asio::local::stream_protocol(), ec);
    if (ec) {
        OSW_debugOut(1, "SapServ::%s() open error: %s", __func__, ec.message().c_str());
        throw std::runtime_error("SAP data server error");
    }
    OSW_debugOut(1, "SapServ::%s() open ok", __func__);
    m_dataAcceptor.bind(asio::local::stream_protocol::endpoint(path), ec);
    // Only the owner (the modem daemon runs as the same user) may connect.
    if (!ec && ::chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0) {
        ec = asio::error_code(errno, asio::system_category());
    }
    if (ec) {
        OSW_debugOut(1, "SapServ::%s() bind error: %s", __func__, ec.message().c_str());
        throw std::runtime_error("SAP data server error");
    }
    OSW_debugOut(1, "SapServ::%s() bind ok", __func__);
    // Comes after the chmod on purpose: until listen is called nobody can connect, so the file
    // mode is in place before the first client.
    m_dataAcceptor.listen(kBacklog, ec);
    if (ec) {
        OSW_debugOut(1, "SapServ::%s() bind error: %s", __func__, ec.message().c_str());
        throw std::runtime_error("SAP data server error");
    }
    OSW_debugOut(1, "SapServ::%s() listen ok", __func__);
    acceptSapDataClient();
}

// Closing the socket ends pending reads and writes with operation_aborted, and their handlers
// return without touching any state. That is why the queue and m_sending are reset here.
// m_awaitingPacket is kept, since the stack may still be using m_uplink.
void SapProxyServer::dropClient() {
    asio::error_code ignored;
    m_dataClient.close(ignored);
    // Messages meant for the client that left are never handed to the next one.
    m_queue.clear();
    for (auto& slot : m_slots) {
        slot.length = 0;
    }
    m_sending = false;
    acceptSapDataClient();
}

// Starts at most one accept. While m_accepting is set, m_dataClient belongs to that accept, and
// readNext and deliver leave it alone.
void SapProxyServer::acceptSapDataClient() {
    if (m_accepting || !m_dataAcceptor.is_open()) {
        return;
    }
    // async_accept needs a socket that is not open, so a previous client is closed first.
    if (m_dataClient.is_open()) {
        asio::error_code ec;
        m_dataClient.close(ec);
        if (ec) {
            OSW_ERROR("data client close: %s", ec.message().c_str());
        }
    }
    m_accepting = true;
    m_dataAcceptor.async_accept(m_dataClient, [this](const asio::error_code& ec) { onAccepted(ec); });
}

void SapProxyServer::onAccepted(const asio::error_code& ec) {
    m_accepting = false;
    // The acceptor was closed, so there is nothing to try again.
    if (ec == asio::error::operation_aborted) {
        return;
    }
    if (ec) {
        OSW_debugOut(1, "SapServ::%s() sap data server - accept error: %s", __func__, ec.message().c_str());
        m_retryTimer.expires_after(util::scaled(kAcceptRetry));
        m_retryTimer.async_wait([this](const asio::error_code& waitEc) {
            if (!waitEc) {
                acceptSapDataClient();
            }
        });
        return;
    }
    OSW_debugOut(1, "SapServ::%s() sap data server - client connected", __func__);
    // A packet of the previous client may still be with the stack and point into m_uplink. Reading
    // then starts from onPacketStatus or onClosed once the buffer is free.
    if (!m_awaitingPacket) {
        readNext();
    }
}

// Call only when no read is pending and no packet is out, since both use m_uplink. Without a
// client it does nothing, and onAccepted starts the reading later.
void SapProxyServer::readNext() {
    if (!m_dataClient.is_open() || m_accepting) {
        return;
    }
    m_dataClient.async_read_some(asio::buffer(m_uplink), [this](const asio::error_code& ec,
                                                                std::size_t length) { onRead(ec, length); });
}

// What one read returns is treated as one message. A client that closes its end shows up as an
// error here and is replaced through dropClient.
void SapProxyServer::onRead(const asio::error_code& ec, std::size_t length) {
    if (ec == asio::error::operation_aborted) {
        return;
    }
    if (ec) {
        OSW_debugOut(2, "SapServ::%s() CL->SR read error: %s", __func__, ec.message().c_str());
        dropClient();
        return;
    }
    // Without an active stack the message is discarded, but reading goes on so that a closing
    // client is still noticed.
    if (!ph::BtAdapter::get().isActive()) {
        OSW_debugOut(2, "SapServ::%s() CL->SR bt stack not activated:", __func__);
        readNext();
        return;
    }
    m_totalLength = static_cast<uint16_t>(length);
    m_sentOffset = 0;
    const uint16_t frame = m_client.channel.maxFrameSize;
    // Largest piece for this message. With a maxFrameSize of 128 it is 127, so a message of 300
    // bytes goes out as 127, 127 and 46. A frame size of 0 or 1 gives 0, which would never get the
    // message sent.
    m_maxPacketLength = frame > 0 ? static_cast<uint16_t>(frame - 1) : 0;
    OSW_debugOut(1, "SapServ::%s() CL->SR msgToSrv:len[%d],maxPckLen[%d]", __func__, m_totalLength,
                 m_maxPacketLength);
    if (m_maxPacketLength == 0) {
        // No piece could carry data: the message is dropped.
        OSW_ERROR("CL->SR frame size %d too small - message dropped", frame);
        readNext();
        return;
    }
    sendPiece();
}

// Sends the next piece, starting at m_sentOffset. The subtraction yields an int, hence min<int>
// and the cast back.
void SapProxyServer::sendPiece() {
    const uint16_t length =
        static_cast<uint16_t>(std::min<int>(m_totalLength - m_sentOffset, m_maxPacketLength));
    // The packet points into m_uplink without a copy, so the buffer must not be read into again
    // until the stack reports the packet done.
    m_packet.data = m_uplink.data() + m_sentOffset;
    m_packet.dataLen = length;
    const SapChannel& ch = m_client.channel;
    if (ch.callback == nullptr) {
        OSW_ERROR("no callback set");
    }
    if (ch.dlcId > kMaxDlcId) {
        OSW_ERROR("dlcId >= NUM_RF_CHANNELS");
    }
    if (ch.muxId > kMaxMuxId) {
        OSW_ERROR("muxId >= NUM_BT_DEVICES");
    }
    BtStatus s = SAP_ClientSendPacket(&m_client, &m_packet);
    OSW_debugOut(1,
                 "SapServ::%s() [%s] len[%d] priority[%d] state[%d] muxId[%d] dlcId[%d] dlci[%d] flags[0x%x] "
                 "cmdSent[%d] rxCredit[%d] txCredit[%d] grantedCredit[%d] initRxCredit[%d] initFrameSize[%d] "
                 "txSentCount[%d] info.Reason[%d] info.ErrCode[%d]",
                 __func__, status(s), length, ch.priority, ch.state, ch.muxId, ch.dlcId, ch.dlci, ch.flags,
                 ch.cmdSent, ch.rxCredit, ch.txCredit, ch.grantedCredit, ch.initRxCredit, ch.initFrameSize,
                 ch.txSentCount, ch.info.reason, ch.info.errCode);
    // Only PENDING promises a packet status event. With another status the rest of the message is
    // given up and the next one is read, as waiting would stop the uplink for good.
    if (s != BT_STATUS_PENDING) {
        m_awaitingPacket = false;
        readNext();
        return;
    }
    // Setting this after the send is early enough: the packet status is posted to the loop, so
    // with one thread running it the handler starts only after this method has returned.
    m_awaitingPacket = true;
}

// Moves on by the length of the finished packet. For the 300 byte message the offset goes 127,
// 254, 300, and at 300 the next message is read.
void SapProxyServer::onPacketStatus() {
    if (!m_awaitingPacket) {
        return;
    }
    m_awaitingPacket = false;
    m_sentOffset = static_cast<uint16_t>(m_sentOffset + m_packet.dataLen);
    if (m_sentOffset >= m_totalLength) {
        readNext();
        return;
    }
    OSW_debugOut(1, "SapServ::%s() SR->CL msgToSrv - next packet", __func__);
    sendPiece();
}

// Messages are dropped, not kept, while no local client is connected.
void SapProxyServer::deliver(const std::vector<uint8_t>& message) {
    if (!m_dataClient.is_open() || m_accepting) {
        OSW_debugOut(2, "SapServ::%s() SR->CL no data client - message dropped", __func__);
        return;
    }
    // A slot is free when it is not in the queue. The one being written stays at the front until
    // onWritten, so its bytes cannot be overwritten during the write. When all slots are queued,
    // the new message is dropped.
    RxBuffer* slot = nullptr;
    for (auto& s : m_slots) {
        if (std::find(m_queue.begin(), m_queue.end(), &s) == m_queue.end()) {
            slot = &s;
            break;
        }
    }
    if (slot == nullptr) {
        OSW_ERROR("SR->CL no free buffer");
        return;
    }
    OSW_debugOut(2, "SapServ::%s() SR->CL buf[%p]len[%d]", __func__, static_cast<void*>(slot),
                 static_cast<int>(message.size()));
    std::size_t length = message.size();
    if (length > kBufferSize) {
        OSW_ERROR("SR->CL no enough space in array: %d, %d", static_cast<int>(length),
                  static_cast<int>(kBufferSize));
        length = kBufferSize;
    }
    std::copy(message.begin(), message.begin() + static_cast<long>(length), slot->data.begin());
    slot->length = static_cast<uint32_t>(length);
    m_queue.push_back(slot);
    // onWritten starts the next write itself, so queueing is enough here.
    if (m_sending) {
        OSW_debugOut(2, "SapServ::%s() SR->CL sending active", __func__);
        return;
    }
    startWrite();
}

// Only one write may run at a time, as two async_write calls on one socket could mix their bytes.
void SapProxyServer::startWrite() {
    if (m_sending) {
        OSW_ERROR("SR->CL sending active");
        return;
    }
    if (m_queue.empty()) {
        OSW_ERROR("SR->CL no buffer for sending");
        return;
    }
    RxBuffer* slot = m_queue.front();
    OSW_debugOut(2, "SapServ::%s() SR->CL buff[%p]len[%d]", __func__, static_cast<void*>(slot),
                 static_cast<int>(slot->length));
    m_sending = true;
    // The whole message goes out, however many sends the socket needs.
    asio::async_write(m_dataClient,
                      asio::buffer(slot->data.data(), std::min<std::size_t>(slot->length, kBufferSize)),
                      [this](const asio::error_code& ec, std::size_t length) { onWritten(ec, length); });
}

void SapProxyServer::onWritten(const asio::error_code& ec, std::size_t length) {
    // After an abort dropClient has already emptied the queue and reset m_sending, so there is no
    // slot left to release.
    if (ec == asio::error::operation_aborted || m_queue.empty()) {
        return;
    }
    RxBuffer* slot = m_queue.front();
    m_queue.erase(m_queue.begin());
    // Must be cleared before startWrite below, which refuses to run while a write is marked
    // active.
    m_sending = false;
    if (ec) {
        OSW_debugOut(2, "SapServ::%s() SR->CL send error: %s", __func__, ec.message().c_str());
        slot->length = 0;
        dropClient();
        return;
    }
    OSW_debugOut(2, "SapServ::%s() SR->CL sent[%d]", __func__, static_cast<int>(length));
    slot->length = 0;
    // Sends what deliver queued during the last write; with an empty queue the next deliver starts
    // the writing again.
    if (!m_queue.empty()) {
        OSW_debugOut(2, "SapServ::%s() SR->CL next buffer to send", __func__);
        startWrite();
    }
}
