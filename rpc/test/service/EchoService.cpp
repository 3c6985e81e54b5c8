/*
 * Both ends of a small echo service: a processor that answers calls and sends an event, and a
 * client that makes the calls and receives the event. An incoming call has its arguments read and
 * its service id checked in accept, then runs a virtual hook whose deferred response carries what
 * the reply needs. The client registers a pending result under a new sequence id and sends the
 * call; decode_text completes that result from the reply. Arguments travel in field 1 and text
 * results in field 0, and both ends rely on this.
 */
#include "rpc/test/service/EchoService.h"

#include "quorlane/RpcServiceBroker.h"
#include "quorlane/locks/RpcLockGuard.h"
#include "quorlane/protocol/RpcProtocol.h"

namespace echo {

using quorlane::RpcAsyncResult;
using quorlane::RpcCallContext;
using quorlane::RpcDeferredResponse;
using quorlane::exceptions::RpcErrorCode;
using quorlane::exceptions::RpcException;
using quorlane::protocol::RpcMessageHeader;
using quorlane::protocol::RpcMessageType;
using quorlane::protocol::RpcProtocol;
using quorlane::protocol::RpcType;
using quorlane::transport::RpcMessageBuffer;
using Buffer = std::shared_ptr<RpcMessageBuffer>;

namespace {

// Reads a one-field struct: the field with fieldId and type, everything else skipped.
template <typename ReadValue>
void readOneField(RpcMessageBuffer& buffer, RpcProtocol* protocol, int16_t fieldId, RpcType::type type,
                  ReadValue readValue) {
    // Matching goes by id and type; the name is ignored. If the field comes twice the later value
    // wins, and if it is absent the caller's value stays as it was.
    std::string name;
    protocol->readStructBegin(buffer, name);
    for (;;) {
        RpcType::type fieldType;
        int16_t id = 0;
        protocol->readFieldBegin(buffer, name, fieldType, id);
        if (fieldType == RpcType::T_STOP) {
            break;
        }
        if (id == fieldId && fieldType == type) {
            readValue();
        } else {
            // An unwanted field must still be consumed, or the next readFieldBegin would start
            // inside its value.
            protocol->skip(buffer, fieldType);
        }
        protocol->readFieldEnd(buffer);
    }
    protocol->readStructEnd(buffer);
}

// Returns a buffer holding just the message header; the caller must append the body and call
// writeMessageEnd before sending.
Buffer beginMessage(RpcProtocol& protocol, int32_t serviceId, int32_t functionId, RpcMessageType::type type,
                    int32_t sequenceId) {
    auto buffer = std::make_shared<RpcMessageBuffer>();
    RpcMessageHeader header;
    header.serviceId = serviceId;
    header.functionId = functionId;
    header.messageType = type;
    header.sequenceId = sequenceId;
    protocol.writeMessageBegin(*buffer, header);
    return buffer;
}

// Works from the ids and transport kept in the response, so it can run after the process_ function
// has returned. Encoding is outside the try block: an RpcException from it reaches the caller,
// while one from sendMessage is dropped.
void reply(const RpcDeferredResponse& response, int32_t functionId,
           const quorlane::protocol::RpcBase& result) {
    RpcProtocol& protocol = *response.transport->getProtocol();
    Buffer buffer =
        beginMessage(protocol, response.serviceId, functionId, RpcMessageType::REPLY, response.sequenceId);
    result.write(*buffer, &protocol);
    protocol.writeMessageEnd(*buffer);
    try {
        response.transport->sendMessage(buffer);
    } catch (const RpcException&) {
        // The caller is gone; its call ends by loss or time-out.
    }
}

void replyText(const RpcDeferredResponse& response, int32_t functionId, const std::string& text) {
    TextResultRecord result;
    // Set even for empty text, so that the field is written. The "" from process_subscribe
    // therefore counts as success in decode_text instead of E_OPERATION_MISSING_RESULT.
    result.isSet = true;
    result.value = text;
    reply(response, functionId, result);
}

}  // namespace

// Looks for fieldId, which is 1 by default and 0 in a TextResultRecord. In a fresh record, isSet
// stays false when no such field arrives.
void TextRecord::read(RpcMessageBuffer& buffer, RpcProtocol* protocol) {
    readOneField(buffer, protocol, fieldId, RpcType::T_STRING, [&] {
        protocol->readString(buffer, value);
        isSet = true;
    });
}

void TextRecord::write(RpcMessageBuffer& buffer, RpcProtocol* protocol) const {
    protocol->writeStructBegin(buffer, "TextRecord");
    // An unset record becomes a struct with no fields, just the stop marker; send_secret sends its
    // arguments this way.
    if (isSet) {
        protocol->writeFieldBegin(buffer, "value", RpcType::T_STRING, fieldId);
        protocol->writeString(buffer, value);
        protocol->writeFieldEnd(buffer);
    }
    protocol->writeFieldStop(buffer);
    protocol->writeStructEnd(buffer);
}

// There is no presence flag here: in a fresh record a missing field reads as 0, the same as a 0
// that was sent.
void NumberRecord::read(RpcMessageBuffer& buffer, RpcProtocol* protocol) {
    readOneField(buffer, protocol, 1, RpcType::T_I32, [&] { protocol->readI32(buffer, value); });
}

void NumberRecord::write(RpcMessageBuffer& buffer, RpcProtocol* protocol) const {
    protocol->writeStructBegin(buffer, "NumberRecord");
    protocol->writeFieldBegin(buffer, "value", RpcType::T_I32, 1);
    protocol->writeI32(buffer, value);
    protocol->writeFieldEnd(buffer);
    protocol->writeFieldStop(buffer);
    protocol->writeStructEnd(buffer);
}

EchoProcessor::EchoProcessor(const std::shared_ptr<quorlane::RpcServiceBroker>& broker,
                             const std::shared_ptr<quorlane::locks::ILockable>& lock)
    : RpcServiceProcessor(broker, lock) {
    using namespace std::placeholders;
    // Secret is the one entry with a level other than 0 (kSecretLevel, 6); process_secret itself
    // does not look at it. The handlers hold a raw this, so they must not run after the processor
    // is destroyed.
    m_handlers[kEcho] = {0, std::bind(&EchoProcessor::process_echo, this, _1, _2, _3, _4)};
    m_handlers[kSecret] = {kSecretLevel, std::bind(&EchoProcessor::process_secret, this, _1, _2, _3, _4)};
    m_handlers[kSubscribe] = {0, std::bind(&EchoProcessor::process_subscribe, this, _1, _2, _3, _4)};
    m_handlers[kNotify] = {0, std::bind(&EchoProcessor::process_notify, this, _1, _2, _3, _4)};
}

quorlane::RpcServiceDescriptor EchoProcessor::getServiceDescriptor(const RpcCallContext&) {
    return quorlane::RpcServiceDescriptor("test.EchoService", "1.0");
}

bool EchoProcessor::accept(int serviceId, int functionId, int sequenceId, const RpcCallContext& context,
                           const Buffer& buffer, quorlane::protocol::RpcBase& args, bool oneway) {
    RpcProtocol* protocol = context.transport->getProtocol().get();
    // The message is read to its end before the check, so a refused call leaves its buffer
    // consumed too.
    args.read(*buffer, protocol);
    protocol->readMessageEnd(*buffer);
    bool serving;
    {
        // One shared lock covers both members so that they are read together. It is released
        // before a refusal is sent or a hook runs, so the answer is a snapshot: registration may
        // change while the hook is at work.
        quorlane::locks::RpcSharedLockGuard guard(*m_lock);
        serving = m_registered && serviceId == m_serviceId;
    }
    // A one-way caller has no pending result to fail, so its refusal shows just in the return
    // value.
    if (!serving && !oneway) {
        sendUnknownServiceException(serviceId, functionId, sequenceId, context.baseTransport);
    }
    return serving;
}

void EchoProcessor::process_echo(int sequenceId, int serviceId, const RpcCallContext& context,
                                 const Buffer& buffer) {
    TextRecord args;
    if (accept(serviceId, kEcho, sequenceId, context, buffer, args, false)) {
        // An override that answers later must copy the text as well as the response, because the
        // text lives in the local args.
        echo(RpcDeferredResponse{serviceId, sequenceId, context.baseTransport}, args.value);
    }
}

void EchoProcessor::process_secret(int sequenceId, int serviceId, const RpcCallContext& context,
                                   const Buffer& buffer) {
    // The value is not used, but accept needs a record with which to consume the struct that
    // send_secret writes.
    TextRecord args;
    if (accept(serviceId, kSecret, sequenceId, context, buffer, args, false)) {
        secret(RpcDeferredResponse{serviceId, sequenceId, context.baseTransport});
    }
}

void EchoProcessor::process_subscribe(int sequenceId, int serviceId, const RpcCallContext& context,
                                      const Buffer& buffer) {
    NumberRecord args;
    if (!accept(serviceId, kSubscribe, sequenceId, context, buffer, args, false)) {
        return;
    }
    // The key is added before the reply goes out, so a client that has its answer can count on it.
    // Where getSubscriptions returns null nothing is added, and the call still succeeds.
    if (auto* subscriptions = context.transport->getSubscriptions()) {
        subscriptions->add(args.value);
    }
    replyText(RpcDeferredResponse{serviceId, sequenceId, context.baseTransport}, kSubscribe, "");
}

void EchoProcessor::process_notify(int sequenceId, int serviceId, const RpcCallContext& context,
                                   const Buffer& buffer) {
    TextRecord args;
    if (accept(serviceId, kNotify, sequenceId, context, buffer, args, true)) {
        notify(args.value);
    }
}

void EchoProcessor::echo(const RpcDeferredResponse& response, const std::string& text) {
    respondTo_echo(response, text);
}

void EchoProcessor::secret(const RpcDeferredResponse& response) {
    replyText(response, kSecret, "secret");
}

void EchoProcessor::notify(const std::string&) {
    ++notifications;
}

void EchoProcessor::respondTo_echo(const RpcDeferredResponse& response, const std::string& text) {
    replyText(response, kEcho, text);
}

// The client finds its handler by kTicked and decodes a NumberRecord in onTicked, so id and
// payload type must change on both sides together.
void EchoProcessor::sendTicked(int32_t value, int32_t target, int32_t level) {
    NumberRecord payload;
    payload.value = value;
    m_broker->dispatchEvent(m_serviceId, kTicked, target, level, &payload);
}

std::shared_ptr<quorlane::RpcClient> EchoClient::Factory::create(
    const std::shared_ptr<quorlane::RpcServiceBroker>& broker, const std::string& uri,
    const std::shared_ptr<quorlane::locks::ILockable>& lock) const {
    return std::make_shared<EchoClient>(broker, uri, lock);
}

EchoClient::EchoClient(const std::shared_ptr<quorlane::RpcServiceBroker>& broker, const std::string& uri,
                       const std::shared_ptr<quorlane::locks::ILockable>& lock)
    : RpcClient(broker, uri, lock) {
    m_eventHandlers[kTicked] = [this](int, int, const RpcCallContext& context, const Buffer& buffer) {
        onTicked(context, buffer);
    };
}

std::shared_ptr<EchoClient> EchoClient::createClient(
    const std::shared_ptr<quorlane::RpcServiceBroker>& broker, const std::string& uri) {
    return RpcClient::createClient<EchoClient>(broker, quorlane::utility::RpcUri(uri), nullptr, Factory());
}

std::shared_ptr<EchoClient> EchoClient::connect(const std::shared_ptr<quorlane::RpcServiceBroker>& broker,
                                                const std::string& uri) {
    std::shared_ptr<EchoClient> client = createClient(broker, uri);
    client->getTransport()->waitForConnection();
    return client;
}

std::shared_ptr<EchoClient::TextResult> EchoClient::call(int32_t functionId,
                                                         const quorlane::protocol::RpcBase& args,
                                                         TextCallback onSuccess,
                                                         RpcAsyncResult::ErrorCallback onError,
                                                         unsigned timeoutMs) {
    // shared_from_this needs a client already owned by a shared_ptr, as one made by the factory
    // is.
    auto result = std::make_shared<TextResult>(shared_from_this(), &EchoClient::decode_text,
                                               std::move(onSuccess), std::move(onError), nullptr);
    // Registration comes before sending: the header needs the sequence id, and a reply may arrive
    // on another thread before sendMessage returns.
    int32_t sequenceId = m_broker->generateSequenceIdAndInsertRequest(result);
    try {
        RpcProtocol& protocol = *m_transport->getProtocol();
        Buffer buffer = beginMessage(protocol, m_serviceId, functionId, RpcMessageType::CALL, sequenceId);
        args.write(*buffer, &protocol);
        protocol.writeMessageEnd(*buffer);
        m_transport->sendMessage(buffer);
        result->startTimeout(timeoutMs);
    } catch (const RpcException& e) {
        // The request is withdrawn first so that the broker no longer holds it, then the failure
        // is delivered through the result, which the caller receives in this case too.
        m_broker->removeRequest(result);
        result->postCompletedWithRpcError(e);
    }
    return result;
}

std::shared_ptr<EchoClient::TextResult> EchoClient::send_echo(const std::string& text, TextCallback onSuccess,
                                                              RpcAsyncResult::ErrorCallback onError,
                                                              unsigned timeoutMs) {
    TextRecord args;
    args.isSet = true;
    args.value = text;
    return call(kEcho, args, std::move(onSuccess), std::move(onError), timeoutMs);
}

std::shared_ptr<EchoClient::TextResult> EchoClient::send_secret(TextCallback onSuccess,
                                                                RpcAsyncResult::ErrorCallback onError,
                                                                unsigned timeoutMs) {
    return call(kSecret, TextRecord(), std::move(onSuccess), std::move(onError), timeoutMs);
}

std::shared_ptr<EchoClient::TextResult> EchoClient::send_subscribe(int32_t key, TextCallback onSuccess,
                                                                   RpcAsyncResult::ErrorCallback onError,
                                                                   unsigned timeoutMs) {
    NumberRecord args;
    args.value = key;
    return call(kSubscribe, args, std::move(onSuccess), std::move(onError), timeoutMs);
}

// No request is registered and the sequence id is fixed at 0, so no reply can be matched to this
// call. Unlike in call, an RpcException from sendMessage reaches the caller.
void EchoClient::send_notify(const std::string& text) {
    TextRecord args;
    args.isSet = true;
    args.value = text;
    RpcProtocol& protocol = *m_transport->getProtocol();
    Buffer buffer = beginMessage(protocol, m_serviceId, kNotify, RpcMessageType::ONEWAY, 0);
    args.write(*buffer, &protocol);
    protocol.writeMessageEnd(*buffer);
    m_transport->sendMessage(buffer);
}

std::string EchoClient::echo(const std::string& text, unsigned timeoutMs) {
    auto result = send_echo(text, nullptr, nullptr, timeoutMs);
    int32_t state = result->waitForCompletion();
    if (state == RpcAsyncResult::kRpcError) {
        throw RpcException(result->getLastError());
    }
    // decode_text fills this value before it completes the call with success.
    return result->result.value;
}

void EchoClient::decode_text(const Buffer& buffer, const RpcMessageHeader&,
                             const std::shared_ptr<quorlane::transport::RpcTransport>& transport,
                             const std::shared_ptr<RpcAsyncResult>& result) {
    // A result of another type has no text record to fill, so it is completed with an error and
    // its waiters are not left hanging.
    auto typed = std::dynamic_pointer_cast<TextResult>(result);
    if (!typed) {
        RpcException error(RpcErrorCode::E_CLIENT_ASYNCRESULT_TYPE_INVALID);
        result->setCompletedWithRpcError(error);
        return;
    }
    boost::unique_lock<boost::mutex> lock(typed->getMutex());
    try {
        typed->result.read(*buffer, transport->getProtocol().get());
        transport->getProtocol()->readMessageEnd(*buffer);
    } catch (RpcException& e) {
        // Both error paths below the lock release the mutex before setCompletedWithRpcError, which
        // is not given the lock; the success path passes its lock on still held. A new exit must
        // keep to this.
        lock.unlock();
        typed->setCompletedWithRpcError(e);
        return;
    }
    if (typed->result.isSet) {
        typed->setCompletedWithSuccess(lock, typed->result.value);
        return;
    }
    lock.unlock();
    RpcException missing(RpcErrorCode::E_OPERATION_MISSING_RESULT);
    typed->setCompletedWithRpcError(missing);
}

void EchoClient::setTickedHandler(std::function<void(int32_t)> handler) {
    boost::lock_guard<boost::mutex> guard(m_tickedMutex);
    m_ticked = std::move(handler);
}

void EchoClient::onTicked(const RpcCallContext& context, const Buffer& buffer) {
    NumberRecord payload;
    payload.read(*buffer, context.transport->getProtocol().get());
    context.transport->getProtocol()->readMessageEnd(*buffer);
    std::function<void(int32_t)> handler;
    {
        boost::lock_guard<boost::mutex> guard(m_tickedMutex);
        // The handler is copied under the mutex and called outside it, so it may itself call
        // setTickedHandler without deadlock. A handler replaced at that moment can still run once
        // more.
        handler = m_ticked;
    }
    if (handler) {
        handler(payload.value);
    }
}

}  // namespace echo
