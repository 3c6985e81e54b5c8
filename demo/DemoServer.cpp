// Demo server: answers framed calls on a Unix-domain socket until a client says goodbye.
#include <asio.hpp>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "demo/DemoProtocol.h"
#include "tarn/armi/AsioLocalSocketAcceptor.h"
#include "tarn/armi/MessageReader.h"
#include "tarn/armi/Serialization.h"

namespace {

using tarn::armi::Transport;

// Answers framed calls from any number of clients on one loop. One object listens to the acceptor
// and to each accepted transport; m_clients ties a transport to its own reader, so partial frames
// of different clients never mix. A complete message goes to handleMessage, which replies on the
// transport it came from. A goodbye closes the acceptor, and the loop stops once the last client
// has gone.
class DemoServer : public tarn::armi::Acceptor::Listener, public Transport::Listener {
public:
    DemoServer(asio::io_service& io, tarn::armi::Acceptor& acceptor) : m_io(io), m_acceptor(acceptor) {
        m_acceptor.m_listener = this;
    }
    // The acceptor outlives this object in main, and a shared transport may do so too, so neither
    // may keep a pointer to it.
    ~DemoServer() override {
        for (auto& entry : m_clients) {
            entry.second.transport->m_listener = nullptr;
        }
        m_acceptor.m_listener = nullptr;
    }

    void onClientAccepted(std::shared_ptr<Transport> transport) override {
        // Listener and map entry are in place before open(), because data arriving for an unknown
        // transport would be ignored.
        transport->m_listener = this;
        Client& c = m_clients[transport.get()];
        c.transport = transport;
        c.reader = std::make_unique<tarn::armi::MessageReader>(
            [this](Transport& t, const std::string& body) { handleMessage(t, body); });
        std::printf("server: client connected\n");
        transport->open();
    }
    void onAcceptError(const std::error_code& ec) override {
        std::printf("server: accept error: %s\n", ec.message().c_str());
    }

    // Only logged; the client's entry is removed in onDisconnected.
    void onConnectionError(Transport&, const std::error_code& ec) override {
        std::printf("server: connection error: %s\n", ec.message().c_str());
    }
    void onDisconnected(Transport& t) override {
        auto it = m_clients.find(&t);
        if (it == m_clients.end()) {
            return;
        }
        // Done before the erase, which gives up the map's share in the transport; t may no longer
        // exist after it.
        t.m_listener = nullptr;
        m_clients.erase(it);
        std::printf("server: client disconnected\n");
        // The goodbye alone does not stop the loop: its reply still has to go out, and other
        // clients may still be connected.
        if (m_goodbye && m_clients.empty()) {
            m_io.stop();
        }
    }
    uint32_t onIncomingData(Transport& t, uint32_t available) override {
        auto it = m_clients.find(&t);
        return it == m_clients.end() ? 0 : it->second.reader->handleIncomingData(t, available);
    }

private:
    struct Client {
        // Keeps the transport alive as long as its address is a key in m_clients.
        std::shared_ptr<Transport> transport;
        std::unique_ptr<tarn::armi::MessageReader> reader;
    };

    void handleMessage(Transport& t, const std::string& body) {
        std::string reply;
        // Reading a body that is too short or damaged throws cereal::Exception. That closes this
        // one connection without a reply, and the others go on.
        try {
            tarn::armi::detail::MessageInput in(body);
            std::string name = in.readMethodName();
            if (name == demo::kEcho) {
                std::string text = in.read<std::string>();
                std::printf("server: echo of %zu characters\n", text.size());
                reply = tarn::armi::detail::serializeResult(name, "echo: " + text, std::error_code());
            } else if (name == demo::kGoodbye) {
                std::printf("server: goodbye\n");
                m_goodbye = true;
                // With no new clients let in, m_clients can only shrink, so the stop in
                // onDisconnected is reached once those present leave.
                m_acceptor.close();
                // The result is the value true with an empty error code, in the layout that the
                // client's handleMessage reads.
                reply = tarn::armi::detail::serializeResult(name, true, std::error_code());
            } else {
                std::printf("server: unknown method %s\n", name.c_str());
                t.close();
                return;
            }
        } catch (const cereal::Exception& e) {
            std::printf("server: malformed message: %s\n", e.what());
            t.close();
            return;
        }
        tarn::armi::MessageReader::writeMessageWithHeader(t, reply);
    }

    asio::io_service& m_io;
    tarn::armi::Acceptor& m_acceptor;
    std::map<Transport*, Client> m_clients;
    bool m_goodbye = false;
};

}  // namespace

int main() {
    // Line buffering shows each message at once even when the output goes to a pipe; it has to be
    // set before the first print.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    try {
        asio::io_service io;
        tarn::armi::AsioLocalSocketAcceptor acceptor(io, demo::kSocketPath);
        // Declared after acceptor, since the server's destructor still uses it. The constructor
        // also sets the listener, which has to happen before acceptor.open().
        DemoServer server(io, acceptor);
        acceptor.open();
        std::printf("server: listening\n");
        io.run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "server: %s\n", e.what());
        return 1;
    }
    return 0;
}
