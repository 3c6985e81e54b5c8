// The stand-in's controller model for HCI commands sent in process.
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "simulator/btkit/ControllerControl.h"
#include "simulator/btkit/KitCore.h"

namespace btkit {

namespace {

// The OGF is the top six bits of an opcode, so this serves as both mask and value: 0xFC10 & 0xFC00
// gives 0xFC00 and matches, while 0x1405 gives 0x1400 and does not.
constexpr uint16_t kVendorOgf = 0xFC00;
constexpr uint16_t kReadLinkQuality = 0x1403;
constexpr uint16_t kReadRssi = 0x1405;

constexpr uint8_t kUnknownConnection = 0x02;

struct Figures {
    int8_t rssi;
    uint8_t quality;
};

// What a link nearby reads when a test gave no figures.
constexpr Figures kNearby{-52, 236};

struct Model {
    std::vector<VendorCommand> vendor;
    bool vendorAnswer = true;
    uint8_t vendorStatus = 0;
    bool readsHeld = false;
    std::map<std::vector<uint8_t>, Figures> figures;  // by address bytes
};

// Callers hold core::mutex(); answerFigures relies on the lock taken by controllerAnswer.
Model& model() {
    static Model m;
    return m;
}

// Starts the command-complete return parameters: packet count 1, opcode low byte first, status.
// 0x1405 with status 0 gives 01 05 14 00.
std::vector<uint8_t> header(uint16_t opcode, uint8_t status) {
    return {1, static_cast<uint8_t>(opcode & 0xFF), static_cast<uint8_t>(opcode >> 8), status};
}

// Read RSSI / Read Link Quality: the link's figures, or Unknown Connection Identifier for a handle
// that no link has.
bool answerFigures(const MeCommandToken& token, std::vector<uint8_t>& parms) {
    // The handle takes two bytes; a shorter command stays unanswered, just like a held read.
    if (token.in.parmLen < 2 || model().readsHeld) {
        return false;
    }
    const uint16_t handle = static_cast<uint16_t>(token.in.parms[0] | token.in.parms[1] << 8);
    const BtRemoteDevice* remote = core::linkByHandle(handle);
    Figures figures{0, 0};
    if (remote) {
        // Figures are keyed by address, not handle, so a test can set them before the link exists.
        const auto given =
            model().figures.find(std::vector<uint8_t>(remote->bdAddr.addr, remote->bdAddr.addr + 6));
        figures = given != model().figures.end() ? given->second : kNearby;
    }
    parms = header(token.in.hciCommand, remote ? 0 : kUnknownConnection);
    // The handle is echoed even when no link has it; the figure after it is then 0.
    parms.push_back(token.in.parms[0]);
    parms.push_back(token.in.parms[1]);
    // RSSI is signed and travels as its two's complement byte: -52 becomes 0xCC.
    parms.push_back(token.in.hciCommand == kReadRssi ? static_cast<uint8_t>(figures.rssi) : figures.quality);
    return true;
}

}  // namespace

namespace core {

// True means `parms` holds the full return parameters; on false it is left untouched.
bool controllerAnswer(const MeCommandToken& token, std::vector<uint8_t>& parms) {
    std::lock_guard<std::recursive_mutex> lock(mutex());
    const uint16_t opcode = token.in.hciCommand;
    if ((opcode & kVendorOgf) == kVendorOgf) {
        // Copies no more than the token's array holds, even when parmLen claims more.
        const uint8_t length = std::min<uint8_t>(token.in.parmLen, sizeof token.in.parms);
        // Recorded before the answer is decided, so unanswered vendor commands show up in
        // vendorCommands() too.
        model().vendor.push_back({opcode, std::vector<uint8_t>(token.in.parms, token.in.parms + length)});
        if (!model().vendorAnswer) {
            return false;
        }
        parms = header(opcode, model().vendorStatus);
        return true;
    }
    if (opcode == kReadRssi || opcode == kReadLinkQuality) {
        return answerFigures(token, parms);
    }
    return false;
}

void controllerReset() {
    std::lock_guard<std::recursive_mutex> lock(mutex());
    // Also restores the defaults: vendor commands answered with status 0, reads not held, no
    // figures given.
    model() = Model{};
}

}  // namespace core

std::vector<VendorCommand> vendorCommands() {
    std::lock_guard<std::recursive_mutex> lock(core::mutex());
    return model().vendor;
}

void clearVendorCommands() {
    std::lock_guard<std::recursive_mutex> lock(core::mutex());
    model().vendor.clear();
}

void setVendorAnswer(bool answer, uint8_t status) {
    std::lock_guard<std::recursive_mutex> lock(core::mutex());
    model().vendorAnswer = answer;
    model().vendorStatus = status;
}

void holdLinkReads(bool hold) {
    std::lock_guard<std::recursive_mutex> lock(core::mutex());
    model().readsHeld = hold;
}

void setLinkFigures(const BD_ADDR& address, int8_t rssi, uint8_t quality) {
    std::lock_guard<std::recursive_mutex> lock(core::mutex());
    model().figures[std::vector<uint8_t>(address.addr, address.addr + 6)] = Figures{rssi, quality};
}

}  // namespace btkit
