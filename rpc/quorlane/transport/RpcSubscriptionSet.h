#pragma once

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>
#include <cstdint>
#include <unordered_set>

namespace quorlane {
namespace transport {

// Event keys a peer subscribed to, with a lock of its own.
class RpcSubscriptionSet {
public:
    void add(int32_t key) {
        boost::lock_guard<boost::mutex> lock(m_mutex);
        m_keys.insert(key);
    }
    void remove(int32_t key) {
        boost::lock_guard<boost::mutex> lock(m_mutex);
        m_keys.erase(key);
    }
    bool contains(int32_t key) const {
        boost::lock_guard<boost::mutex> lock(m_mutex);
        return m_keys.count(key) != 0;
    }

private:
    mutable boost::mutex m_mutex;
    std::unordered_set<int32_t> m_keys;
};

}  // namespace transport
}  // namespace quorlane
