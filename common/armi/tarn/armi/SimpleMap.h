#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace tarn::armi {

// A small slot table searched linearly. A slot whose key is empty is free; freed
// slots are reused before the vector grows. With AllowDuplicates several slots may
// carry one key.
template <class Key, class Value, bool AllowDuplicates = false>
class SimpleMap {
public:
    struct Slot {
        Key key{};
        Value value{};
    };
    using iterator = typename std::vector<Slot>::iterator;

    explicit SimpleMap(std::size_t freeSlots = 0) : m_slots(freeSlots) {}

    iterator begin() { return m_slots.begin(); }
    iterator end() { return m_slots.end(); }

    // The first slot with that key; an empty key is never found.
    iterator find(const Key& key) {
        return findIf([&](const Slot& s) { return s.key == key; });
    }

    template <class Pred>
    iterator findIf(Pred pred) {
        for (auto it = m_slots.begin(); it != m_slots.end(); ++it) {
            if (!isFree(*it) && pred(*it)) {
                return it;
            }
        }
        return m_slots.end();
    }

    // The value of the key's slot; without one (or always, with duplicates) the first
    // free slot takes the key and a default value, or a new slot is appended.
    Value& operator[](const Key& key) {
        if (!AllowDuplicates) {
            auto it = find(key);
            if (it != m_slots.end()) {
                return it->value;
            }
        }
        return insert(key, Value{});
    }

    Value& insert(const Key& key, Value value) {
        for (Slot& s : m_slots) {
            if (isFree(s)) {
                s.key = key;
                s.value = std::move(value);
                return s.value;
            }
        }
        m_slots.push_back(Slot{key, std::move(value)});
        return m_slots.back().value;
    }

    // Empties the slot's key; the value is replaced when the slot is reused.
    void free(iterator it) { it->key = Key{}; }

    bool empty() const {
        for (const Slot& s : m_slots) {
            if (!isFree(s)) {
                return false;
            }
        }
        return true;
    }
    std::size_t slotCount() const { return m_slots.size(); }

private:
    static bool isFree(const Slot& s) { return s.key == Key{}; }

    std::vector<Slot> m_slots;
};

}  // namespace tarn::armi
