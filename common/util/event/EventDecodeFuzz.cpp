// Decodes a polymorphic event from outside bytes: any input must end in a value or an
// exception, never in a crash.
#include <cstddef>
#include <cstdint>
#include <exception>

#include <cereal/types/memory.hpp>

#include "tarn/armi/BoundedInputArchive.h"
#include "util/event/ParcelEvent.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        tarn::armi::BoundedInputArchive archive(data, size);
        std::shared_ptr<util::Event> event;
        archive(event);
        if (event) {
            (void)event->getClassName();
            (void)event->clone();
        }
    } catch (const std::exception&) {
    }
    return 0;
}
