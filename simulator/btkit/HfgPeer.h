// The simulated hands-free units on the stand-in's audio-gateway channels: channel 0 plays the
// head unit, channel 1 the handset. A unit asks for the service link, runs the service level
// connection by itself once accepted, then sends the AT lines it is given and reads what the
// gateway answers. Tests drive it directly; a run of the unit reaches it through the bridge
// (HfgBridge.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "bluesdk/hfg.h"

namespace btkit {

constexpr uint32_t kUnitFeatures = 0xBF;  // EC/NR, 3-way, CLI, voice recognition, volume, enhanced status

// The unit asks for the service link on the channel (once the channel is registered).
void hfgUnitConnect(uint8_t channel, const BD_ADDR& address, uint32_t features = kUnitFeatures);
// The unit drops its service link.
void hfgUnitDisconnect(uint8_t channel);
// One AT line from the unit (without its terminating carriage return).
void hfgUnitSend(uint8_t channel, const std::string& line);
// Every line the unit has read so far, without blank lines, oldest first.
std::vector<std::string> hfgUnitReceived(uint8_t channel);
// Whether the service level connection of the channel is complete.
bool hfgUnitConnected(uint8_t channel);
// The last value of each kit indicator (1 to 7) the channel holds; [0] unused.
std::vector<uint8_t> hfgIndicators(uint8_t channel);

// Called with each framed text the unit reads (bridge side); empty to stop.
using HfgUnitSink = void (*)(uint8_t channel, const std::string& text);
void hfgSetUnitSink(HfgUnitSink sink);

namespace hfgcore {
void hfgReset();
}

}  // namespace btkit
