#include "hu/src/test/RdpDispatcherFixture.h"
