#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <new>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "debug/OSW_debug.h"
#include "tarn/armi/WireTypes.h"

namespace tarn::armi::detail {

// Decodes a reply (error value, then the result when the error is 0) and completes the
// caller. Move-only; held in place when it fits (a closure around a completion does), so
// that storing a call's completion allocates nothing.
class ResultClosure {
public:
    ResultClosure() = default;
    template <class F, class = std::enable_if_t<!std::is_same<std::decay_t<F>, ResultClosure>::value>>
    ResultClosure(F&& f) {
        using T = std::decay_t<F>;
        if constexpr (fitsInPlace<T>()) {
            new (&m_storage) T(std::forward<F>(f));
            m_ops = &kInPlaceOps<T>;
        } else {
            *reinterpret_cast<T**>(&m_storage) = new T(std::forward<F>(f));
            m_ops = &kHeapOps<T>;
        }
    }
    ResultClosure(ResultClosure&& other) noexcept { takeFrom(other); }
    ResultClosure& operator=(ResultClosure&& other) noexcept {
        if (this != &other) {
            reset();
            takeFrom(other);
        }
        return *this;
    }
    ResultClosure(const ResultClosure&) = delete;
    ResultClosure& operator=(const ResultClosure&) = delete;
    ~ResultClosure() { reset(); }

    explicit operator bool() const { return m_ops != nullptr; }
    void operator()(BoundedInputArchive& ar) { m_ops->call(&m_storage, ar); }

private:
    using Storage = std::aligned_storage_t<48, alignof(std::max_align_t)>;
    struct Ops {
        void (*call)(void* self, BoundedInputArchive& ar);
        void (*move)(void* from, void* to);
        void (*destroy)(void* self);
    };

    template <class T>
    static constexpr bool fitsInPlace() {
        return sizeof(T) <= sizeof(Storage) && alignof(T) <= alignof(Storage) &&
               std::is_nothrow_move_constructible<T>::value;
    }

    template <class T>
    static constexpr Ops kInPlaceOps{
        [](void* self, BoundedInputArchive& ar) { (*static_cast<T*>(self))(ar); },
        [](void* from, void* to) {
            new (to) T(std::move(*static_cast<T*>(from)));
            static_cast<T*>(from)->~T();
        },
        [](void* self) { static_cast<T*>(self)->~T(); }};

    template <class T>
    static constexpr Ops kHeapOps{
        [](void* self, BoundedInputArchive& ar) { (**static_cast<T**>(self))(ar); },
        [](void* from, void* to) { *static_cast<T**>(to) = *static_cast<T**>(from); },
        [](void* self) { delete *static_cast<T**>(self); }};

    void takeFrom(ResultClosure& other) {
        if (other.m_ops != nullptr) {
            other.m_ops->move(&other.m_storage, &m_storage);
            m_ops = other.m_ops;
            other.m_ops = nullptr;
        }
    }
    void reset() {
        if (m_ops != nullptr) {
            m_ops->destroy(&m_storage);
            m_ops = nullptr;
        }
    }

    Storage m_storage;
    const Ops* m_ops = nullptr;
};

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
