/*
 * Sends HCI commands over the UART and hands command-complete events to a sink. Incoming bytes go
 * from the UART callback through one shared H4Reader to onEvent, which drops other events. Senders
 * take turns under a write lock.
 */
#include "simulator/btkit/H4Transport.h"

#include <atomic>
#include <mutex>

#include "bluesdk-linux/bluesdk_port.h"
#include "debug/OSW_debug.h"
#include "simulator/btkit/H4Reader.h"

namespace btkit {
namespace h4 {
namespace {

constexpr uint8_t kCommandPacket = 0x01;
constexpr uint8_t kCommandComplete = 0x0E;

void onEvent(uint8_t code, const std::vector<uint8_t>& parms);

struct State {
    std::mutex writeMutex;
    std::atomic<bool> open{false};
    CommandCompleteSink sink;
    H4Reader reader{onEvent};
};

State& state() {
    static State instance;
    return instance;
}

void onEvent(uint8_t code, const std::vector<uint8_t>& parms) {
    // Three bytes are the packet count and the opcode; shorter parameters could not be matched to
    // a command.
    if (code == kCommandComplete && parms.size() >= 3 && state().sink) {
        state().sink(parms);
    }
}

// Runs on "btuart" under the hardware lock.
void onUart(uint8_t event) {
    if (event != UART_EVENT_DATA_READY) {
        return;
    }
    uint8_t buffer[256];
    // Drains the UART until a read gives nothing; a packet may span several reads.
    for (;;) {
        uint16_t n = UART_Read(buffer, sizeof buffer);
        if (n == 0) {
            return;
        }
        state().reader.feed(buffer, n);
    }
}

}  // namespace

bool open(CommandCompleteSink sink) {
    State& s = state();
    // Sink and reader are made ready before UART_Init, since data can arrive from then on.
    s.sink = std::move(sink);
    s.reader.clear();
    if (UART_Init(onUart) == 1) {
        return false;
    }
    s.open = true;
    return true;
}

void close() {
    // The exchange lets only one of several close() calls shut the UART down.
    if (state().open.exchange(false)) {
        UART_Shutdown();
    }
}

bool isOpen() {
    return state().open;
}

bool sendCommand(uint16_t opcode, const uint8_t* parms, uint8_t length) {
    uint8_t packet[4 + 255];
    packet[0] = kCommandPacket;
    packet[1] = static_cast<uint8_t>(opcode);
    packet[2] = static_cast<uint8_t>(opcode >> 8);
    packet[3] = length;
    for (uint8_t i = 0; i < length; ++i) {
        packet[4 + i] = parms[i];
    }
    // Held for the whole packet, so partial writes of two commands cannot interleave.
    std::lock_guard<std::mutex> lock(state().writeMutex);
    uint16_t done = 0;
    const uint16_t total = static_cast<uint16_t>(4 + length);
    while (done < total) {
        uint16_t n = UART_Write(packet + done, static_cast<uint16_t>(total - done));
        if (n == 0) {
            OSW_ERROR("HCI command 0x%04x not sent", opcode);
            return false;
        }
        done = static_cast<uint16_t>(done + n);
    }
    return true;
}

}  // namespace h4
}  // namespace btkit
