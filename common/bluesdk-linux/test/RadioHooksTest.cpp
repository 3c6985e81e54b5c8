/*
 * Checks the radio hooks without a controller: the fake reset only reports pending, and the test
 * then feeds completion events by hand and records what reaches the registered callback.
 */
#include <gtest/gtest.h>

#include <vector>

#include "bluesdk-linux/bluesdk_port.h"
#include "bluesdk-linux/test/KitHooks.h"

namespace {

std::vector<std::pair<uint8_t, uint8_t>> g_calls;

void onRadio(uint8_t type, uint8_t status) {
    g_calls.emplace_back(type, status);
}

TEST(RadioHooks, InitStartsTheResetAndOnlyACompletedResetReadiesTheRadio) {
    KitHooks::hciResetCalls = 0;
    EXPECT_EQ(RADIO_Init(onRadio), 2);
    EXPECT_EQ(KitHooks::hciResetCalls, 1);

    struct Case {
        uint8_t event;
        std::vector<uint8_t> parms;
        bool ready;
    };
    // The bytes are a packet count, the opcode low octet first (0x03, 0x0C is 0x0C03, the HCI
    // reset) and the status. Extra bytes after the status do no harm, but the same bytes under
    // event 14 must be ignored.
    const Case cases[] = {
        {1, {0x01, 0x03, 0x0C, 0x00}, true},   {1, {0x01, 0x03, 0x0C, 0x00, 0x55}, true},
        {1, {0x01, 0x03, 0x0C, 0x0C}, false},  // error status
        {1, {0x01, 0x01, 0x10, 0x00}, false},  // another command
        {1, {0x01, 0x03, 0x0C}, false},        // no status byte
        {14, {0x01, 0x03, 0x0C, 0x00}, false},
    };
    for (const auto& c : cases) {
        g_calls.clear();
        RADIO_EventHandler(c.event, c.parms.data(), static_cast<uint8_t>(c.parms.size()));
        using Calls = std::vector<std::pair<uint8_t, uint8_t>>;
        const Calls expected = c.ready ? Calls{{1, 0}} : Calls{};
        EXPECT_EQ(g_calls, expected) << c.parms.size() << " " << int(c.parms.back());
    }
    // A null buffer with a length of 4 must simply return.
    RADIO_EventHandler(1, nullptr, 4);
    EXPECT_EQ(RADIO_Shutdown(), 0);
}

}  // namespace
