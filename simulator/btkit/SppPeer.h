// The simulated serial-port peers of the stand-in's SPP server ports: a peer connects to the
// port that publishes a service name ("Dev A", "QX APD"), sends bytes into its receive ring and
// reads what the port transmits. Tests drive it directly; a run of the unit reaches it through
// the bridge (SppBridge.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bluesdk/spp.h"

namespace btkit {

// False when no open port publishes the name or a peer is connected already; the connection
// itself comes on the stack thread.
bool sppPeerConnect(const std::string& service, const BD_ADDR& address);
// The peer drops the channel (reason 3, link disconnected).
void sppPeerDisconnect(const std::string& service, uint16_t reason = 3);
// Bytes from the peer; what does not fit into the receive ring is dropped (overrun).
void sppPeerSend(const std::string& service, const std::string& bytes);
// Everything the peer has read since the port was opened.
std::string sppPeerReceived(const std::string& service);
bool sppPeerConnected(const std::string& service);

struct SppRecordAttribute {
    uint16_t id;
    std::vector<uint8_t> value;
};
// The record a port publishes while open; empty when none.
std::vector<SppRecordAttribute> sppRecord(const std::string& service);

// Called with the bytes the peer reads, and with linkDown set (and no bytes) when the channel
// goes down; null to stop.
using SppPeerSink = void (*)(const std::string& service, const std::string& bytes, bool linkDown);
void sppSetPeerSink(SppPeerSink sink);

namespace sppcore {
void sppReset();
}

}  // namespace btkit
