// Serialisation names of the modem-side events, records and parcel value types, and of
// the head-unit adapter's radio figures.
#include "util/event/EventRegistration.h"

#include <cereal/types/string.hpp>

#include "proxies/HuAdapterTypes.h"
#include "proxies/NadEvents.h"
#include "proxies/NadTypes.h"

// The names are literal strings, independent of the C++ types: HuAdapterTypes::RssiAndLinkQuality
// is registered under HuAdapterInterface, and NadAdapterTypes::ProviderConnectionConfiguration
// under NadAdapterInterface. When a type is moved or renamed its string has to stay, because
// cereal finds a polymorphic type by its registered name and the reader must know the same one.
// Parcel names wrap the value type in ::util::ParcelObject<...>. The closing dynamic-init line
// defines what SystemLink.h refers to, so both must keep the tag tarn_system_records.
TARN_REGISTER_EVENT(::nad::ConnectionEvent, "nad::ConnectionEvent")
TARN_REGISTER_EVENT(::sap::RsapClientEvent, "sap::RsapClientEvent")

TARN_REGISTER_TYPE(::HuAdapterTypes::RssiAndLinkQuality, "HuAdapterInterface::RssiAndLinkQuality")

TARN_REGISTER_PARCEL(::nad::SimState, "::util::ParcelObject<nad::SimState>")
TARN_REGISTER_PARCEL(::nad::SimPresence, "::util::ParcelObject<nad::SimPresence>")
TARN_REGISTER_PARCEL(::nad::RoamingPermissionStatus, "::util::ParcelObject<nad::RoamingPermissionStatus>")
TARN_REGISTER_PARCEL(::nad::InternetConnectionStatus, "::util::ParcelObject<nad::InternetConnectionStatus>")
TARN_REGISTER_PARCEL(::nad::InternetConnectionNetworkType,
                     "::util::ParcelObject<nad::InternetConnectionNetworkType>")
TARN_REGISTER_PARCEL(::nad::InternetDataVolumePackageStatus,
                     "::util::ParcelObject<nad::InternetDataVolumePackageStatus>")
TARN_REGISTER_PARCEL(::nad::DataVolumeCounter, "::util::ParcelObject<nad::DataVolumeCounter>")
TARN_REGISTER_PARCEL(::sap::RsapClientConnStatus, "::util::ParcelObject<sap::RsapClientConnStatus>")
TARN_REGISTER_PARCEL(::sap::RsapClientDisconnectionReason,
                     "::util::ParcelObject<sap::RsapClientDisconnectionReason>")
TARN_REGISTER_PARCEL(::NadAdapterTypes::ProviderConnectionConfiguration,
                     "::util::ParcelObject<NadAdapterInterface::ProviderConnectionConfiguration>")
TARN_REGISTER_PARCEL(::rdp::DeviceSetting, "::util::ParcelObject<rdp::DeviceSetting>")

CEREAL_REGISTER_DYNAMIC_INIT(tarn_system_records)
