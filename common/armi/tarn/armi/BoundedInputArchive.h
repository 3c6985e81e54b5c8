// The one reader of message bytes: a binary input archive over a byte buffer that
// cannot read past its end. Same byte format as cereal's binary archive, but a count
// (string length, element or entry count) larger than the bytes left is refused before
// anything is allocated, and a shared-pointer back-reference must name an object of the
// type it is read as (no type confusion, no reference cycles). Bytes from outside can
// only end in a value or a cereal::Exception. WireTypes.h adds the message format's
// rules for longs, bools, strings and vectors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>

#include <cereal/archives/binary.hpp>
#include <cereal/cereal.hpp>
#include <cereal/types/memory.hpp>

namespace tarn::armi {

class BoundedInputArchive : public cereal::InputArchive<BoundedInputArchive, cereal::AllowEmptyClassElision> {
public:
    BoundedInputArchive(const void* data, size_t size)
        : InputArchive(this), m_data(static_cast<const uint8_t*>(data)), m_left(size) {}
    explicit BoundedInputArchive(const std::string& bytes)
        : BoundedInputArchive(bytes.data(), bytes.size()) {}

    void loadBinary(void* const data, std::streamsize size) {
        const auto wanted = static_cast<size_t>(size);
        if (size < 0 || wanted > m_left) {
            throw cereal::Exception("Failed to read " + std::to_string(size) +
                                    " bytes from input stream! Read " + std::to_string(m_left));
        }
        if (wanted > 0) {
            std::memcpy(data, m_data, wanted);
        }
        m_data += wanted;
        m_left -= wanted;
    }

    size_t bytesLeft() const { return m_left; }

    template <class T>
    void registerTypedPointer(uint32_t id, const std::shared_ptr<T>& ptr) {
        registerSharedPointer(id, ptr);
        m_pointerTypes[id & ~cereal::detail::msb_32bit] = &typeid(T);
    }

    template <class T>
    std::shared_ptr<T> typedPointer(uint32_t id) {
        if (id == 0) {
            return nullptr;
        }
        auto found = m_pointerTypes.find(id);
        if (found == m_pointerTypes.end() || *found->second != typeid(T)) {
            throw cereal::Exception("Back-reference " + std::to_string(id) +
                                    " names no object of the expected type");
        }
        return std::static_pointer_cast<T>(getSharedPointer(id));
    }

private:
    const uint8_t* m_data;
    size_t m_left;
    std::map<uint32_t, const std::type_info*> m_pointerTypes;
};

}  // namespace tarn::armi

namespace cereal {

template <class T>
inline std::enable_if_t<std::is_arithmetic<T>::value> CEREAL_LOAD_FUNCTION_NAME(
    ::tarn::armi::BoundedInputArchive& ar, T& t) {
    ar.loadBinary(std::addressof(t), sizeof(t));
}

template <class T>
inline void CEREAL_LOAD_FUNCTION_NAME(::tarn::armi::BoundedInputArchive& ar, NameValuePair<T>& t) {
    ar(t.value);
}

// Every counted item takes at least one byte, so a count above the bytes left is false.
template <class T>
inline void CEREAL_LOAD_FUNCTION_NAME(::tarn::armi::BoundedInputArchive& ar, SizeTag<T>& t) {
    ar(t.size);
    if (t.size > ar.bytesLeft()) {
        throw Exception("Count " + std::to_string(t.size) + " exceeds the " + std::to_string(ar.bytesLeft()) +
                        " bytes left");
    }
}

template <class T>
inline void CEREAL_LOAD_FUNCTION_NAME(::tarn::armi::BoundedInputArchive& ar, BinaryData<T>& bd) {
    ar.loadBinary(bd.data, static_cast<std::streamsize>(bd.size));
}

// Shared pointers: cereal's own form, with the back-reference type check.
template <class T>
inline void CEREAL_LOAD_FUNCTION_NAME(::tarn::armi::BoundedInputArchive& ar,
                                      memory_detail::PtrWrapper<std::shared_ptr<T>&>& wrapper) {
    static_assert(!traits::has_load_and_construct<T, ::tarn::armi::BoundedInputArchive>::value,
                  "load_and_construct types are not supported");
    uint32_t id = 0;
    ar(id);
    if (id & detail::msb_32bit) {
        using NonConstT = std::remove_const_t<T>;
        std::shared_ptr<NonConstT> ptr(
            detail::Construct<NonConstT, ::tarn::armi::BoundedInputArchive>::load_andor_construct());
        ar.registerTypedPointer(id, ptr);
        ar(*ptr);
        wrapper.ptr = std::move(ptr);
    } else {
        wrapper.ptr = ar.template typedPointer<std::remove_const_t<T>>(id);
    }
}

namespace traits {
namespace detail {
template <>
struct get_output_from_input<::tarn::armi::BoundedInputArchive> {
    using type = BinaryOutputArchive;
};
}  // namespace detail
}  // namespace traits

}  // namespace cereal

CEREAL_REGISTER_ARCHIVE(::tarn::armi::BoundedInputArchive)

// The wire rules of this archive (a bool is 0 or 1, longs are 32 bits) come with it, so no
// decoder can miss them by its order of includes.
#include "tarn/armi/WireTypes.h"
