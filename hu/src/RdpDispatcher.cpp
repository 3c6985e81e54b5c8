#include "hu/src/RdpDispatcher.h"

// Members go in reverse order: the engine before the adapter it listens to.
RdpDispatcher::~RdpDispatcher() = default;
