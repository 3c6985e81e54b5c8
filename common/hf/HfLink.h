// Keeps the serialisation registrations of the hands-free types in every program that
// uses them, also when the library is linked statically.
#pragma once

#include <cereal/types/polymorphic.hpp>

CEREAL_FORCE_DYNAMIC_INIT(tarn_hf)
