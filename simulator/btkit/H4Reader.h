// Reassembles the controller's H4 byte stream into HCI events; other packet kinds are skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace btkit {

class H4Reader {
public:
    // Event code and parameters of one complete event.
    using EventSink = std::function<void(uint8_t code, const std::vector<uint8_t>& parms)>;

    explicit H4Reader(EventSink sink) : m_sink(std::move(sink)) {}

    void feed(const uint8_t* data, std::size_t length);
    void clear() { m_packet.clear(); }

private:
    // Bytes still missing from the packet in m_packet (0 when it is complete).
    std::size_t missing() const;

    EventSink m_sink;
    std::vector<uint8_t> m_packet;
};

}  // namespace btkit
