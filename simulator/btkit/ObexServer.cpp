/*
 * Runs one simulated client operation at a time as a chain of small jobs on the kit's scheduler.
 * begin() queues the opening steps, and from then on each CONTINUE handed to the application is
 * matched by one proceed(), which queues one step() until finish() closes the operation. The state
 * is shared between threads under the kit mutex, which is released around each call into m_steps
 * so that the application may call back in. A generation number taken when a job is queued lets
 * that job recognise that its operation has since been dropped or reset.
 */
#include "simulator/btkit/ObexServer.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include "simulator/btkit/KitCore.h"
#include "util/TextConversion.h"

namespace btkit {
namespace obexserver {
namespace {
using Lock = std::lock_guard<std::recursive_mutex>;
constexpr uint8_t kDropped = 0x80;
}  // namespace

// UTF-8 never needs fewer bytes than UTF-16 units, so size + 1 leaves room for the terminator. The
// vector is not shrunk: a two-byte "é" still gives three elements, the unused ones zero.
std::vector<uint16_t> unicode(const std::string& text) {
    std::vector<uint16_t> out(text.size() + 1);
    util::utf8ToGoepUniType(out.data(), out.size(), text);
    return out;
}

bool Engine::begin(uint8_t oper, Kind kind, std::vector<uint8_t> body) {
    uint64_t generation;
    {
        Lock lock(core::mutex());
        if (m_running) {
            return false;
        }
        m_oper = oper;
        m_kind = kind;
        m_running = true;
        m_waiting = false;
        m_abortSet = false;
        m_body = std::move(body);
        m_sent = 0;
        m_finalSent = false;
        m_outcome = Outcome{};
        generation = ++m_generation;
    }
    core::schedule([this, generation] {
        {
            Lock lock(core::mutex());
            if (generation != m_generation || !m_running) {
                return;
            }
        }
        m_steps.start(m_oper);
        m_steps.params(m_oper);
        if (m_kind == Kind::Get) {
            m_steps.lengthRequest(m_oper);
        }
        if (m_kind == Kind::Set) {
            m_steps.precomplete(m_oper, true);
        }
        // A Put delivers its first part at once; the other kinds first wait for a proceed().
        if (m_kind == Kind::Put) {
            step();
            return;
        }
        {
            // The steps above ran unlocked and may have led to a drop. The flag is set before the
            // CONTINUE goes out, so that proceed() already works from inside that callback.
            Lock lock(core::mutex());
            if (generation != m_generation || !m_running) {
                return;
            }
            m_waiting = true;
        }
        m_steps.continueStep(m_oper, true);
    });
    return true;
}

bool Engine::running() const {
    Lock lock(core::mutex());
    return m_running;
}

// Polls, releasing the lock between looks so that the operation can advance. On time-out the
// result is the unfinished outcome, with done still false.
Outcome Engine::wait(std::chrono::milliseconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        {
            Lock lock(core::mutex());
            if (!m_running) {
                return m_last;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return last();
}

Outcome Engine::last() const {
    Lock lock(core::mutex());
    return m_running ? m_outcome : m_last;
}

// At least 1, since with 0 a Put would never move through its body. A change counts from the next
// step of a running operation.
void Engine::setPacketSize(std::size_t size) {
    Lock lock(core::mutex());
    m_packetSize = std::max<std::size_t>(size, 1);
}

BtStatus Engine::proceed() {
    uint64_t generation;
    {
        Lock lock(core::mutex());
        if (!m_running || !m_waiting) {
            return BT_STATUS_FAILED;
        }
        // Clearing the flag lets one CONTINUE release one step; a second call fails until the next
        // CONTINUE.
        m_waiting = false;
        generation = m_generation;
    }
    core::schedule([this, generation] {
        {
            Lock lock(core::mutex());
            if (generation != m_generation || !m_running) {
                return;
            }
        }
        step();
    });
    return BT_STATUS_SUCCESS;
}

// Only notes the wish: the aborted callback comes from the next step(), so the application still
// has to call proceed().
BtStatus Engine::abort(uint8_t code) {
    Lock lock(core::mutex());
    if (!m_running) {
        return BT_STATUS_FAILED;
    }
    m_abortSet = true;
    m_abortCode = code;
    return BT_STATUS_SUCCESS;
}

void Engine::drop() {
    Lock lock(core::mutex());
    if (m_running) {
        m_outcome.aborted = true;
        m_outcome.code = kDropped;
        m_outcome.done = true;
        m_last = m_outcome;
        m_running = false;
        m_waiting = false;
        ++m_generation;
    }
}

void Engine::reset() {
    Lock lock(core::mutex());
    m_running = false;
    m_waiting = false;
    m_outcome = Outcome{};
    m_last = Outcome{};
    // Counted on, not zeroed, so that jobs queued before the reset can't match a later operation.
    ++m_generation;
}

// Stack thread: one step after the application let the operation go on.
void Engine::step() {
    bool abortSet;
    uint8_t code;
    {
        Lock lock(core::mutex());
        abortSet = m_abortSet;
        code = m_abortCode;
    }
    if (abortSet) {
        finish(true, code);
        return;
    }
    switch (m_kind) {
        case Kind::Get: {
            std::vector<uint8_t> packet;
            {
                Lock lock(core::mutex());
                packet.resize(m_packetSize);
            }
            bool more = false;
            const std::size_t n = m_steps.dataRequest(m_oper, packet.data(), packet.size(), more);
            {
                Lock lock(core::mutex());
                if (!m_running) {
                    return;
                }
                // The count is capped at the buffer size in case the callback reports more than it
                // was given room for.
                m_outcome.received.insert(m_outcome.received.end(), packet.begin(),
                                          packet.begin() + static_cast<long>(std::min(n, packet.size())));
                ++m_outcome.packets;
                if (more) {
                    m_waiting = true;
                }
            }
            if (more) {
                m_steps.continueStep(m_oper, true);
            } else {
                finish(false, 0);
            }
            return;
        }
        case Kind::Put: {
            std::vector<uint8_t> part;
            bool final;
            {
                Lock lock(core::mutex());
                if (m_finalSent) {
                    part.clear();
                    final = true;
                } else {
                    // With 4000-byte packets a 9000-byte body goes as 4000, 4000 and 1000. The
                    // third part is final, and a fourth step finishes. An empty body is final at
                    // once, without a data indication.
                    const std::size_t n = std::min(m_packetSize, m_body.size() - m_sent);
                    part.assign(m_body.begin() + static_cast<long>(m_sent),
                                m_body.begin() + static_cast<long>(m_sent + n));
                    m_sent += n;
                    final = m_sent >= m_body.size();
                }
            }
            bool wasFinal;
            {
                Lock lock(core::mutex());
                wasFinal = m_finalSent;
            }
            if (wasFinal) {
                finish(false, 0);
                return;
            }
            if (!part.empty()) {
                m_steps.dataIndication(m_oper, part.data(), part.size());
            }
            if (final) {
                m_steps.precomplete(m_oper, true);
            }
            {
                Lock lock(core::mutex());
                if (!m_running) {
                    return;
                }
                m_finalSent = final;
                m_waiting = true;
            }
            m_steps.continueStep(m_oper, final);
            return;
        }
        case Kind::Set:
        case Kind::Plain:
            finish(false, 0);
            return;
    }
}

void Engine::finish(bool aborted, uint8_t code) {
    {
        Lock lock(core::mutex());
        if (!m_running) {
            return;
        }
        m_outcome.done = true;
        m_outcome.aborted = aborted;
        m_outcome.code = code;
    }
    // m_running is still true during this callback, so a begin() from inside it is refused, and
    // wait() returns only after it.
    if (aborted) {
        m_steps.aborted(m_oper, code);
    } else {
        m_steps.complete(m_oper);
    }
    Lock lock(core::mutex());
    m_last = m_outcome;
    m_running = false;
    m_waiting = false;
}

}  // namespace obexserver
}  // namespace btkit
