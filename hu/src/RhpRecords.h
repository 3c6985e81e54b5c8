// Value records of RHP.
#pragma once

#include <cstdint>
#include <string>

#include "bt/BtAddress.h"
#include "hu/src/RhpParam.h"

// Sent by sendInstantRespRhpInit as four quoted fields in declaration order; their text goes into
// the line as it stands.
struct RhpInitData {
    std::string identification;
    std::string compType;
    std::string protocolVersion;
    std::string compGen;

    std::string toString() const {
        return "identification[" + identification + "] type[" + compType + "] protocol[" + protocolVersion +
               "] gen[" + compGen + "]";
    }
};

// Source of the +RCON: line, which prints connType and both volumes as plain decimal numbers. A
// default record carries connNone and 3 for either volume.
struct RhpConnStatus {
    RhpConnStatus() = default;
    RhpConnStatus(const bt::BtAddress& address, std::string name, RhpParam::ConnType type, uint8_t send,
                  uint8_t received)
        : bdAddr(address),
          btName(std::move(name)),
          connType(type),
          sendVolume(send),
          receivedVolume(received) {}

    bt::BtAddress bdAddr;
    std::string btName;
    RhpParam::ConnType connType = RhpParam::connNone;
    uint8_t sendVolume = 3;
    uint8_t receivedVolume = 3;
};
