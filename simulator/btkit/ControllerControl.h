// Test control of the stand-in's controller model: vendor commands (OGF 0x3F) are recorded
// with their parameter bytes and answered, and Read RSSI / Read Link Quality are answered: a
// link's figures (plausible ones unless a test gave others), Unknown Connection Identifier for a
// handle without a link. Everything else waits for completeHci (BtKitControl.h).
#pragma once

#include <cstdint>
#include <vector>

#include "bluesdk/btkit.h"

namespace btkit {

struct VendorCommand {
    uint16_t opcode = 0;
    std::vector<uint8_t> parms;
};

// Vendor commands sent in process since the last reset or clear, oldest first.
std::vector<VendorCommand> vendorCommands();
void clearVendorCommands();
// Whether the model completes vendor commands, and with which HCI status (default: yes, 0);
// unanswered ones wait for completeHci.
void setVendorAnswer(bool answer, uint8_t status = 0);
// The figures answered for the device's connection handle (status 0).
void setLinkFigures(const BD_ADDR& address, int8_t rssi, uint8_t quality);
// While held, the reads wait for completeHci like any other command (a controller that does not answer).
void holdLinkReads(bool hold);

}  // namespace btkit
