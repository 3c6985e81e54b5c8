// Keeps the serialisation registrations of the system records in every program that
// uses them, also when the library is linked statically.
#pragma once

#include <cereal/types/polymorphic.hpp>

CEREAL_FORCE_DYNAMIC_INIT(tarn_system_records)
