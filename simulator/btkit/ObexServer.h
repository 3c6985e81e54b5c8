// The step engine the stand-in's OBEX servers (PBAP, MAP) share: it runs one operation of the
// simulated client at a time against the application's callback, packet by packet, and keeps
// what the client received. The family turns each step into its own callback record.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bluesdk/btkit.h"

namespace btkit {
namespace obexserver {

// The text as an OBEX Unicode name (zero-terminated).
std::vector<uint16_t> unicode(const std::string& text);

// Get: a response object is read packet by packet; Put: the body goes in packets; Set: a path
// step (name in PRECOMPLETE); Plain: no body either way.
enum class Kind { Get, Put, Set, Plain };

// What one operation of the client gave.
struct Outcome {
    bool done = false;
    bool aborted = false;
    uint8_t code = 0;  // OBEX response code of an abort
    std::vector<uint8_t> received;
    std::size_t packets = 0;
};

// The family's steps, called on the stack thread without the kit lock held.
class Steps {
public:
    virtual ~Steps() = default;
    virtual void start(uint8_t oper) = 0;
    virtual void params(uint8_t oper) = 0;
    // Set: the path step; Put: the last part follows.
    virtual void precomplete(uint8_t oper, bool final) = 0;
    virtual void lengthRequest(uint8_t oper) = 0;
    virtual void continueStep(uint8_t oper, bool final) = 0;
    // Fills at most `capacity` bytes; returns the count and whether the object goes on.
    virtual std::size_t dataRequest(uint8_t oper, uint8_t* buffer, std::size_t capacity, bool& more) = 0;
    virtual void dataIndication(uint8_t oper, const uint8_t* data, std::size_t length) = 0;
    virtual void complete(uint8_t oper) = 0;
    virtual void aborted(uint8_t oper, uint8_t code) = 0;
};

class Engine {
public:
    explicit Engine(Steps& steps) : m_steps(steps) {}

    // Client side: starts an operation; false while one runs.
    bool begin(uint8_t oper, Kind kind, std::vector<uint8_t> body = {});
    bool running() const;
    // Waits (up to `timeout`) for the running operation to end.
    Outcome wait(std::chrono::milliseconds timeout) const;
    Outcome last() const;
    void setPacketSize(std::size_t size);

    // Application side.
    BtStatus proceed();
    BtStatus abort(uint8_t code);
    // The transport dropped: the running operation ends aborted with 0x80 (no callback).
    void drop();
    void reset();

private:
    void step();
    void finish(bool aborted, uint8_t code);

    Steps& m_steps;
    uint8_t m_oper = 0;
    Kind m_kind = Kind::Plain;
    bool m_running = false;
    bool m_waiting = false;  // a CONTINUE waits for proceed()
    bool m_abortSet = false;
    uint8_t m_abortCode = 0;
    std::vector<uint8_t> m_body;
    std::size_t m_sent = 0;
    bool m_finalSent = false;
    std::size_t m_packetSize = 4000;
    Outcome m_outcome;
    Outcome m_last;
    uint64_t m_generation = 0;
};

}  // namespace obexserver
}  // namespace btkit
