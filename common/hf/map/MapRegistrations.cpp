// Serialisation names of the message event, records and parcel value types.
#include "util/event/EventRegistration.h"

#include "hf/map/MapEvent.h"
#include "hf/map/MapRecords.h"
#include "hf/map/MapTypes.h"

// The strings identify the types in stored data, so the writing and the reading side have to agree
// on them even if a class is renamed. CEREAL_REGISTER_DYNAMIC_INIT at the end pairs with
// CEREAL_FORCE_DYNAMIC_INIT(tarn_map), with which a program that links this code from a static
// library keeps the linker from dropping the registrations.
TARN_REGISTER_EVENT(::map::MapEvent, "map::MapEvent")

TARN_REGISTER_TYPE(::map::GetMsgListingParams, "map::GetMsgListingParams")
TARN_REGISTER_TYPE(::map::PushMsgParams, "map::PushMsgParams")
TARN_REGISTER_TYPE(::map::ClientParamsRx, "map::ClientParamsRx")

TARN_REGISTER_PARCEL(::map::GetMsgListingParams, "::util::ParcelObject<map::GetMsgListingParams>")
TARN_REGISTER_PARCEL(::map::PushMsgParams, "::util::ParcelObject<map::PushMsgParams>")
TARN_REGISTER_PARCEL(::map::ClientParamsRx, "::util::ParcelObject<map::ClientParamsRx>")
TARN_REGISTER_PARCEL(::map::CharsetFlags, "::util::ParcelObject<map::CharsetFlags>")
TARN_REGISTER_PARCEL(::map::FractionReqFlags, "::util::ParcelObject<map::FractionReqFlags>")
TARN_REGISTER_PARCEL(::map::EventId, "::util::ParcelObject<map::EventId>")
TARN_REGISTER_PARCEL(::map::OperId, "::util::ParcelObject<map::OperId>")
TARN_REGISTER_PARCEL(::map::MapResponseCode, "::util::ParcelObject<map::MapResponseCode>")

CEREAL_REGISTER_DYNAMIC_INIT(tarn_map)
