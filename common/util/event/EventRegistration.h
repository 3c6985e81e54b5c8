// Included first by every file that registers event or parcel types for serialisation.
// cereal binds a registered type to each archive included before its registration, so
// this header lists every archive kind that carries events and parcels: adding an
// archive here adds it to every registration. Only the binary message format carries
// them; no file holds an event or a parcel, so no XML binding is compiled.
#pragma once

// The framework's wire rules first, so the binary archives of messages use them.
#include "tarn/armi/WireTypes.h"

#include <cereal/archives/binary.hpp>

#include <cereal/types/polymorphic.hpp>
#include "tarn/armi/BoundedInputArchive.h"

#include "util/event/Event.h"
#include "util/event/Parcel.h"

// cereal silently skips a type that an archive cannot serialise; make that an error.
#define TARN_CHECK_SERIALIZABLE(Type)                                                                      \
    static_assert(cereal::traits::is_output_serializable<Type, cereal::BinaryOutputArchive>::value &&      \
                      cereal::traits::is_input_serializable<Type, tarn::armi::BoundedInputArchive>::value, \
                  "not serialisable: " #Type);

// A type under its wire name (a string literal), without a registered base.
#define TARN_REGISTER_TYPE(Type, wireName) \
    TARN_CHECK_SERIALIZABLE(Type)          \
    CEREAL_REGISTER_TYPE_WITH_NAME(Type, wireName)

// An event class under its wire name.
#define TARN_REGISTER_EVENT(Type, wireName) \
    TARN_REGISTER_TYPE(Type, wireName)      \
    CEREAL_REGISTER_POLYMORPHIC_RELATION(::util::Event, Type)

// A parcel value type under its wire name, e.g. "::util::ParcelObject<int>".
#define TARN_REGISTER_PARCEL(ValueType, wireName)                 \
    TARN_REGISTER_TYPE(::util::ParcelObject<ValueType>, wireName) \
    CEREAL_REGISTER_POLYMORPHIC_RELATION(::util::ParcelBase, ::util::ParcelObject<ValueType>)
