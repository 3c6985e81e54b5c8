#pragma once
// A small service written the way generated services are: processor with process_/respondTo_
// functions, client with send_/decode_ functions, one event. Used by tests, the peer program
// and the benchmark.

#include <atomic>
#include <boost/thread/mutex.hpp>
#include <functional>
#include <string>

#include "quorlane/RpcClient.h"
#include "quorlane/RpcDeferredResponse.h"
#include "quorlane/RpcServiceProcessor.h"
#include "quorlane/RpcSpecificAsyncResult.h"
#include "quorlane/protocol/RpcBase.h"
#include "quorlane/utility/Fnv1a.h"

namespace echo {

constexpr int32_t kEcho = static_cast<int32_t>(quorlane::utility::fnv1a32("echo"));
constexpr int32_t kSecret = static_cast<int32_t>(quorlane::utility::fnv1a32("secret"));
constexpr int32_t kSubscribe = static_cast<int32_t>(quorlane::utility::fnv1a32("subscribe"));
constexpr int32_t kNotify = static_cast<int32_t>(quorlane::utility::fnv1a32("notify"));
constexpr int32_t kTicked = static_cast<int32_t>(quorlane::utility::fnv1a32("ticked"));
constexpr int32_t kSecretLevel = 6;

// One optional string field (the argument or result of a method).
struct TextRecord : quorlane::protocol::RpcBase {
    explicit TextRecord(int16_t id = 1) : fieldId(id) {}
    void read(quorlane::transport::RpcMessageBuffer& buffer,
              quorlane::protocol::RpcProtocol* protocol) override;
    void write(quorlane::transport::RpcMessageBuffer& buffer,
               quorlane::protocol::RpcProtocol* protocol) const override;

    int16_t fieldId;
    bool isSet = false;
    std::string value;
};

// The result of a text method: field 0 "success".
struct TextResultRecord : TextRecord {
    TextResultRecord() : TextRecord(0) {}
};

// One i32 field: the subscription key and the event payload.
struct NumberRecord : quorlane::protocol::RpcBase {
    void read(quorlane::transport::RpcMessageBuffer& buffer,
              quorlane::protocol::RpcProtocol* protocol) override;
    void write(quorlane::transport::RpcMessageBuffer& buffer,
               quorlane::protocol::RpcProtocol* protocol) const override;

    int32_t value = 0;
};

class EchoProcessor : public quorlane::RpcServiceProcessor {
public:
    EchoProcessor(const std::shared_ptr<quorlane::RpcServiceBroker>& broker,
                  const std::shared_ptr<quorlane::locks::ILockable>& lock = nullptr);

    quorlane::RpcServiceDescriptor getServiceDescriptor(const quorlane::RpcCallContext& context) override;
    // Implementation hooks; the defaults answer at once through the deferred response.
    virtual void echo(const quorlane::RpcDeferredResponse& response, const std::string& text);
    virtual void secret(const quorlane::RpcDeferredResponse& response);
    virtual void notify(const std::string& text);

    void respondTo_echo(const quorlane::RpcDeferredResponse& response, const std::string& text);
    // Sends event "ticked" with value through every server.
    void sendTicked(int32_t value, int32_t target, int32_t level);

    std::atomic<int> notifications{0};

private:
    void process_echo(int sequenceId, int serviceId, const quorlane::RpcCallContext& context,
                      const std::shared_ptr<quorlane::transport::RpcMessageBuffer>& buffer);
    void process_secret(int sequenceId, int serviceId, const quorlane::RpcCallContext& context,
                        const std::shared_ptr<quorlane::transport::RpcMessageBuffer>& buffer);
    void process_subscribe(int sequenceId, int serviceId, const quorlane::RpcCallContext& context,
                           const std::shared_ptr<quorlane::transport::RpcMessageBuffer>& buffer);
    void process_notify(int sequenceId, int serviceId, const quorlane::RpcCallContext& context,
                        const std::shared_ptr<quorlane::transport::RpcMessageBuffer>& buffer);
    // Reads the arguments; true when this processor serves the call (else refused as unknown).
    bool accept(int serviceId, int functionId, int sequenceId, const quorlane::RpcCallContext& context,
                const std::shared_ptr<quorlane::transport::RpcMessageBuffer>& buffer,
                quorlane::protocol::RpcBase& args, bool oneway);
};

class EchoClient : public quorlane::RpcClient {
public:
    using TextCallback =
        std::function<void(const std::string&, const std::shared_ptr<quorlane::RpcAsyncResult>&)>;
    using TextResult = quorlane::RpcSpecificAsyncResult<TextCallback, TextResultRecord, std::string>;

    class Factory : public quorlane::RpcClient::Factory {
    public:
        std::shared_ptr<quorlane::RpcClient> create(
            const std::shared_ptr<quorlane::RpcServiceBroker>& broker, const std::string& uri,
            const std::shared_ptr<quorlane::locks::ILockable>& lock) const override;
    };

    EchoClient(const std::shared_ptr<quorlane::RpcServiceBroker>& broker, const std::string& uri,
               const std::shared_ptr<quorlane::locks::ILockable>& lock);
    static std::shared_ptr<EchoClient> createClient(const std::shared_ptr<quorlane::RpcServiceBroker>& broker,
                                                    const std::string& uri);
    // createClient, then waits until the transport is connected (not on an I/O thread).
    static std::shared_ptr<EchoClient> connect(const std::shared_ptr<quorlane::RpcServiceBroker>& broker,
                                               const std::string& uri);

    // Calls; errors (also of the send) arrive through onError, never as exceptions.
    std::shared_ptr<TextResult> send_echo(const std::string& text, TextCallback onSuccess,
                                          quorlane::RpcAsyncResult::ErrorCallback onError,
                                          unsigned timeoutMs);
    std::shared_ptr<TextResult> send_secret(TextCallback onSuccess,
                                            quorlane::RpcAsyncResult::ErrorCallback onError,
                                            unsigned timeoutMs);
    std::shared_ptr<TextResult> send_subscribe(int32_t key, TextCallback onSuccess,
                                               quorlane::RpcAsyncResult::ErrorCallback onError,
                                               unsigned timeoutMs);
    // One-way; a refusal comes back as an exception reply that nobody waits for.
    void send_notify(const std::string& text);
    // Blocking echo: the text, or the RpcException the call completed with.
    std::string echo(const std::string& text, unsigned timeoutMs = 5000);

    // Called for every "ticked" event (on the I/O thread or the broker's event loop).
    void setTickedHandler(std::function<void(int32_t)> handler);

    static void decode_text(const std::shared_ptr<quorlane::transport::RpcMessageBuffer>& buffer,
                            const quorlane::protocol::RpcMessageHeader& header,
                            const std::shared_ptr<quorlane::transport::RpcTransport>& transport,
                            const std::shared_ptr<quorlane::RpcAsyncResult>& result);

private:
    std::shared_ptr<TextResult> call(int32_t functionId, const quorlane::protocol::RpcBase& args,
                                     TextCallback onSuccess, quorlane::RpcAsyncResult::ErrorCallback onError,
                                     unsigned timeoutMs);
    void onTicked(const quorlane::RpcCallContext& context,
                  const std::shared_ptr<quorlane::transport::RpcMessageBuffer>& buffer);

    boost::mutex m_tickedMutex;
    std::function<void(int32_t)> m_ticked;
};

}  // namespace echo
