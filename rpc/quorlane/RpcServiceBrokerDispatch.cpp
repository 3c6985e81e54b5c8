// Message dispatch of the broker: calls to processors, replies to pending calls, events to clients.
#include "quorlane/RpcAsyncResult.h"
#include "quorlane/RpcClient.h"
#include "quorlane/RpcServiceBroker.h"
#include "quorlane/RpcServiceProcessor.h"
#include "quorlane/server/RpcServer.h"

namespace quorlane {

using exceptions::RpcException;
using protocol::RpcMessageHeader;
using protocol::RpcMessageType;
using transport::RpcBaseTransport;
using transport::RpcMessageBuffer;
using transport::RpcTransport;

// Reads the message header, which tells the dispatch methods where the message belongs, and hands
// the buffer on for the payload to be read. Exceptions from decoding, or from a handler run
// directly, end here as a log entry and do not reach the transport that delivered the message. The
// header is declared outside the try block so that the log can show the fields. Messages of other
// types are ignored.
void RpcServiceBroker::messageReceived(std::shared_ptr<RpcTransport> transport,
                                       std::shared_ptr<RpcBaseTransport> baseTransport,
                                       std::shared_ptr<RpcMessageBuffer>& buffer) {
    RpcMessageHeader header;
    try {
        std::shared_ptr<protocol::RpcProtocol> protocol = transport->getProtocol();
        protocol->readMessageBegin(*buffer, header);
        switch (header.messageType) {
            case RpcMessageType::CALL:
            case RpcMessageType::ONEWAY:
                dispatchCall(header, transport, baseTransport, buffer);
                break;
            case RpcMessageType::EVENT:
                dispatchIncomingEvent(header, transport, baseTransport, buffer);
                break;
            case RpcMessageType::REPLY:
            case RpcMessageType::EXCEPTION:
                dispatchReply(header, transport, buffer);
                break;
            default:
                break;
        }
    } catch (std::exception& e) {
        logError(e, header, buffer);
    }
}

// Looks up the processor, then the function, then checks the level, and answers the first failed
// check with its own exception message on baseTransport. The table holds weak references, so a
// service already destroyed is reported as unknown, just like one never registered. The mutex
// covers the lookup alone; the handler may therefore register services or call the broker.
void RpcServiceBroker::dispatchCall(const RpcMessageHeader& header,
                                    const std::shared_ptr<RpcTransport>& transport,
                                    const std::shared_ptr<RpcBaseTransport>& baseTransport,
                                    const std::shared_ptr<RpcMessageBuffer>& buffer) {
    std::shared_ptr<RpcServiceProcessor> processor;
    {
        boost::lock_guard<boost::mutex> guard(m_servicesMutex);
        auto it = m_services.find(header.serviceId);
        if (it != m_services.end()) {
            processor = it->second.lock();
        }
    }
    if (!processor) {
        RpcServiceProcessor::sendUnknownServiceException(header.serviceId, header.functionId,
                                                         header.sequenceId, baseTransport);
        return;
    }
    const auto& handlers = processor->getHandlerTable();
    auto entry = handlers.find(header.functionId);
    if (entry == handlers.end() || !entry->second.function) {
        RpcServiceProcessor::sendUnknownMethodException(header.serviceId, header.functionId,
                                                        header.sequenceId, baseTransport);
        return;
    }
    // Level 0 is open to all connections. Otherwise the connection needs at least the function's
    // level: level 5 is refused to a connection of level 3 and granted to one of level 5.
    if (entry->second.level != 0 && entry->second.level > transport->getAuthorizationLevel()) {
        RpcServiceProcessor::sendNotAuthorizedException(header.serviceId, header.functionId,
                                                        header.sequenceId, baseTransport);
        return;
    }
    ProcessRequestArgs args;
    // This strong reference keeps the processor alive until a scheduled run has finished, even if
    // its owner drops it meanwhile.
    args.processor = processor;
    args.handler = entry->second.function;
    args.header = header;
    args.transport = transport;
    args.baseTransport = baseTransport;
    args.buffer = buffer;
    runHandler(std::move(args));
}

// Finds the receiving client by rebuilding the text key under which it was registered: the
// transport's URI with the service id as fragment, so service -5 gives a fragment of "-5". The key
// must match character for character. An event without a live client or a decoder for its function
// id is dropped silently, as the sender expects no answer.
void RpcServiceBroker::dispatchIncomingEvent(const RpcMessageHeader& header,
                                             const std::shared_ptr<RpcTransport>& transport,
                                             const std::shared_ptr<RpcBaseTransport>& baseTransport,
                                             const std::shared_ptr<RpcMessageBuffer>& buffer) {
    utility::RpcUri source = transport->uri;
    source.fragment = std::to_string(header.serviceId);
    // Declared outside the locked block so that, if this turns out to be the last reference, the
    // client is disposed after m_eventSourcesMutex is released.
    std::shared_ptr<RpcClient> client;
    {
        boost::lock_guard<boost::mutex> guard(m_eventSourcesMutex);
        auto it = m_eventSources.find(source.toString());
        if (it != m_eventSources.end()) {
            client = it->second.lock();
        }
    }
    if (!client) {
        return;
    }
    const auto& handlers = client->getEventHandlers();
    auto entry = handlers.find(header.functionId);
    if (entry == handlers.end() || !entry->second) {
        return;
    }
    ProcessRequestArgs args;
    args.client = client;
    args.handler = entry->second;
    args.header = header;
    args.transport = transport;
    args.baseTransport = baseTransport;
    args.buffer = buffer;
    runHandler(std::move(args));
}

// With a schedule function the arguments move into a shared object, which the copyable
// std::function can carry cheaply, and the captured broker pointer keeps the broker alive until
// the run. Without one the handler runs at once on the calling thread, and its exceptions go to
// the catch in messageReceived.
void RpcServiceBroker::runHandler(ProcessRequestArgs&& args) {
    if (m_schedule) {
        auto self = shared_from_this();
        auto shared = std::make_shared<ProcessRequestArgs>(std::move(args));
        m_schedule([self, shared] { self->processRequest(*shared); });
        return;
    }
    handle(args);
}

// Entry point of scheduled runs. By then messageReceived may have returned, so its catch no longer
// applies and handler exceptions are logged here before they can reach the event loop.
void RpcServiceBroker::processRequest(const ProcessRequestArgs& args) {
    try {
        handle(args);
    } catch (std::exception& e) {
        logError(e, args.header, args.buffer);
    }
}

void RpcServiceBroker::handle(const ProcessRequestArgs& args) {
    RpcCallContext context(args.transport, args.baseTransport);
    args.handler(args.header.sequenceId, args.header.serviceId, context, args.buffer);
    // The handler has read the whole message: only now is it a valid one.
    args.transport->noteActivity();
}

// Matches a reply to its pending call by sequence id. Erasing the entry under the mutex decides
// who completes the call: if a cancellation or a closed transport took it first, the late reply
// finds nothing and is ignored. Completion happens after the mutex is released, so callbacks may
// issue new calls.
void RpcServiceBroker::dispatchReply(const RpcMessageHeader& header,
                                     const std::shared_ptr<RpcTransport>& transport,
                                     const std::shared_ptr<RpcMessageBuffer>& buffer) {
    std::shared_ptr<RpcAsyncResult> result;
    bool foreignReply = false;
    {
        boost::lock_guard<boost::mutex> guard(m_pendingMutex);
        auto it = m_pendingRequests.find(header.sequenceId);
        if (it == m_pendingRequests.end()) {
            return;
        }
        // Only the connection the call went out on may answer it.
        const std::shared_ptr<RpcClient>& client = it->second->getClient();
        // If call 7 went out on connection A and a reply numbered 7 arrives on B, it is logged and
        // dropped. The entry stays in the table, so A can still answer it.
        if (!client || client->getTransport() != transport) {
            foreignReply = true;
        } else {
            result = it->second;
            m_pendingRequests.erase(it);
        }
    }
    if (result) {
        transport->noteActivity();
    }
    if (foreignReply) {
        m_logModule.logString(logging::RpcLogLevel::LOG_WARNING, "RpcServiceBroker::dispatchReply",
                              "RpcServiceBroker::dispatchReply: reply to sequence id " +
                                  std::to_string(header.sequenceId) + " from " + transport->getRemoteId() +
                                  " dropped: the call went out on another connection");
        return;
    }
    if (header.messageType == RpcMessageType::EXCEPTION) {
        // The initial code is a placeholder that read() overwrites with the error sent by the
        // remote side. If decoding fails with an RpcException, the caller is given that failure
        // instead.
        RpcException error(exceptions::RpcErrorCode::E_UNKOWN);
        try {
            error.read(*buffer, transport->getProtocol().get());
            transport->getProtocol()->readMessageEnd(*buffer);
        } catch (RpcException& failure) {
            error = failure;
        }
        result->setCompletedWithRpcError(error);
        return;
    }
    // The header has already been consumed, so the reader continues in the buffer at the payload.
    // It is the call's own decoder, since the broker does not know the result type.
    if (RpcAsyncResult::ReplyReader reader = result->getReplyReader()) {
        reader(buffer, header, transport, result);
    }
}

// Takes the header separately because the buffer has already been partly read when an error
// occurs.
void RpcServiceBroker::logError(std::exception& e, const RpcMessageHeader& header,
                                const std::shared_ptr<RpcMessageBuffer>& buffer) {
    // The size is unsigned, so it is compared before subtracting: 40 bytes beyond kHeaderRoom are
    // logged as 40, while a shorter or null buffer gives 0 instead of a huge wrapped number.
    uint32_t length = buffer && buffer->size > RpcMessageBuffer::kHeaderRoom
                          ? buffer->size - RpcMessageBuffer::kHeaderRoom
                          : 0;
    m_logModule.logString(
        logging::RpcLogLevel::LOG_ERROR, "RpcServiceBroker::onMessageReceived",
        "RpcServiceBroker::onMessageReceived: An exception occured!\n"
        "Message Type: " +
            std::to_string(header.messageType) + "\nService ID: " + std::to_string(header.serviceId) +
            "\nFunction ID: " + std::to_string(header.functionId) +
            "\nSequence ID: " + std::to_string(header.sequenceId) +
            "\nMessage Length: " + std::to_string(length) + "\nException Message: " + e.what());
}

// Draws one sequence id from the counter that calls use and gives it to every server, so the
// copies of an event carry the same number. The payload is a raw pointer that must stay valid
// until this returns.
void RpcServiceBroker::dispatchEvent(int serviceId, int functionId, int target, int level,
                                     protocol::RpcBase* payload) {
    int32_t sequenceId = generateSequenceId();
    std::map<std::string, std::shared_ptr<server::RpcServer>> servers;
    {
        boost::lock_guard<boost::mutex> guard(m_serversMutex);
        // Sending works on a copy of the table, so a slow server does not hold up m_serversMutex,
        // and the copied pointers keep a server alive even if it is removed during the loop.
        servers = m_servers;
    }
    for (auto& entry : servers) {
        entry.second->dispatchEvent(serviceId, functionId, target, level, sequenceId, payload);
    }
}

}  // namespace quorlane
