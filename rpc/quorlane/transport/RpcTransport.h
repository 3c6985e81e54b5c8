#pragma once

#include <atomic>
#include <boost/asio/io_service.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>
#include <list>
#include <memory>

#include "quorlane/transport/RpcArrivingMessage.h"
#include "quorlane/transport/RpcBaseTransport.h"
#include "quorlane/utility/RpcUri.h"

namespace quorlane {
namespace transport {

class RpcTransport;

class RpcTransportMessageListener {
public:
    virtual ~RpcTransportMessageListener() = default;
    // buffer: one complete message, position 16, size 16 + body length.
    virtual void messageReceived(std::shared_ptr<RpcTransport> transport,
                                 std::shared_ptr<RpcBaseTransport> replyTo,
                                 std::shared_ptr<RpcMessageBuffer>& buffer) = 0;
};

class RpcTransportEventListener {
public:
    virtual ~RpcTransportEventListener() = default;
    virtual void transportStatusChanged(std::shared_ptr<RpcTransport> transport,
                                        RpcTransportState::type state,
                                        RpcTransportStatusChangedFlags::type flags) = 0;
};

// A connection: its io_service, one weakly held message listener, weakly held status
// listeners (notified by posting to the io_service) and the URI it was made for.
class RpcTransport : public RpcBaseTransport {
public:
    RpcTransport(const std::shared_ptr<boost::asio::io_service>& ioService,
                 const std::shared_ptr<protocol::RpcProtocol>& protocol, const utility::RpcUri& uri,
                 int32_t flags, int32_t authorizationLevel);
    ~RpcTransport() override;

    // Reports the current state and NONE to that listener only, later, on the io_service.
    virtual void requestTransportStatusUpdate(const std::shared_ptr<RpcTransportEventListener>& listener) = 0;

    void addMessageListener(const std::shared_ptr<RpcTransportMessageListener>& listener);
    void removeMessageListener();
    // A strong reference to the message listener, or null.
    std::shared_ptr<RpcTransportMessageListener> getMessageListener();

    void addEventListener(const std::shared_ptr<RpcTransportEventListener>& listener);
    void removeEventListener(RpcTransportEventListener* listener);
    void removeEventListeners();
    // Posts one notification per live listener, in list order.
    void invokeTransportStatusChanged(const std::shared_ptr<RpcTransport>& self,
                                      RpcTransportState::type state,
                                      RpcTransportStatusChangedFlags::type flags);

    // Server side, before reception starts: the budget that this connection's messages still
    // arriving draw on (without one only the framing's limit applies).
    void setFrameBudget(const std::shared_ptr<RpcFrameBudget>& budget) { m_arriving.setBudget(budget); }
    // A decoded, valid message arrived on this connection (the broker's dispatch says so).
    void noteActivity();
    // When the connection was last active, or made: a smaller value is longer ago.
    uint64_t lastActivity() const { return m_lastActivity.load(); }
    // Why the connection was closed for the frame budget; kNone when it was not.
    RpcFrameBudget::Refusal frameBudgetRefusal() const { return m_arriving.refusal(); }
    // When the last byte of a message still arriving came, in ms on the time seam's clock; 0 while
    // no message is arriving. Kept by the server side of the stream and WebSocket transports.
    uint64_t unfinishedMessageByteMs() const { return m_arriving.lastByteMs(); }

    const std::shared_ptr<boost::asio::io_service> ioService;
    // Clients sharing this client transport; read and written only under the broker's mutex.
    int32_t usageCount;
    const utility::RpcUri uri;

protected:
    // The message still arriving; used under the transport's receive lock.
    RpcArrivingMessage m_arriving;
    std::atomic<uint64_t> m_lastActivity;

    // Posts one notification of the state to a single listener.
    void postStatus(const std::shared_ptr<RpcTransportEventListener>& listener,
                    const std::shared_ptr<RpcTransport>& self, RpcTransportState::type state,
                    RpcTransportStatusChangedFlags::type flags);

private:
    boost::mutex m_messageListenerMutex;
    std::weak_ptr<RpcTransportMessageListener> m_messageListener;
    boost::mutex m_eventListenersMutex;
    std::list<std::weak_ptr<RpcTransportEventListener>> m_eventListeners;
};

}  // namespace transport
}  // namespace quorlane
