#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include "tarn/armi/Flavour.h"

namespace tarn::armi {

// A byte stream to one peer, driven by the event loop. Its user sets m_listener
// before opening it; every event of the transport goes to that listener.
class Transport {
public:
    class Listener {
    public:
        virtual ~Listener() = default;
        virtual void onConnectionError(Transport& t, const ErrorCode& ec) = 0;
        virtual void onConnected(Transport& t) { (void)t; }
        virtual void onDisconnected(Transport& t) = 0;
        // Told how many bytes are buffered; takes what it wants through read().
        virtual uint32_t onIncomingData(Transport& t, uint32_t available) = 0;
        virtual void onDelete(Transport& t) { (void)t; }
    };

    virtual ~Transport() = default;
    virtual bool isOpen() = 0;
    virtual bool open() = 0;
    virtual void close() = 0;
    // All or nothing: copies exactly count bytes and returns count, or copies nothing and returns 0.
    virtual uint32_t read(uint8_t* dst, uint32_t count) = 0;
    // Queues the bytes for sending in order; errors arrive later through the listener.
    virtual void write(const uint8_t* src, uint32_t count) = 0;
    // Whether written bytes still wait for the socket (the event loop hands them over).
    virtual bool hasPendingOutput() { return false; }

    Listener* m_listener = nullptr;
};

// Thrown by a reader of incoming data when the peer broke the framing; the
// transport that receives it closes that one connection.
class ProtocolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace tarn::armi
