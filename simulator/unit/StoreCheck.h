// The unit's persisted stores below TARN_ROOT, read back with the daemons' own loaders.
#pragma once

#include <string>
#include <vector>

namespace unitsim {

// kelvane's call lists ("data/<key>.dat", the SIM list "data/simlist.dat") and message stores
// ("data/<key>.mas") that exist.
std::vector<std::string> modemStores();
// Those of them that the modem library's readers refuse (a refused file is kept aside, as
// kelvane would do).
std::vector<std::string> unreadableModemStores();

// Device databases of marlend and dovrel, and the auto-connect list, that exist.
std::vector<std::string> bluetoothStores();

}  // namespace unitsim
