#pragma once

#include <functional>
#include <thread>

namespace tarn {
namespace vigilux {

// A thread that runs body with every signal blocked, so that SIGCHLD and the shutdown
// signals reach the event-loop thread only.
std::thread startWorkerThread(std::function<void()> body);

}  // namespace vigilux
}  // namespace tarn
