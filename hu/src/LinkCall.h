// One link call of a gateway side's service, its link set up or released, as the side's proxy
// holds it: at most one on the wire. Its answer goes to whoever waits for it when it comes, which
// need not be who sent it: a request made while one is on the wire waits for that answer (one for
// another target is failed by it), at most the bound; with nobody waiting the answer is dropped.
#pragma once

// A standard header first: asio picks its allocator from the library's configuration, and every
// translation unit must see the same choice.
#include <cstddef>

#include <asio/io_service.hpp>
#include <functional>
#include <string>

#include "tarn/armi/Flavour.h"
#include "util/SeamTimer.h"
#include "util/Status.h"

class LinkCall {
public:
    using Done = std::function<void(const util::Status&, const tarn::armi::ErrorCode&)>;
    // A transport error that nobody waits for: the service is gone all the same.
    using Unclaimed = std::function<void(const tarn::armi::ErrorCode&)>;

    LinkCall(asio::io_service& io, std::string name);
    LinkCall(const LinkCall&) = delete;
    LinkCall& operator=(const LinkCall&) = delete;

    // From now on done takes the answer, for target. True when the call is to be sent now, with
    // answer() as its completion; false when it waits for the one on the wire.
    bool await(Done done, const std::string& target);
    // The completion of the call sent now.
    Done answer(Unclaimed unclaimed);
    // Whoever waits gives up: the answer finds nobody.
    void forget();

private:
    void answered(const util::Status& status, const tarn::armi::ErrorCode& ec, const Unclaimed& unclaimed);

    std::string m_name;
    bool m_onWire = false;
    std::string m_target;  // of the call on the wire
    Done m_waiter;
    std::string m_waiterTarget;
    util::SeamTimer m_bound;
};
