// Keeps the serialisation registrations of the message types in every program that uses them.
#pragma once

#include <cereal/types/polymorphic.hpp>

CEREAL_FORCE_DYNAMIC_INIT(tarn_map)
