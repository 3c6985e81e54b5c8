// Demo client: connects to the demo server, sends a few framed calls, prints the replies.
#include <asio.hpp>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "demo/DemoProtocol.h"
#include "tarn/armi/AsioLocalSocketClientTransport.h"
#include "tarn/armi/MessageReader.h"
#include "tarn/armi/Serialization.h"

namespace {

using tarn::armi::Transport;

// Sends four framed calls to the demo server over a local socket and prints the replies. main
// attaches the client as the transport's listener, connects with retries, queues the calls and
// then runs the loop; incoming bytes pass through the reader to handleMessage, which counts the
// replies down. The loop stops at the last reply, when the server hangs up, or after ten seconds,
// and only the first case gives exit status 0.
class DemoClient : public Transport::Listener {
public:
    explicit DemoClient(asio::io_service& io) : m_io(io) {}

    // Only remembered: connect() retries after a failed open, and main prints the last error if
    // all tries fail.
    void onConnectionError(Transport&, const std::error_code& ec) override { m_lastError = ec; }
    void onDisconnected(Transport&) override {
        if (!m_done) {
            std::printf("client: server closed the connection\n");
            m_io.stop();
        }
    }
    uint32_t onIncomingData(Transport& t, uint32_t available) override {
        return m_reader.handleIncomingData(t, available);
    }

    void call(Transport& t, const std::string& buffer) {
        std::string frame = buffer;
        tarn::armi::MessageReader::writeMessageWithHeader(t, frame);
        // main makes every call before io.run(), so the count stands at 4 before it falls. Calls
        // made one by one between replies could reach 0 early and end the run.
        ++m_pending;
    }

    bool done() const { return m_done; }
    const std::error_code& lastError() const { return m_lastError; }

private:
    void handleMessage(const std::string& body) {
        tarn::armi::detail::MessageInput in(body);
        // The reads must follow the order in which the server serializes: name, error code, value.
        // After an error no value is read.
        std::string name = in.readMethodName();
        std::error_code ec = in.read<std::error_code>();
        if (ec) {
            std::printf("client: %s failed: %s\n", name.c_str(), ec.message().c_str());
        } else if (name == demo::kEcho) {
            std::string text = in.read<std::string>();
            // The echo of 3000 characters is 3006 long with its prefix and prints as "echo: ", 14
            // x's and the total.
            if (text.size() > 60) {
                text = text.substr(0, 20) + "... (" + std::to_string(text.size()) + " characters)";
            }
            std::printf("client: %s -> %s\n", name.c_str(), text.c_str());
        } else if (name == demo::kGoodbye) {
            std::printf("client: %s -> %s\n", name.c_str(), in.read<bool>() ? "true" : "false");
        }
        // Failed calls count as well, or the loop would wait for the timeout.
        if (--m_pending == 0) {
            m_done = true;
            m_io.stop();
        }
    }

    asio::io_service& m_io;
    tarn::armi::MessageReader m_reader{[this](Transport&, const std::string& body) { handleMessage(body); }};
    std::error_code m_lastError;
    int m_pending = 0;
    bool m_done = false;
};

bool connect(Transport& t, std::chrono::milliseconds patience) {
    // The deadline is checked only after a failed try, so at least one is made. The retries let
    // the client be started before the server.
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (!t.open()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    using tarn::armi::detail::serializeMethodCall;
    using Archive = cereal::BinaryOutputArchive;
    try {
        asio::io_service io;
        tarn::armi::AsioLocalSocketClientTransport transport(io, demo::kSocketPath);
        DemoClient client(io);
        // Set before connecting, so that errors of the first tries reach the client.
        transport.m_listener = &client;
        if (!connect(transport, std::chrono::seconds(3))) {
            std::fprintf(stderr, "client: cannot connect: %s\n", client.lastError().message().c_str());
            return 1;
        }
        std::printf("client: connected\n");
        client.call(transport, serializeMethodCall<Archive>(demo::kEcho, std::string("hello")));
        client.call(transport,
                    serializeMethodCall<Archive>(demo::kEcho, std::string("length-framed messages")));
        client.call(transport, serializeMethodCall<Archive>(demo::kEcho, std::string(3000, 'x')));
        client.call(transport, serializeMethodCall<Archive>(demo::kGoodbye));

        asio::steady_timer timeout(io, std::chrono::seconds(10));
        timeout.async_wait([&io](const std::error_code& ec) {
            // A cancelled timer also calls this handler, but with an error code; only a true
            // expiry stops the loop.
            if (!ec) {
                std::fprintf(stderr, "client: no answer from the server\n");
                io.stop();
            }
        });
        io.run();
        // client is declared after transport and so is destroyed first; the transport must not
        // keep a pointer to it.
        transport.m_listener = nullptr;
        return client.done() ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "client: %s\n", e.what());
        return 1;
    }
}
