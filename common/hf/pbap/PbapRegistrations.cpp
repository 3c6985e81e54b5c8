// Serialisation names of the phonebook event, records and parcel value types.
#include "util/event/EventRegistration.h"

#include "hf/pbap/PbapEvent.h"
#include "hf/pbap/PbapRecords.h"
#include "hf/pbap/PbapTypes.h"

// Both sides of an exchange have to use the same strings, so keep them when a class or namespace
// moves. The last line lets a statically linked program hold on to these registrations through
// CEREAL_FORCE_DYNAMIC_INIT(tarn_pbap).
TARN_REGISTER_EVENT(::pbap::PbapEvent, "pbap::PbapEvent")

TARN_REGISTER_TYPE(::pbap::PullPbParams, "pbap::PullPbParams")
TARN_REGISTER_TYPE(::pbap::PullVcardListingParams, "pbap::PullVcardListingParams")
TARN_REGISTER_TYPE(::pbap::ParamsRxFlags, "pbap::ParamsRxFlags")

TARN_REGISTER_PARCEL(::pbap::ParamsRxFlags, "::util::ParcelObject<pbap::ParamsRxFlags>")
TARN_REGISTER_PARCEL(::pbap::EventId, "::util::ParcelObject<pbap::EventId>")
TARN_REGISTER_PARCEL(::pbap::OperId, "::util::ParcelObject<pbap::OperId>")

CEREAL_REGISTER_DYNAMIC_INIT(tarn_pbap)
