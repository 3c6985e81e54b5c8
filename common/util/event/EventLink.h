// Keeps the serialisation registrations of the event library in every program that
// uses events, also when the library is linked statically.
#pragma once

#include <cereal/types/polymorphic.hpp>

CEREAL_FORCE_DYNAMIC_INIT(tarn_event)
