// The kit's H4 transport: HCI commands (0x01) out and events (0x04) in over the port layer's UART.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace btkit {
namespace h4 {

// Return parameters of a command-complete event (packets, opcode, status, ...), on the UART reader.
using CommandCompleteSink = std::function<void(const std::vector<uint8_t>& parms)>;

// UART_Init with the kit's UART callback; false when the port layer failed.
bool open(CommandCompleteSink sink);
// UART_Shutdown; joins the reader.
void close();
bool isOpen();
// Writes one command packet; false when the UART took none of it.
bool sendCommand(uint16_t opcode, const uint8_t* parms, uint8_t length);

}  // namespace h4
}  // namespace btkit
