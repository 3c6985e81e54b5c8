// The devices around the simulated unit that an inquiry finds: their names as the name requests
// answer them and the services their SDP servers report. The simulated phone is one of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "bluesdk/btkit.h"

namespace btkit {

struct Neighbour {
    BD_ADDR address{};
    uint32_t classOfDevice = 0x5A020C;  // smartphone
    std::string name;
    int emptyNames = 0;              // name requests answered with an empty name before the name comes
    bool nameFails = false;          // name requests end with page time-out
    std::vector<uint16_t> services;  // service classes with a record
    bool sdpFails = false;           // service searches fail
};

// Adds or replaces the neighbour (by address).
void addNeighbour(const Neighbour& neighbour);
void removeNeighbour(const BD_ADDR& address);
// The simulated phone's neighbour entry: hands-free gateway, SIM access, phonebook and messages.
Neighbour phoneNeighbour(const BD_ADDR& address);
// Time between two inquiry results (the inquiry ends one step after the last).
void setInquiryStep(std::chrono::milliseconds step);
// The controller's HCI version (default 6).
void setBtVersion(uint8_t version);

namespace neighbourcore {
void reset();
void resetSdp();
// A copy of the neighbour at the address; false when there is none.
bool find(const BD_ADDR& address, Neighbour& neighbour);
}  // namespace neighbourcore

}  // namespace btkit
