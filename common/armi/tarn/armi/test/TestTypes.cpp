/*
 * Binds three concrete types to their wire names and to util::TestBase, so that cereal can write
 * and read them through pointers to that base.
 */
#include "tarn/armi/test/TestTypes.h"

#include "tarn/armi/Registration.h"

TARN_ARMI_REGISTER_TYPE("::util::TestObject<int>", util::TestObject<int>)
TARN_ARMI_REGISTER_RELATION(util::TestBase, util::TestObject<int>)
TARN_ARMI_REGISTER_TYPE("::util::TestObject<unsigned long>", util::TestObject<unsigned long>)
TARN_ARMI_REGISTER_RELATION(util::TestBase, util::TestObject<unsigned long>)
TARN_ARMI_REGISTER_TYPE("armitest::Record", armitest::Record)
TARN_ARMI_REGISTER_RELATION(util::TestBase, armitest::Record)

CEREAL_REGISTER_DYNAMIC_INIT(tarn_armi_testtypes)
