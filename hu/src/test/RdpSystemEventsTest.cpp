#include "hu/src/test/RdpConnectedFixture.h"
