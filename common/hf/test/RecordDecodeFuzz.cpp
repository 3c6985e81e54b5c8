// Decodes the profile events and records from outside bytes: any input must end in a value
// or an exception, never in a crash or an unterminated text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>

#include <cereal/types/memory.hpp>

#include "hf/HfGwEvent.h"
#include "hf/map/MapEvent.h"
#include "hf/map/MapRecords.h"
#include "hf/pbap/PbapEvent.h"
#include "hf/pbap/PbapRecords.h"
#include "tarn/armi/BoundedInputArchive.h"

namespace {

template <class T>
void decode(const uint8_t* data, size_t size) {
    try {
        tarn::armi::BoundedInputArchive archive(data, size);
        T value;
        archive(value);
        (void)value.toString();
    } catch (const std::exception&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        tarn::armi::BoundedInputArchive archive(data, size);
        std::shared_ptr<util::Event> event;
        archive(event);
        if (event) {
            (void)event->clone();
        }
    } catch (const std::exception&) {
    }
    decode<map::GetMsgListingParams>(data, size);
    decode<map::ClientParamsRx>(data, size);
    decode<pbap::PullPbParams>(data, size);
    decode<pbap::ParamsRxFlags>(data, size);
    return 0;
}
