/*
 * Queues setting requests, turns them into asynchronous proxy calls and gives the answers to the
 * requesters' callbacks. A request becomes a shared Operation at the tail of the queue its address
 * selects; runQueues sends a head not yet sent, onReply accepts the reply for that head, and
 * complete removes it and calls back before the next one goes out. No lock guards the queues, so
 * requests and replies have to run on one thread.
 */
#include "hu/src/DeviceSettingAgent.h"

#include <exception>
#include <utility>

#include "debug/OSW_debug.h"
#include "tarn/armi/CallQueueFull.h"
#include "util/event/Event.h"

namespace {

bool hasBit(util::ConnectionMode mode, util::ConnectionMode bit) {
    return (static_cast<unsigned>(mode) & static_cast<unsigned>(bit)) != 0;
}

}  // namespace

DeviceSettingAgent::DeviceSettingAgent(tarn::armi::IoService& io)
    : m_phoneConnector(this, phoneConnectorId, "DevSetts->PhAdapter", io, PhoneAdapterInterface::socketPath),
      m_nadConnector(this, nadConnectorId, "DevSetts->NadAdapter", io, NadAdapterInterface::socketPath) {}

// Requests still queued are dropped without a callback. The connectors are destroyed after this
// body and after the queues, which is why the reply handlers test m_alive first.
DeviceSettingAgent::~DeviceSettingAgent() {
    // Calls the connectors complete while closing must not reach the queue.
    m_alive.reset();
    m_phoneOperations.clear();
    m_nadOperations.clear();
}

// A zero mode is refused and leaves m_mode as it was. A failed nad open ends the chain, so the
// phone side is then not tried.
bool DeviceSettingAgent::activate(util::ConnectionMode mode) {
    bool result = true;
    if (static_cast<unsigned>(mode) == 0) {
        OSW_debugOut(0, "DeviceSettingAgent::%s() allowed modes - none", __func__);
        result = false;
    } else {
        m_mode = mode;
        if (hasBit(mode, util::ConnectionMode::nad) && !m_nadConnector.open()) {
            OSW_debugOut(0, "DeviceSettingAgent::%s() nad proxy connection failed", __func__);
            result = false;
        } else if (hasBit(mode, util::ConnectionMode::phone) && !m_phoneConnector.open()) {
            OSW_debugOut(0, "DeviceSettingAgent::%s() phone proxy connection failed", __func__);
            result = false;
        }
    }
    OSW_debugOut(0, "DeviceSettingAgent::%s() [%d] allowedModes[%s]", __func__, result, util::toString(mode));
    return result;
}

bool DeviceSettingAgent::deactivate() {
    m_phoneConnector.close();
    m_nadConnector.close();
    return true;
}

// The callback may run before this returns: with the service closed, enqueue completes the
// operation with noConnection on the spot, and the caller still gets pending.
util::Status DeviceSettingAgent::setSetting(const bt::BtAddress& address, rdp::DeviceSetting setting,
                                            int value, SetCallback callback) {
    checkRoom(queueOf(address), __func__);
    auto operation = std::make_shared<Operation>();
    operation->address = address;
    operation->setting = setting;
    operation->value = value;
    operation->setCallback = std::move(callback);
    OSW_debugOut(1, "DeviceSettingAgent::%s() [%s] btaddr[%s]setting[%s]value[%d]", __func__,
                 util::toString(util::Status::pending), address.toString().c_str(), rdp::toString(setting),
                 value);
    enqueue(std::move(operation));
    return util::Status::pending;
}

util::Status DeviceSettingAgent::getSetting(const bt::BtAddress& address, rdp::DeviceSetting setting,
                                            GetCallback callback) {
    checkRoom(queueOf(address), __func__);
    auto operation = std::make_shared<Operation>();
    operation->address = address;
    operation->setting = setting;
    operation->getCallback = std::move(callback);
    OSW_debugOut(1, "DeviceSettingAgent::%s() [%s] btaddr[%s]setting[%s]", __func__,
                 util::toString(util::Status::pending), address.toString().c_str(), rdp::toString(setting));
    enqueue(std::move(operation));
    return util::Status::pending;
}

DeviceSettingAgent::Queue& DeviceSettingAgent::queueOf(const bt::BtAddress& address) {
    return address.isTarnPoolAddress() ? m_nadOperations : m_phoneOperations;
}

// With 7 held an eighth request passes; with 8 held the ninth is refused.
void DeviceSettingAgent::checkRoom(const Queue& queue, const char* function) const {
    if (queue.size() >= maxOperations) {
        OSW_debugOut(0, "DeviceSettingAgent::%s() %zu requests waiting - refused", function, queue.size());
        throw tarn::armi::CallQueueFull("DeviceSettingAgent: request queue full");
    }
}

void DeviceSettingAgent::enqueue(OperationPtr operation) {
    Queue& queue = queueOf(operation->address);
    queue.push_back(std::move(operation));
    runQueues();
}

// Makes passes over both queues until one finds nothing to do, each queue being empty or its head
// awaiting a reply. Three requests waiting for a closed service take three passes, and a fourth
// ends the loop.
void DeviceSettingAgent::runQueues() {
    // Iterative, so a run of refused operations does not nest completions.
    if (m_running) {
        return;
    }
    m_running = true;
    for (bool progress = true; progress;) {
        progress = false;
        for (Queue* queue : {&m_phoneOperations, &m_nadOperations}) {
            if (queue->empty() || queue->front()->sent) {
                continue;
            }
            // A copy, not a reference into the list: complete removes the list's entry and still
            // needs the operation afterwards.
            auto head = queue->front();
            if (!send(head)) {
                OSW_ERROR("DeviceSettingAgent: service of %s not connected",
                          head->address.toString().c_str());
                complete(head, util::Status::noConnection, nullptr);
            }
            // Set after a refusal too, because its callback may have queued a request for the side
            // this pass has already visited.
            progress = true;
        }
    }
    m_running = false;
}

// The handlers share ownership of the operation, so it outlives its queue entry. A runtime_error
// from the proxy is treated like a closed service: false makes runQueues complete the request with
// noConnection.
bool DeviceSettingAgent::send(const OperationPtr& operation) {
    const bool nad = operation->address.isTarnPoolAddress();
    const char* side = nad ? "nad" : "ph";
    const std::string text = operation->address.toString();
    std::weak_ptr<int> alive = m_alive;
    auto call = [&](auto& proxy) {
        if (operation->setCallback) {
            proxy.setDeviceSetting(
                text, operation->setting, operation->value,
                [this, alive, operation, side](const util::Status& status, const tarn::armi::ErrorCode& ec) {
                    if (!alive.expired()) {
                        onReply(operation, side, status, nullptr, ec);
                    }
                });
        } else {
            proxy.getDeviceSetting(
                text, operation->setting,
                [this, alive, operation, side](const SettingResult& result, const tarn::armi::ErrorCode& ec) {
                    if (!alive.expired()) {
                        // The status is the tuple's fourth element; the non-null result marks a
                        // get for onReply.
                        onReply(operation, side, std::get<3>(result), &result, ec);
                    }
                });
        }
    };
    try {
        const bool sent = nad ? callOpen(m_nadConnector, call) : callOpen(m_phoneConnector, call);
        operation->sent = sent;
        return sent;
    } catch (const std::runtime_error& e) {
        OSW_ERROR("DeviceSettingAgent: call refused: %s", e.what());
        return false;
    }
}

void DeviceSettingAgent::onReply(const OperationPtr& operation, const char* side, util::Status status,
                                 const SettingResult* result, const tarn::armi::ErrorCode& ec) {
    Queue& queue = queueOf(operation->address);
    // Only a head is ever sent, so a reply for another operation is dropped without touching the
    // queue.
    if (queue.empty() || queue.front() != operation) {
        OSW_ERROR("[%s] reply for an operation not at the head", side);
        return;
    }
    if (ec) {
        OSW_ERROR("armi i/o error: %s", ec.message().c_str());
        complete(operation, util::Status::failed, nullptr);
    } else if (result == nullptr) {
        OSW_debugOut(1, "DeviceSettingAgent::%s() [%s] setDeviceSetting [%s]", __func__, side,
                     util::toString(status));
        complete(operation, status, nullptr);
    } else {
        OSW_debugOut(1, "DeviceSettingAgent::%s() [%s] getDeviceSetting[%s] addr[%s] setting[%d] value[%d]",
                     __func__, side, util::toString(status), std::get<0>(*result).c_str(),
                     static_cast<int>(std::get<1>(*result)), std::get<2>(*result));
        complete(operation, status, result);
    }
    runQueues();
}

// Removal comes first so that the callback sees the freed place: with 8 held, a request made from
// inside it finds 7 and is accepted.
void DeviceSettingAgent::complete(const OperationPtr& operation, util::Status status,
                                  const SettingResult* result) {
    queueOf(operation->address).remove(operation);
    try {
        if (operation->setCallback) {
            operation->setCallback(status);
        } else if (operation->getCallback) {
            // Without a result the requester still gets a full tuple: its own address and setting,
            // value 0 and the status.
            operation->getCallback(result != nullptr ? *result
                                                     : SettingResult(operation->address.toString(),
                                                                     operation->setting, 0, status));
        }
    } catch (const std::exception& e) {
        // Stopped here because an exception passing through runQueues would leave m_running true,
        // and later calls would return without sending.
        OSW_ERROR("DeviceSettingAgent: requester failed: %s", e.what());
    }
}

// Connection events are only logged; waiting operations end through their replies or a refused
// send.
void DeviceSettingAgent::onServiceConnectionError(int id, const std::error_code& ec) {
    OSW_debugOut(1, "DeviceSettingAgent::%s() id[%d], error[%s]", __func__, id, ec.message().c_str());
}

void DeviceSettingAgent::onServiceDisconnected(int id) {
    OSW_debugOut(1, "DeviceSettingAgent::%s() id[%d]", __func__, id);
}

void DeviceSettingAgent::onServiceEvent(int id, const util::Event& event) {
    (void)event;
    OSW_debugOut(1, "DeviceSettingAgent::%s() id[%d]", __func__, id);
}
