// The simulated phone's SIM behind its SAP server: it answers connect, ATR, APDU, power and
// disconnect requests. Tests set the RFCOMM frame size and read what the SIM received.
#pragma once

#include <cstdint>
#include <vector>

namespace btkit {

// Frame size of the next SAP channels (default 128).
void setSapFrameSize(uint16_t size);
// The packets the kit was handed, in order, and the messages the SIM took from them.
std::vector<std::vector<uint8_t>> sapPackets();
std::vector<std::vector<uint8_t>> sapReceived();
// Stack thread: the phone ends the SAP connection.
void sapPhoneCloses();

namespace sapcore {
void reset();
}  // namespace sapcore

}  // namespace btkit
