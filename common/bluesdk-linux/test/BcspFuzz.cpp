/*
 * Feeds arbitrary bytes through the SLIP receiver, the packet parser and the sequence check,
 * keeping receiver state across the whole input. It traps if a frame's length exceeds the buffer
 * or an accepted packet's payload reaches past the end of its frame.
 */
#include <cstddef>
#include <cstdint>

#include "bluesdk-linux/bcsp.h"

// The receive path of the bring-up: SLIP decoding, then the whole-frame check.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    BcspReceiver rx;
    bcsp_rx_init(&rx);
    uint8_t expected = 0;
    for (std::size_t i = 0; i < size; ++i) {
        if (bcsp_rx_byte(&rx, data[i]) != BCSP_RX_FRAME) {
            continue;
        }
        if (rx.length > sizeof rx.buffer) {
            __builtin_trap();
        }
        BcspPacket packet;
        if (bcsp_parse(rx.buffer, rx.length, &packet) == BCSP_OK) {
            if (packet.payload + packet.header.length > rx.buffer + rx.length) {
                __builtin_trap();
            }
            if (packet.header.reliable) {
                (void)bcsp_accept_reliable(&expected, packet.header.seq);
            }
        }
    }
    return 0;
}
