#pragma once

#include <stdexcept>

namespace tarn::armi {

// A proxy refuses a call beyond its method's call-queue limit with this exception. Where a
// peer's command or request leads to the call, the code acting on it catches it with
// refuseWhenBusy and answers that command "busy"; anywhere else it ends the program like any
// other misuse of a proxy.
class CallQueueFull : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Runs work; when a proxy call in it is refused for a full call queue, runs refuse instead of
// letting the exception leave the event loop. False when the work was refused.
template <class Work, class Refuse>
bool refuseWhenBusy(Work&& work, Refuse&& refuse) {
    try {
        work();
        return true;
    } catch (const CallQueueFull&) {
        refuse();
        return false;
    }
}

}  // namespace tarn::armi
