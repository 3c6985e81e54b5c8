// Serialisation names of the Bluetooth event classes, records and parcel value types.
#include "util/event/EventRegistration.h"

#include <cereal/types/array.hpp>
#include <cereal/types/string.hpp>

#include "bt/BtAddress.h"
#include "bt/BtDeviceSettings.h"
#include "bt/BtEvents.h"
#include "bt/BtTypes.h"
#include "bt/RemoteDevice.h"

// Ties each type to the name cereal writes before it, so that an object sent through a base
// pointer comes back as the right class. The names are part of the wire format: changing one makes
// earlier bytes undecodable. Parcel names spell out the wrapper type as well, and list types of
// services have no entry here.
TARN_REGISTER_EVENT(::bt::BtInquiryEvent, "bt::BtInquiryEvent")
TARN_REGISTER_EVENT(::bt::ConnectionEvent, "bt::ConnectionEvent")
TARN_REGISTER_EVENT(::bt::BtSdpEvent, "bt::BtSdpEvent")
TARN_REGISTER_EVENT(::bt::PairingReqEvent, "bt::PairingReqEvent")
TARN_REGISTER_EVENT(::bt::AudioEvent, "bt::AudioEvent")
TARN_REGISTER_EVENT(::bt::BtDbEvent, "bt::BtDbEvent")

TARN_REGISTER_TYPE(::bt::RemoteDevice, "bt::RemoteDevice")
TARN_REGISTER_TYPE(::bt::BtDeviceSettings, "bt::BtDeviceSettings")

TARN_REGISTER_PARCEL(::bt::BtAddress, "::util::ParcelObject<::bt::BtAddress>")
TARN_REGISTER_PARCEL(::bt::BtProfile, "::util::ParcelObject<bt::BtProfile>")
TARN_REGISTER_PARCEL(::bt::RemoteDeviceType, "::util::ParcelObject<bt::RemoteDeviceType>")

CEREAL_REGISTER_DYNAMIC_INIT(tarn_bt)
