#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Frames of the WCC link: "PASS", a length byte L, then L bytes: the type and L-1 payload bytes.
namespace wcc {

enum FrameType : uint8_t {
    ConnectionRequest = 1,  // from the peer: 1 CONNECT, 2 DISCONNECT
    SignalStrength = 2,
    NetworkType = 3,
    ConnectionStatus = 4,
    DnsServers = 5,
    DataVolumePackageStatus = 6,
    DataVolumeRoamingPackageStatus = 7,
};

struct Frame {
    uint8_t type = 0;
    std::string payload;
};

// The bytes of one frame; the payload holds at most 254 bytes.
std::string encodeFrame(uint8_t type, const std::string& payload);

// Collects the received byte stream and cuts whole frames out of it by marker and length, so a
// frame split over several reads, or several frames in one read, are all found. Bytes before a
// marker are dropped. The buffer is bounded: a frame can never exceed it, so older bytes are
// dropped when it would overflow.
class FrameReader {
public:
    static constexpr std::size_t kCapacity = 1024;

    // Adds received bytes and returns every frame they complete, in order.
    std::vector<Frame> push(const char* data, std::size_t size);
    void clear() { m_buffer.clear(); }
    std::size_t buffered() const { return m_buffer.size(); }

private:
    std::string m_buffer;
};

}  // namespace wcc
