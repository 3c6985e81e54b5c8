/*
 * Gives socket tests an event loop they can drive step by step and listeners that record what
 * happens. ServerListener attaches a RecordingListener to each accepted transport before opening
 * it; the recorder logs connection events as strings and collects frame bodies, then calls an
 * optional hook such as echo. SocketTest runs the loop inside runUntil and runFor, on the calling
 * thread, so a test can read the recorded vectors between those calls without locking.
 */
#pragma once

#include <gtest/gtest.h>

#include <asio.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tarn/armi/Acceptor.h"
#include "tarn/armi/MessageReader.h"
#include "tarn/armi/Transport.h"

namespace armitest {

// Records what a transport reports and collects the bodies of the frames it receives.
class RecordingListener : public tarn::armi::Transport::Listener {
public:
    void onConnectionError(tarn::armi::Transport&, const std::error_code& ec) override {
        events.push_back("error " + std::to_string(ec.value()));
    }
    void onConnected(tarn::armi::Transport&) override { events.push_back("connected"); }
    void onDisconnected(tarn::armi::Transport&) override { events.push_back("disconnected"); }
    uint32_t onIncomingData(tarn::armi::Transport& t, uint32_t available) override {
        return reader.handleIncomingData(t, available);
    }
    void onDelete(tarn::armi::Transport&) override { events.push_back("deleted"); }

    std::vector<std::string> events;
    std::vector<std::string> bodies;
    std::function<void(tarn::armi::Transport&, const std::string&)> onBody;
    // The lambda captures this, so a RecordingListener must stay at its address; a copy or move
    // would leave the reader writing to the old object.
    tarn::armi::MessageReader reader{[this](tarn::armi::Transport& t, const std::string& body) {
        bodies.push_back(body);
        if (onBody) {
            onBody(t, body);
        }
    }};
};

// Keeps every accepted transport, each with its own recording listener.
class ServerListener : public tarn::armi::Acceptor::Listener {
public:
    // A transport may be held elsewhere and outlive this object. Its listener pointer is cleared
    // so that it does not call a recorder destroyed along with the vector.
    ~ServerListener() override {
        for (auto& weak : accepted) {
            if (auto t = weak.lock()) {
                t->m_listener = nullptr;
            }
        }
    }
    void onClientAccepted(std::shared_ptr<tarn::armi::Transport> transport) override {
        auto listener = std::make_unique<RecordingListener>();
        // Copied at accept time, so onBody must be set before a client connects; later changes do
        // not reach existing recorders.
        listener->onBody = onBody;
        transport->m_listener = listener.get();
        listeners.push_back(std::move(listener));
        clients.push_back(transport);
        accepted.push_back(transport);
        // Opened last, so that the recorder is already in place for anything open() reports.
        transport->open();
    }
    void onAcceptError(const std::error_code& ec) override { acceptErrors.push_back(ec); }

    std::function<void(tarn::armi::Transport&, const std::string&)> onBody;
    std::vector<std::unique_ptr<RecordingListener>> listeners;
    std::vector<std::shared_ptr<tarn::armi::Transport>> clients;
    std::vector<std::error_code> acceptErrors;
    // Separate from clients, so a test can drop its ownership there and the destructor still finds
    // the transports that live on.
    std::vector<std::weak_ptr<tarn::armi::Transport>> accepted;
};

// Echoes every frame back to its sender.
inline void echo(tarn::armi::Transport& t, const std::string& body);

inline void writeFrame(tarn::armi::Transport& t, const std::string& body) {
    // The four leading bytes leave room for the frame header: a body of 3 bytes makes a buffer of
    // 7.
    std::string buffer = std::string(4, '\0') + body;
    tarn::armi::MessageReader::writeMessageWithHeader(t, buffer);
}

inline void echo(tarn::armi::Transport& t, const std::string& body) {
    writeFrame(t, body);
}

class SocketTest : public ::testing::Test {
protected:
    // Runs the event loop until pred holds; false after a few seconds without it.
    bool runUntil(const std::function<bool()>& pred) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            // An io_service that runs out of work stops, and run_one_for then returns at once
            // without running handlers until restart() is called.
            if (io.stopped()) {
                io.restart();
            }
            // Waits in short slices, so the deadline is checked even when nothing happens, and
            // runs at most one handler before pred is asked again.
            io.run_one_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    void runFor(std::chrono::milliseconds d) {
        auto deadline = std::chrono::steady_clock::now() + d;
        while (std::chrono::steady_clock::now() < deadline) {
            if (io.stopped()) {
                io.restart();
            }
            io.run_one_for(std::chrono::milliseconds(5));
        }
    }

    // Belongs to the base fixture, so members of a derived fixture that use it are destroyed
    // first.
    asio::io_service io;
};

}  // namespace armitest
