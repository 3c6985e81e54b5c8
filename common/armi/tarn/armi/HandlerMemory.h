#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace tarn::armi::detail {

// Room for the state of one pending socket operation, reused from operation to operation,
// so that starting a receive or a write allocates nothing. A larger or second request falls
// back to the heap.
class HandlerMemory {
public:
    HandlerMemory() = default;
    HandlerMemory(const HandlerMemory&) = delete;
    HandlerMemory& operator=(const HandlerMemory&) = delete;

    void* allocate(std::size_t size) {
        if (!m_inUse && size <= sizeof(m_storage)) {
            m_inUse = true;
            return &m_storage;
        }
        return ::operator new(size);
    }
    void deallocate(void* p) {
        if (p == &m_storage) {
            m_inUse = false;
        } else {
            ::operator delete(p);
        }
    }

private:
    std::aligned_storage_t<1024, alignof(std::max_align_t)> m_storage;
    bool m_inUse = false;
};

template <class T>
class HandlerAllocator {
public:
    using value_type = T;
    explicit HandlerAllocator(HandlerMemory& memory) : m_memory(&memory) {}
    template <class U>
    HandlerAllocator(const HandlerAllocator<U>& other) : m_memory(other.m_memory) {}

    T* allocate(std::size_t n) { return static_cast<T*>(m_memory->allocate(sizeof(T) * n)); }
    void deallocate(T* p, std::size_t) { m_memory->deallocate(p); }
    bool operator==(const HandlerAllocator& other) const { return m_memory == other.m_memory; }
    bool operator!=(const HandlerAllocator& other) const { return m_memory != other.m_memory; }

private:
    template <class>
    friend class HandlerAllocator;
    HandlerMemory* m_memory;
};

// A completion handler whose operation state lives in the given memory.
template <class Handler>
class AllocatingHandler {
public:
    using allocator_type = HandlerAllocator<Handler>;
    AllocatingHandler(HandlerMemory& memory, Handler handler)
        : m_memory(memory), m_handler(std::move(handler)) {}
    allocator_type get_allocator() const noexcept { return allocator_type(m_memory); }
    template <class... Args>
    void operator()(Args&&... args) {
        m_handler(std::forward<Args>(args)...);
    }

private:
    HandlerMemory& m_memory;
    Handler m_handler;
};

template <class Handler>
AllocatingHandler<std::decay_t<Handler>> makeAllocatingHandler(HandlerMemory& memory, Handler&& handler) {
    return AllocatingHandler<std::decay_t<Handler>>(memory, std::forward<Handler>(handler));
}

}  // namespace tarn::armi::detail
