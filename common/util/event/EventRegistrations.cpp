// Serialisation names of the event library's own event classes and parcel value types.
#include "util/event/EventRegistration.h"

#include <cstdint>
#include <string>
#include <vector>

#include <cereal/types/string.hpp>
#include <cereal/types/vector.hpp>

#include "util/Status.h"
#include "util/event/SystemEvent.h"

// The string literal is what travels in the stream, so changing one makes data with the old name
// undecodable. The macro also ties the class to its base, which lets cereal restore it through a
// pointer to util::Event or util::ParcelBase. A value type registered nowhere fails to decode with
// an exception.
TARN_REGISTER_EVENT(::util::SystemEvent, "::util::SystemEvent")

TARN_REGISTER_PARCEL(bool, "::util::ParcelObject<bool>")
TARN_REGISTER_PARCEL(unsigned char, "::util::ParcelObject<unsigned char>")
TARN_REGISTER_PARCEL(unsigned short, "::util::ParcelObject<unsigned short>")
TARN_REGISTER_PARCEL(int, "::util::ParcelObject<int>")
TARN_REGISTER_PARCEL(unsigned int, "::util::ParcelObject<unsigned int>")
TARN_REGISTER_PARCEL(unsigned long, "::util::ParcelObject<unsigned long>")
TARN_REGISTER_PARCEL(std::string, "::util::ParcelObject<std::string>")
TARN_REGISTER_PARCEL(std::vector<uint8_t>, "::util::ParcelObject<std::vector<uint8_t>>")
TARN_REGISTER_PARCEL(::util::Status, "::util::ParcelObject<::util::Status>")
TARN_REGISTER_PARCEL(::util::ConnectionState, "::util::ParcelObject<::util::ConnectionState>")
TARN_REGISTER_PARCEL(::util::ConnectionMode, "::util::ParcelObject<::util::ConnectionMode>")

CEREAL_REGISTER_DYNAMIC_INIT(tarn_event)
