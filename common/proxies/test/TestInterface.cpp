/*
 * Registers TickEvent by name with cereal and ties it to its base TestEvent.
 */
#include "proxies/test/TestInterface.h"

#include "tarn/armi/Registration.h"

TARN_ARMI_REGISTER_TYPE("armitest::TickEvent", armitest::TickEvent)
TARN_ARMI_REGISTER_RELATION(armitest::TestEvent, armitest::TickEvent)

CEREAL_REGISTER_DYNAMIC_INIT(armi_test_interface)
