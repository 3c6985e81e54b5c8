#pragma once

#include <atomic>
#include <cstdint>

namespace quorlane {
namespace transport {

// The bytes that the connections of one server may hold together in messages still arriving,
// so that peers announcing long messages cannot make the server hold any amount of memory.
// Shared by the server and its connections; thread-safe.
class RpcFrameBudget {
public:
    explicit RpcFrameBudget(uint64_t limit) : m_limit(limit) {}
    RpcFrameBudget(const RpcFrameBudget&) = delete;
    RpcFrameBudget& operator=(const RpcFrameBudget&) = delete;

    // Takes bytes from the budget; false, and nothing taken, when that would pass the limit.
    bool take(uint64_t bytes) {
        uint64_t held = m_held.load();
        do {
            if (bytes > m_limit - held) {
                return false;
            }
        } while (!m_held.compare_exchange_weak(held, held + bytes));
        return true;
    }
    void give(uint64_t bytes) { m_held -= bytes; }
    uint64_t held() const { return m_held.load(); }
    uint64_t limit() const { return m_limit; }

private:
    const uint64_t m_limit;
    std::atomic<uint64_t> m_held{0};
};

}  // namespace transport
}  // namespace quorlane
