/*
 * Splits the log service into a caller's interface and a handler's interface, with one class
 * behind each. On the client, getServiceDescriptor has a send_ half that hands out a result object
 * and a recv_ half that takes it back, while the two log calls have a send_ half alone because no
 * reply follows them. On the server, a received message buffer enters through a process_ method,
 * and the interface methods take the call's context as an extra argument. Client and processor are
 * both built on a broker and a lock supplied by their creator.
 */
#pragma once
// The remote log service "logging.RpcLogService" 1.0: client and processor. The library has no
// server implementation: derive from RpcLogServiceProcessor, implement the two log operations
// and register the processor with a broker.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quorlane/RpcClient.h"
#include "quorlane/RpcServiceProcessor.h"
#include "quorlane/RpcSpecificAsyncResult.h"
#include "quorlane/logging/RpcLogServiceParameters.h"

namespace quorlane {
namespace logging {

// Carries no RpcCallContext and does not derive from RpcClient, so code that just writes logs can
// depend on this type alone.
class ITLogServiceClient {
public:
    virtual ~ITLogServiceClient() = default;
    virtual RpcServiceDescriptor getServiceDescriptor() = 0;
    // The parameter order differs from the field ids on the wire: timestamp travels as field 4,
    // level as 1, tag as 2 and message as 3.
    virtual void logString(const std::string& timestamp, const RpcLogLevel::type& level,
                           const std::string& tag, const std::string& message) = 0;
    // The data argument travels as field 3 with type T_BINARY, under the name binaryStream.
    virtual void logBinary(const std::string& timestamp, const RpcLogLevel::type& level,
                           const std::string& tag, const std::vector<uint8_t>& data) = 0;
};

// Mirrors the client interface, with the call context added to each operation. A changed signature
// here needs the same change in ITLogServiceClient and in the argument structures, or the two ends
// stop matching.
class ITLogServiceServer {
public:
    virtual ~ITLogServiceServer() = default;
    virtual RpcServiceDescriptor getServiceDescriptor(const RpcCallContext& context) = 0;
    // The call is one-way, so an implementation has no reply in which to tell the caller about a
    // failure.
    virtual void logString(const std::string& timestamp, const RpcLogLevel::type& level,
                           const std::string& tag, const std::string& message,
                           const RpcCallContext& context) = 0;
    virtual void logBinary(const std::string& timestamp, const RpcLogLevel::type& level,
                           const std::string& tag, const std::vector<uint8_t>& data,
                           const RpcCallContext& context) = 0;
};

// The interface is a virtual base, so a subclass that reaches ITLogServiceClient by a second
// virtual path still holds a single copy of it.
class RpcLogServiceClient : public RpcClient, public virtual ITLogServiceClient {
public:
    using DescriptorCallback =
        std::function<void(const RpcServiceDescriptor&, const std::shared_ptr<RpcAsyncResult>&)>;
    using DescriptorResult =
        RpcSpecificAsyncResult<DescriptorCallback, RpcLogServiceParameters::getServiceDescriptor_result,
                               RpcServiceDescriptor>;

    // The createClient overloads that take a factory want this type, so a custom factory must
    // derive from it and not just from RpcClient::Factory.
    class Factory : public RpcClient::Factory {
    public:
        // Returns the base pointer because it overrides the generic factory method; createClient
        // is the entry that yields the concrete client type.
        std::shared_ptr<RpcClient> create(const std::shared_ptr<RpcServiceBroker>& broker,
                                          const std::string& uri,
                                          const std::shared_ptr<locks::ILockable>& lock) const override;
    };

    RpcLogServiceClient(const std::shared_ptr<RpcServiceBroker>& broker, const std::string& uri,
                        const std::shared_ptr<locks::ILockable>& lock);

    // The four overloads combine two choices: the peer is given by URI or by RpcServiceReference,
    // and a factory is given or left out.
    static std::shared_ptr<RpcLogServiceClient> createClient(const std::shared_ptr<RpcServiceBroker>& broker,
                                                             const std::string& uri, const Factory& factory,
                                                             const std::shared_ptr<locks::ILockable>& lock);
    static std::shared_ptr<RpcLogServiceClient> createClient(const std::shared_ptr<RpcServiceBroker>& broker,
                                                             const std::string& uri,
                                                             const std::shared_ptr<locks::ILockable>& lock);
    static std::shared_ptr<RpcLogServiceClient> createClient(const std::shared_ptr<RpcServiceBroker>& broker,
                                                             const RpcServiceReference& reference,
                                                             const Factory& factory,
                                                             const std::shared_ptr<locks::ILockable>& lock);
    static std::shared_ptr<RpcLogServiceClient> createClient(const std::shared_ptr<RpcServiceBroker>& broker,
                                                             const RpcServiceReference& reference,
                                                             const std::shared_ptr<locks::ILockable>& lock);

    // True when connected and the peer's service type is "logging.RpcLogService" (blocking call).
    virtual bool verifyClient();
    // Blocking call (20 s time-out); throws the RpcException it completed with.
    RpcServiceDescriptor getServiceDescriptor() override;
    // One-way calls; a failing send throws the transport's RpcException.
    void logString(const std::string& timestamp, const RpcLogLevel::type& level, const std::string& tag,
                   const std::string& message) override;
    // A normal return says nothing about whether the peer has handled the entry, since no answer
    // is awaited.
    void logBinary(const std::string& timestamp, const RpcLogLevel::type& level, const std::string& tag,
                   const std::vector<uint8_t>& data) override;

    // Asynchronous form: the outcome goes to one of the two callbacks. onSuccess gets the
    // descriptor together with the result object of the call.
    std::shared_ptr<DescriptorResult> send_getServiceDescriptor(DescriptorCallback onSuccess,
                                                                RpcAsyncResult::ErrorCallback onError);
    // Form without callbacks; its result is the object to pass to recv_getServiceDescriptor.
    std::shared_ptr<DescriptorResult> send_getServiceDescriptor();
    // Second half of the call, to be given the result of the matching send, which ties the reply
    // to its request.
    RpcServiceDescriptor recv_getServiceDescriptor(const std::shared_ptr<DescriptorResult>& result);
    // Returns no result object, unlike the descriptor call, because a one-way message has no reply
    // to match.
    void send_logString(const std::string& timestamp, const RpcLogLevel::type& level, const std::string& tag,
                        const std::string& message);
    void send_logBinary(const std::string& timestamp, const RpcLogLevel::type& level, const std::string& tag,
                        const std::vector<uint8_t>& data);

    // Being static, it has no client to consult, so the reply buffer, its header, the transport
    // and the waiting result all arrive as arguments. The result comes as the base type
    // RpcAsyncResult, whose concrete type for this call is DescriptorResult.
    static void decode_getServiceDescriptor(const std::shared_ptr<transport::RpcMessageBuffer>& buffer,
                                            const protocol::RpcMessageHeader& header,
                                            const std::shared_ptr<transport::RpcTransport>& transport,
                                            const std::shared_ptr<RpcAsyncResult>& result);

    // In milliseconds: 20000 / 1000 gives the 20 s stated for getServiceDescriptor.
    static constexpr unsigned kCallTimeoutMs = 20000;

private:
    // Sends one one-way call with the given arguments.
    void sendOneway(int32_t functionId, const protocol::RpcBase& args);
};

// Stays abstract: it overrides getServiceDescriptor but leaves logString and logBinary pure, so it
// can't be instantiated until a subclass defines both.
class RpcLogServiceProcessor : public RpcServiceProcessor, public virtual ITLogServiceServer {
public:
    RpcLogServiceProcessor(const std::shared_ptr<RpcServiceBroker>& broker,
                           const std::shared_ptr<locks::ILockable>& lock);
    // "logging.RpcLogService", "1.0".
    RpcServiceDescriptor getServiceDescriptor(const RpcCallContext& context) override;

private:
    // The three process_ methods share one parameter list, which lets them be stored under a
    // common handler type. They are private, so a subclass meets decoded arguments and not raw
    // buffers.
    void process_getServiceDescriptor(int sequenceId, int serviceId, const RpcCallContext& context,
                                      const std::shared_ptr<transport::RpcMessageBuffer>& buffer);
    void process_logString(int sequenceId, int serviceId, const RpcCallContext& context,
                           const std::shared_ptr<transport::RpcMessageBuffer>& buffer);
    void process_logBinary(int sequenceId, int serviceId, const RpcCallContext& context,
                           const std::shared_ptr<transport::RpcMessageBuffer>& buffer);
    // Under the shared lock: this processor is registered under serviceId.
    bool serves(int serviceId);
};

}  // namespace logging
}  // namespace quorlane
