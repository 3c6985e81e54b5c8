#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>

namespace quorlane {
namespace transport {

// The bytes that the connections of one server may hold together in messages still arriving,
// so that peers announcing long messages cannot make the server hold any amount of memory.
// A budget may be a share of a larger one (what one peer address may hold of its server's
// budget): what the share takes, it takes from the whole too. Shared by the server and its
// connections; thread-safe.
class RpcFrameBudget {
public:
    // Why bytes were not taken.
    enum class Refusal { kNone, kShareSpent, kBudgetSpent };

    // whole: the budget this one is a share of, or none.
    explicit RpcFrameBudget(uint64_t limit, std::shared_ptr<RpcFrameBudget> whole = nullptr)
        : m_limit(limit), m_whole(std::move(whole)) {}
    RpcFrameBudget(const RpcFrameBudget&) = delete;
    RpcFrameBudget& operator=(const RpcFrameBudget&) = delete;

    // Takes bytes from this budget and the whole; nothing is taken when that would pass either
    // limit: kShareSpent for the limit of a share, else kBudgetSpent.
    Refusal take(uint64_t bytes) {
        if (!takeOwn(bytes)) {
            return m_whole ? Refusal::kShareSpent : Refusal::kBudgetSpent;
        }
        if (m_whole && m_whole->take(bytes) != Refusal::kNone) {
            m_held -= bytes;
            return Refusal::kBudgetSpent;
        }
        return Refusal::kNone;
    }
    void give(uint64_t bytes) {
        if (m_whole) {
            m_whole->give(bytes);
        }
        m_held -= bytes;
    }
    // The most that take() can ever give: this budget's limit or the whole's, the smaller.
    uint64_t ceiling() const { return m_whole ? std::min(m_limit, m_whole->ceiling()) : m_limit; }
    uint64_t held() const { return m_held.load(); }
    uint64_t limit() const { return m_limit; }

private:
    bool takeOwn(uint64_t bytes) {
        uint64_t held = m_held.load();
        do {
            if (bytes > m_limit - held) {
                return false;
            }
        } while (!m_held.compare_exchange_weak(held, held + bytes));
        return true;
    }

    const uint64_t m_limit;
    const std::shared_ptr<RpcFrameBudget> m_whole;
    std::atomic<uint64_t> m_held{0};
};

}  // namespace transport
}  // namespace quorlane
