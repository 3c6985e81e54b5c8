#pragma once

// Registration of polymorphic types under their wire names.
//
// In one .cpp of the library that owns the types, at global scope:
//     #include "tarn/armi/Registration.h"
//     TARN_ARMI_REGISTER_TYPE("::util::ParcelObject<bool>", util::ParcelObject<bool>)
//     TARN_ARMI_REGISTER_RELATION(util::ParcelBase, util::ParcelObject<bool>)  // if no base_class is
//     serialised CEREAL_REGISTER_DYNAMIC_INIT(my_types)
// and in a header that every user of the types includes:
//     #include "tarn/armi/WireTypes.h"
//     CEREAL_FORCE_DYNAMIC_INIT(my_types)
// The second pair keeps the linker from dropping the registering object file out of a
// static library. The type is named from the global namespace, so util::X means ::util::X
// (inside cereal's own macros it would mean cereal::util::X).

#include "tarn/armi/WireTypes.h"

#define TARN_ARMI_CAT_(a, b) a##b
#define TARN_ARMI_CAT(a, b) TARN_ARMI_CAT_(a, b)

#define TARN_ARMI_REGISTER_TYPE(Name, ...)                               \
    namespace {                                                          \
    using TARN_ARMI_CAT(tarnArmiRegisteredType, __LINE__) = __VA_ARGS__; \
    }                                                                    \
    CEREAL_REGISTER_TYPE_WITH_NAME(::TARN_ARMI_CAT(tarnArmiRegisteredType, __LINE__), Name)

#define TARN_ARMI_REGISTER_RELATION(Base, Derived)                                        \
    namespace {                                                                           \
    using TARN_ARMI_CAT(tarnArmiRelationBase, __LINE__) = Base;                           \
    using TARN_ARMI_CAT(tarnArmiRelationDerived, __LINE__) = Derived;                     \
    }                                                                                     \
    CEREAL_REGISTER_POLYMORPHIC_RELATION(::TARN_ARMI_CAT(tarnArmiRelationBase, __LINE__), \
                                         ::TARN_ARMI_CAT(tarnArmiRelationDerived, __LINE__))
