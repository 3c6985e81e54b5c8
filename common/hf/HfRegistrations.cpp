// Serialisation names of the hands-free event, records and parcel value types.
#include "util/event/EventRegistration.h"

#include "hf/CallListItem.h"
#include "hf/HfGwEvent.h"
#include "hf/HfGwIndicatorValue.h"
#include "hf/HfTypes.h"

// HfGwIndicatorValue and CallListItem are registered twice below, once as themselves and once as
// the content of a parcel. The tarn_hf label on the last line must equal the one in HfLink.h:
// including that header refers to a symbol defined here, which makes the linker keep this object
// file and its registrations.
TARN_REGISTER_EVENT(::hf::HfGwEvent, "hf::HfGwEvent")

TARN_REGISTER_TYPE(::hf::HfGwIndicatorValue, "hf::HfGwIndicatorValue")
TARN_REGISTER_TYPE(::hf::CallListItem, "hf::CallListItem")

TARN_REGISTER_PARCEL(::hf::HfGwFeature, "::util::ParcelObject<hf::HfGwFeature>")
TARN_REGISTER_PARCEL(::hf::HfGwIndicator, "::util::ParcelObject<hf::HfGwIndicator>")
TARN_REGISTER_PARCEL(::hf::HfGwHoldFeature, "::util::ParcelObject<hf::HfGwHoldFeature>")
TARN_REGISTER_PARCEL(::hf::CallStatus, "::util::ParcelObject<hf::CallStatus>")
TARN_REGISTER_PARCEL(::hf::CallMode, "::util::ParcelObject<hf::CallMode>")
TARN_REGISTER_PARCEL(::hf::RespHoldAction, "::util::ParcelObject<hf::RespHoldAction>")
TARN_REGISTER_PARCEL(::hf::HfGwIndicatorValue, "::util::ParcelObject<hf::HfGwIndicatorValue>")
TARN_REGISTER_PARCEL(::hf::CallListItem, "::util::ParcelObject<hf::CallListItem>")

CEREAL_REGISTER_DYNAMIC_INIT(tarn_hf)
