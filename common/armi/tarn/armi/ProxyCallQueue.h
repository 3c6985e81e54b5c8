#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "debug/OSW_debug.h"
#include "tarn/armi/WireTypes.h"

namespace tarn::armi::detail {

// Decodes a reply (error value, then the result when the error is 0) and completes the caller.
using ResultClosure = std::function<void(BoundedInputArchive&)>;

// A call that waits behind a call of the same method: its finished message and its completion.
struct DeferredCall {
    std::string message;
    ResultClosure closure;
    uint64_t sequence = 0;
};

// Per method, the calls that wait for the one on the wire; at most Limit of them.
template <unsigned Limit>
class ProxyCallQueue {
public:
    bool canEnqueue(const std::string& methodName) const {
        auto it = m_queueMap.find(methodName);
        return it == m_queueMap.end() || it->second.size() < Limit;
    }

    void enqueueMethodCall(const std::string& methodName, DeferredCall call) {
        auto& list = m_queueMap[methodName];
        list.push_back(std::move(call));
        OSW_debugOut(0, "armi::detail::ProxyCallQueue::enqueueMethodCall: %d calls of %s in queue",
                     static_cast<int>(list.size()), methodName.c_str());
    }

    bool hasQueued(const std::string& methodName) const {
        auto it = m_queueMap.find(methodName);
        return it != m_queueMap.end() && !it->second.empty();
    }

    // Takes the oldest waiting call of the method; the caller sends it.
    DeferredCall dequeueMethodCall(const std::string& methodName) {
        auto it = m_queueMap.find(methodName);
        OSW_ASSERT(it != m_queueMap.end() && !it->second.empty());
        DeferredCall call = std::move(it->second.front());
        it->second.pop_front();
        OSW_debugOut(0, "armi::detail::ProxyCallQueue::dequeueMethodCall of %s", methodName.c_str());
        return call;
    }

    // Empties every list and hands back what waited, oldest first.
    std::vector<DeferredCall> takeAll() {
        std::vector<DeferredCall> all;
        for (auto& entry : m_queueMap) {
            for (auto& call : entry.second) {
                all.push_back(std::move(call));
            }
            entry.second.clear();
        }
        std::sort(all.begin(), all.end(),
                  [](const DeferredCall& a, const DeferredCall& b) { return a.sequence < b.sequence; });
        return all;
    }

private:
    std::unordered_map<std::string, std::deque<DeferredCall>> m_queueMap;
};

}  // namespace tarn::armi::detail
