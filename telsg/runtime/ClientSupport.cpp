/*
 * Carries out the steps of a client call that do not depend on the method's types, and checks the
 * peer's service type. The send template gets a sequence id from registerCall and hands it to
 * transmit, which reports a RpcException through the pending result instead of throwing it.
 */
#include "telsg/runtime/ClientSupport.h"

#include "quorlane/protocol/RpcMessageHeader.h"
#include "telsg/runtime/MessageSupport.h"

namespace telsg {
namespace client {

// Relies on send, which has checked isDisposed and still holds the client's shared lock here.
int32_t registerCall(quorlane::RpcClient& client, const std::shared_ptr<quorlane::RpcAsyncResult>& result) {
    return client.getBroker()->generateSequenceIdAndInsertRequest(result);
}

void transmit(quorlane::RpcClient& client, const std::shared_ptr<quorlane::RpcAsyncResult>& result,
              int32_t functionId, int32_t sequenceId, unsigned timeoutMs,
              void (*writeBody)(codec::FieldWriter&, const void*), const void* arguments) {
    const std::shared_ptr<quorlane::transport::RpcTransport>& transport = client.getTransport();
    try {
        quorlane::protocol::RpcProtocol& protocol = *transport->getProtocol();
        auto message = message::begin(protocol, client.getServiceId(), functionId,
                                      quorlane::protocol::RpcMessageType::CALL, sequenceId);
        // Without a struct name the arguments go out as a bare field sequence, ended by finish().
        codec::FieldWriter w(*message, &protocol, nullptr);
        writeBody(w, arguments);
        w.finish();
        protocol.writeMessageEnd(*message);
        transport->sendMessage(message);
        result->startTimeout(timeoutMs);
    } catch (const RpcException& error) {
        // send has not returned yet, so its caller still receives the result object and learns of
        // the failure from it.
        client.getBroker()->removeRequest(result);
        result->postCompletedWithRpcError(error);
    }
}

bool verifyPeer(quorlane::RpcClient& client, const std::function<quorlane::RpcServiceDescriptor()>& describe,
                const char* serviceType) {
    const auto& transport = client.getTransport();
    // Without a connection describe is not called at all.
    if (!transport || transport->getState() != quorlane::transport::RpcTransportState::CONNECTED) {
        return false;
    }
    try {
        return describe().serviceType == serviceType;
    } catch (const RpcException&) {
        return false;
    }
}

}  // namespace client
}  // namespace telsg
