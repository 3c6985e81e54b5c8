/*
 * Keeps a connection's listeners and its activity mark. The transport stores listeners weakly, and
 * expired event listeners are dropped whenever their list is walked. Status changes are not
 * delivered directly: each one is posted to the io_service and runs later, outside the call that
 * reported it. The message listener and the event listeners are guarded by separate mutexes.
 */
#include "quorlane/transport/RpcTransport.h"

namespace quorlane {
namespace transport {

namespace {

// Orders the activity of all connections; no clock needed to tell which was idle longest.
uint64_t nextActivityTick() {
    // Shared by all connections and atomic, so two calls do not get the same number. With A made
    // at 1 and B at 2, a message on A moves A to 3, and B, still at 2, has been idle longest.
    static std::atomic<uint64_t> ticks{0};
    return ++ticks;
}

}  // namespace

RpcTransport::RpcTransport(const std::shared_ptr<boost::asio::io_service>& ioService,
                           const std::shared_ptr<protocol::RpcProtocol>& protocol, const utility::RpcUri& uri,
                           int32_t flags, int32_t authorizationLevel)
    : RpcBaseTransport(protocol, flags, authorizationLevel),
      ioService(ioService),
      usageCount(0),
      uri(uri),
      m_lastActivity(nextActivityTick()) {}

void RpcTransport::noteActivity() {
    m_lastActivity = nextActivityTick();
}

RpcTransport::~RpcTransport() {
    removeEventListeners();
    removeMessageListener();
}

void RpcTransport::addMessageListener(const std::shared_ptr<RpcTransportMessageListener>& listener) {
    boost::lock_guard<boost::mutex> lock(m_messageListenerMutex);
    m_messageListener = listener;
}

void RpcTransport::removeMessageListener() {
    boost::lock_guard<boost::mutex> lock(m_messageListenerMutex);
    m_messageListener.reset();
}

std::shared_ptr<RpcTransportMessageListener> RpcTransport::getMessageListener() {
    boost::lock_guard<boost::mutex> lock(m_messageListenerMutex);
    // The strong reference lets the caller use the listener after the mutex is released.
    return m_messageListener.lock();
}

void RpcTransport::addEventListener(const std::shared_ptr<RpcTransportEventListener>& listener) {
    if (!listener) {
        return;
    }
    boost::lock_guard<boost::mutex> lock(m_eventListenersMutex);
    bool present = false;
    for (auto it = m_eventListeners.begin(); it != m_eventListeners.end();) {
        auto live = it->lock();
        if (!live) {
            it = m_eventListeners.erase(it);
            continue;
        }
        // The walk goes on after a match so that expired entries further down are dropped too.
        present = present || live == listener;
        ++it;
    }
    if (!present) {
        m_eventListeners.push_back(listener);
    }
}

void RpcTransport::removeEventListener(RpcTransportEventListener* listener) {
    boost::lock_guard<boost::mutex> lock(m_eventListenersMutex);
    for (auto it = m_eventListeners.begin(); it != m_eventListeners.end();) {
        auto live = it->lock();
        if (!live || live.get() == listener) {
            it = m_eventListeners.erase(it);
        } else {
            ++it;
        }
    }
}

void RpcTransport::removeEventListeners() {
    boost::lock_guard<boost::mutex> lock(m_eventListenersMutex);
    m_eventListeners.clear();
}

void RpcTransport::postStatus(const std::shared_ptr<RpcTransportEventListener>& listener,
                              const std::shared_ptr<RpcTransport>& self, RpcTransportState::type state,
                              RpcTransportStatusChangedFlags::type flags) {
    // Both shared pointers travel in the handler and keep their objects alive until it runs. A
    // listener removed after the post is therefore still called, with the state as it was when
    // posted.
    ioService->post([listener, self, state, flags] { listener->transportStatusChanged(self, state, flags); });
}

void RpcTransport::invokeTransportStatusChanged(const std::shared_ptr<RpcTransport>& self,
                                                RpcTransportState::type state,
                                                RpcTransportStatusChangedFlags::type flags) {
    // Only posting happens under this mutex, so a listener may add or remove listeners in its
    // callback without deadlock.
    boost::lock_guard<boost::mutex> lock(m_eventListenersMutex);
    for (auto it = m_eventListeners.begin(); it != m_eventListeners.end();) {
        auto live = it->lock();
        if (!live) {
            it = m_eventListeners.erase(it);
            continue;
        }
        postStatus(live, self, state, flags);
        ++it;
    }
}

}  // namespace transport
}  // namespace quorlane
