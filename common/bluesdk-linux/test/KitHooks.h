#pragma once

#include <atomic>

// Counters of the fake kit hooks the port layer calls.
struct KitHooks {
    static std::atomic<int> evmInitCalls;
    static std::atomic<int> evmProcessCalls;
    static std::atomic<bool> evmInitResult;
    static std::atomic<int> hciResetCalls;
};
