// The second process of the two-process test: a broker serving the echo service (id 1) over TCP
// and a Unix socket. Prints "READY <port>" and serves until a one-way notify "quit"; a notify
// "tick <target> <level> <value>" sends the event "ticked". Ends by itself after 120 s.
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <sstream>

#include "rpc/test/BrokerFixture.h"

namespace {

class PeerProcessor : public echo::EchoProcessor {
public:
    using EchoProcessor::EchoProcessor;
    // "h" is held: the caller waits until the connection goes away.
    void echo(const quorlane::RpcDeferredResponse& response, const std::string& text) override {
        if (text != "h") {
            respondTo_echo(response, text);
        }
    }
    void notify(const std::string& text) override {
        std::istringstream words(text);
        std::string verb;
        words >> verb;
        if (verb == "tick") {
            int32_t target = 0;
            int32_t level = 0;
            int32_t value = 0;
            words >> target >> level >> value;
            sendTicked(value, target, level);
            return;
        }
        std::lock_guard<std::mutex> lock(mutex);
        quit = verb == "quit";
        changed.notify_all();
    }
    std::mutex mutex;
    std::condition_variable changed;
    bool quit = false;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <unix socket name>\n", argv[0]);
        return 2;
    }
    auto broker = std::make_shared<quorlane::RpcServiceBroker>(1, nullptr, 0);
    int status = 0;
    {
        auto processor = std::make_shared<PeerProcessor>(broker);
        processor->registerService(1);
        uint16_t port = 0;
        for (int attempt = 0; attempt < 5 && port == 0; ++attempt) {
            uint16_t candidate = testing_rpc::freePort();
            try {
                broker->addTcpServer(quorlane::utility::RpcIPAddress("127.0.0.1"), candidate, true, 6);
                port = candidate;
            } catch (const quorlane::exceptions::RpcException&) {
            }
        }
        broker->addUnixDomainSocketServer(argv[1], true, 3);
        if (port == 0) {
            status = 1;
        } else {
            std::printf("READY %u\n", static_cast<unsigned>(port));
            std::fflush(stdout);
            std::unique_lock<std::mutex> lock(processor->mutex);
            if (!processor->changed.wait_for(lock, std::chrono::seconds(120),
                                             [&] { return processor->quit; })) {
                status = 3;
            }
        }
    }
    broker->shutdown();
    return status;
}
