/*
 * Replaces the kit functions that the port layer calls with fakes that count calls in atomics,
 * because the stack thread and the test thread both use them.
 */
#include "bluesdk-linux/test/KitHooks.h"

#include "bluesdk/btkit.h"

std::atomic<int> KitHooks::evmInitCalls{0};
std::atomic<int> KitHooks::evmProcessCalls{0};
std::atomic<bool> KitHooks::evmInitResult{true};
std::atomic<int> KitHooks::hciResetCalls{0};

extern "C" bool EVM_Init(void) {
    ++KitHooks::evmInitCalls;
    return KitHooks::evmInitResult;
}

extern "C" void EVM_Process(void) {
    ++KitHooks::evmProcessCalls;
}

extern "C" void EVM_Deinit(void) {}

extern "C" uint8_t HCI_Reset(void) {
    ++KitHooks::hciResetCalls;
    // 2 is BT_STATUS_PENDING; no completion follows by itself.
    return 2;
}
