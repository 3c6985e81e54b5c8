// Name checks of table-declared interfaces: the names that a stub sends, over the wire
// and into the service base that serves them.
#pragma once

#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "proxies/test/AnsweringService.h"
#include "tarn/armi/AsioLocalSocketAcceptor.h"
#include "testing/FakeService.h"

namespace proxiestest {

using Names = std::vector<std::string>;

// The interface's method names in table order.
template <class I>
Names tableNames() {
    Names names;
    I::forEachMethod([&](const char* name, auto) { names.push_back(name); });
    return names;
}

// A default argument; a completion that counts its calls without error.
template <class P>
P defaultArgument(int& answered) {
    if constexpr (tarn::armi::detail::CompletionTraits<P>::IsCompletion) {
        return P([&answered](const auto&... r) {
            const auto& ec = std::get<sizeof...(r) - 1>(std::tie(r...));
            answered += ec ? 0 : 1;
        });
    } else {
        (void)answered;
        return P{};
    }
}

template <class I, class Stub, class... P>
void callWithDefaults(Stub& stub, void (I::*member)(P...), int& answered) {
    (stub.*member)(defaultArgument<std::decay_t<P>>(answered)...);
}

template <class I, class... P>
constexpr bool isTwoWay(void (I::*)(P...)) {
    return tarn::armi::detail::endsInCompletion<P...>();
}

// Calls every method of the stub once with default arguments; completions count into
// answered. Returns how many of the calls are two-way.
template <class I, class Stub>
int callEveryMethod(Stub& stub, int& answered) {
    int twoWay = 0;
    I::forEachMethod([&](const char*, auto member) {
        twoWay += isTwoWay(member) ? 1 : 0;
        callWithDefaults(stub, member, answered);
    });
    return twoWay;
}

// The names the fake service received from the stub calling every method once.
template <class I, class Stub>
Names namesOnTheWire(const char* path) {
    tarn::armi::IoService io;
    testkit::FakeService<I> fake(io, path);
    Stub stub(io, "Test", path);
    EXPECT_TRUE(stub.open());
    int answered = 0;
    callEveryMethod<I>(stub, answered);
    size_t expected = tableNames<I>().size();
    EXPECT_TRUE(testkit::runUntil(io, [&] { return fake.calls().size() >= expected; }));
    return fake.callNames();
}

// The names that the service base ran, from the stub calling every method once; every
// two-way call is answered without error.
template <class I, class Stub, class ServiceBaseOfI>
Names namesServed(const char* path) {
    tarn::armi::IoService io;
    tarn::armi::AsioLocalSocketAcceptor acceptor(io, path);
    AnsweringService<I, ServiceBaseOfI> service(acceptor);
    EXPECT_TRUE(service.start());
    Stub stub(io, "Test", path);
    EXPECT_TRUE(stub.open());
    int answered = 0;
    int twoWay = callEveryMethod<I>(stub, answered);
    size_t expected = tableNames<I>().size();
    EXPECT_TRUE(
        testkit::runUntil(io, [&] { return service.calls.size() >= expected && answered == twoWay; }));
    EXPECT_EQ(answered, twoWay);
    return service.calls;
}

}  // namespace proxiestest
