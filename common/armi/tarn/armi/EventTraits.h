#pragma once

// What an interface broadcasts. An interface whose nested Event is an enumeration
// broadcasts that 4-byte code; any other broadcasts polymorphic event objects of
// util::Event (or of the base it names as EventBase), which travel as a shared pointer
// and are copied for sending through their clone().

#include <memory>
#include <type_traits>

namespace util {
class Event;
}

namespace tarn::armi::detail {

template <class I, class = void>
struct HasEventCode : std::false_type {};
template <class I>
struct HasEventCode<I, std::enable_if_t<std::is_enum<typename I::Event>::value>> : std::true_type {};

template <class I, class = void>
struct EventBaseOf {
    using type = ::util::Event;
};
template <class I>
struct EventBaseOf<I, std::void_t<typename I::EventBase>> {
    using type = typename I::EventBase;
};

template <class I, bool Code = HasEventCode<I>::value>
struct EventTraits {
    // What a service listener receives and a service broadcasts.
    using Listened = typename EventBaseOf<I>::type;
    // What travels after the error value.
    using Wire = std::shared_ptr<Listened>;
    static Wire toWire(const Listened& event) { return event.clone(); }
    static const Listened* fromWire(const Wire& wire) { return wire.get(); }
};

template <class I>
struct EventTraits<I, true> {
    using Listened = typename I::Event;
    using Wire = typename I::Event;
    static_assert(sizeof(Wire) == 4, "event codes travel as 4 bytes");
    static Wire toWire(const Listened& event) { return event; }
    static const Listened* fromWire(const Wire& wire) { return &wire; }
};

}  // namespace tarn::armi::detail
