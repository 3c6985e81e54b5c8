// wickmor's acts on the board, all through the platform boundary; none of them waits.
#pragma once

#include <ctime>
#include <string>

namespace icc::platform {

// Each returns true when the request was taken (on the PC: recorded).
bool syncFileSystems();
bool halt();
bool restart();
bool setClock(std::time_t seconds);
bool eraseUserData(const std::string& requester);
// Has the log daemon write its buffered log, with the reason ("SVC", "CAN").
bool triggerLogWrite(const std::string& reason);

}  // namespace icc::platform
