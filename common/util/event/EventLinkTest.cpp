// Links nothing but the event library and decodes an event by its registered name:
// proves that the library's registrations survive static linking.
#include <gtest/gtest.h>

#include <cereal/types/memory.hpp>

#include "tarn/armi/BoundedInputArchive.h"
#include "util/event/Event.h"

namespace {

TEST(EventLink, RegisteredEventDecodesByName) {
    std::string bytes;
    auto put32 = [&bytes](uint32_t v) { bytes.append(reinterpret_cast<const char*>(&v), 4); };
    auto putStr = [&bytes](const std::string& s) {
        uint64_t n = s.size();
        bytes.append(reinterpret_cast<const char*>(&n), 8);
        bytes += s;
    };
    put32(0x80000001u);
    putStr("::util::SystemEvent");
    put32(0x80000001u);
    put32(3);
    bytes.append(8, '\0');

    tarn::armi::BoundedInputArchive archive(bytes);
    std::shared_ptr<util::Event> event;
    archive(event);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->getClassId(), 25u);
    EXPECT_STREQ(event->getClassName(), "util::SystemEvent");
}

}  // namespace
