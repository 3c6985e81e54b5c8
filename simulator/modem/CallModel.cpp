/*
 * Keeps the module's list of calls, changed from two sides: AT commands through execute() and the
 * remote party through incoming(), alert(), answer() and remoteEnd(). One mutex guards the list
 * and the settable results. execute() holds it for the whole command, so addCall(), removeState(),
 * clccLines() and chld() expect it held and do not lock again. Methods that also report a line to
 * the terminal change the list first and inject the line after releasing the mutex.
 */
#include "simulator/modem/CallModel.h"

#include <algorithm>

#include "simulator/modem/ModemSim.h"

namespace modemsim {

namespace {
bool validDial(const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789*#+ABCDabcdC") == std::string::npos;
}
}  // namespace

void CallModel::setDialResult(int result) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_dialResult = result;
}

void CallModel::setCeer(const std::string& line) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ceer = line;
}

void CallModel::setCindAudio(int value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cindAudio = value;
}

std::vector<CallModel::Call> CallModel::calls() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
}

// Gives the new call the lowest free index from 1 to 7, or returns 0 when all are taken. With
// calls 1 and 3 present the new one gets 2, and the sort puts it between them, so +CLCC lists
// calls by index.
int CallModel::addCall(int dir, int state, const std::string& number) {
    for (int i = 1; i <= 7; ++i) {
        if (std::none_of(m_calls.begin(), m_calls.end(), [i](const Call& c) { return c.index == i; })) {
            m_calls.push_back(Call{i, dir, state, 0, number});
            std::sort(m_calls.begin(), m_calls.end(),
                      [](const Call& a, const Call& b) { return a.index < b.index; });
            return i;
        }
    }
    return 0;
}

void CallModel::removeState(int state) {
    m_calls.erase(
        std::remove_if(m_calls.begin(), m_calls.end(), [state](const Call& c) { return c.state == state; }),
        m_calls.end());
}

int CallModel::incoming(const std::string& number) {
    int index;
    {
        // The block ends the lock before inject(). execute() takes this mutex while the
        // simulator's state is already locked, so calling into the simulator with it held could
        // lock in the opposite order.
        std::lock_guard<std::mutex> lock(m_mutex);
        index = addCall(1, m_calls.empty() ? 4 : 5, number);
    }
    if (index == 0) {
        return 0;
    }
    m_modem.inject("RING");
    m_modem.inject("+CLIP: \"" + number + "\",129");
    return index;
}

void CallModel::alert(int index) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& c : m_calls) {
        if (c.index == index && c.state == 2) {
            c.state = 3;
        }
    }
}

void CallModel::answer(int index) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& c : m_calls) {
        // A dialled call may be answered without having alerted first; a call in another state is
        // left as it is.
        if (c.index == index && (c.state == 2 || c.state == 3)) {
            c.state = 0;
        }
    }
}

void CallModel::remoteEnd(int index, const std::string& result) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.erase(std::remove_if(m_calls.begin(), m_calls.end(),
                                     [index](const Call& c) { return c.index == index; }),
                      m_calls.end());
    }
    m_modem.inject(result);
}

void CallModel::clccLines(Reply& reply) const {
    for (const auto& c : m_calls) {
        int type = !c.number.empty() && c.number[0] == '+' ? 145 : 129;
        reply.info("+CLCC: " + std::to_string(c.index) + "," + std::to_string(c.dir) + "," +
                   std::to_string(c.state) + ",0," + std::to_string(c.mpty) + ",\"" + c.number + "\"," +
                   std::to_string(type));
    }
}

bool CallModel::chld(const std::string& arg) {
    auto has = [this](int state) {
        return std::any_of(m_calls.begin(), m_calls.end(),
                           [state](const Call& c) { return c.state == state; });
    };
    auto activateOther = [this, &has]() {
        // Picks one state to activate, waiting before incoming before held, and then activates
        // every call in that state. If none is held either, nothing changes.
        int from = has(5) ? 5 : has(4) ? 4 : 1;
        for (auto& c : m_calls) {
            if (c.state == from) {
                c.state = 0;
            }
        }
    };
    if (arg == "0") {
        // A waiting call takes precedence: it is rejected and the held calls stay. Held calls are
        // released only when none waits.
        if (has(5)) {
            removeState(5);
        } else {
            removeState(1);
        }
    } else if (arg == "1") {
        // The active calls must go first; after activateOther() the calls just activated would be
        // removed with them.
        removeState(0);
        activateOther();
    } else if (arg.size() == 2 && arg[0] == '1') {
        int idx = arg[1] - '0';
        auto it =
            std::find_if(m_calls.begin(), m_calls.end(), [idx](const Call& c) { return c.index == idx; });
        if (it == m_calls.end()) {
            return false;
        }
        m_calls.erase(it);
    } else if (arg == "2") {
        // Read before the loop, which changes the states it depends on. With call 1 active and 2
        // waiting, 1 becomes held and 2 active, and a call already held stays held. Without a
        // waiting or incoming call, active and held calls swap.
        bool waiting = has(5) || has(4);
        for (auto& c : m_calls) {
            if (c.state == 0) {
                c.state = 1;
            } else if (c.state == 1 && !waiting) {
                c.state = 0;
            } else if (c.state == 5 || c.state == 4) {
                c.state = 0;
            }
        }
    } else if (arg.size() == 2 && arg[0] == '2') {
        int idx = arg[1] - '0';
        for (auto& c : m_calls) {
            // The chosen call becomes active and leaves the conference, while other active calls
            // go on hold; held and waiting ones keep their state.
            c.state = c.index == idx ? 0 : (c.state == 0 ? 1 : c.state);
            c.mpty = c.index == idx ? 0 : c.mpty;
        }
    } else if (arg == "3") {
        int n = 0;
        for (auto& c : m_calls) {
            if (c.state == 0 || c.state == 1) {
                c.state = 0;
                c.mpty = 1;
                ++n;
            }
        }
        if (n < 2) {
            return false;
        }
    } else if (arg == "4") {
        m_calls.clear();
    } else {
        return false;
    }
    return true;
}

bool CallModel::execute(const Command& cmd, Reply& reply) {
    const std::string& u = cmd.upper;
    std::lock_guard<std::mutex> lock(m_mutex);
    // "ATD<number>;" reaches the model without the ';' (it separates commands).
    if (startsWith(u, "D") && u.size() > 1) {
        // The number comes from the text as received, not the upper-cased copy, so +CLCC shows it
        // as dialled.
        std::string number = cmd.text.substr(1);
        // A configured failure wins before the number is looked at, and no call is added.
        if (m_dialResult != kOk) {
            reply.result = m_dialResult;
        } else if (!validDial(number) || addCall(0, 2, number) == 0) {
            reply.result = kCmeError;
        }
    } else if (u == "+CLCC") {
        clccLines(reply);
    } else if (u == "A") {
        bool found = false;
        for (auto& c : m_calls) {
            if (c.state == 4 || c.state == 5) {
                c.state = 0;
                found = true;
            }
        }
        if (!found) {
            reply.result = kCmeError;
        }
    } else if (u == "H" || u == "+CHUP") {
        m_calls.clear();
    } else if (startsWith(u, "+CHLD=")) {
        if (!chld(u.substr(6))) {
            reply.result = 3;
        }
    } else if (startsWith(u, "+VTS=")) {
        if (m_calls.empty()) {
            reply.result = 3;
        }
    } else if (u == "+CPAS") {
        reply.info("+CPAS: " + std::string(m_calls.empty() ? "0" : "4"));
    } else if (u == "+CEER") {
        reply.info(m_ceer);
    } else if (u == "+CIND?") {
        reply.info("+CIND: 5,0,1," + std::to_string(m_cindAudio) + ",0,0,0,0");
    } else if (startsWith(u, "+CUSD")) {
    } else if (startsWith(u, "+CCWA=")) {
        // Mode 2 asks for the status, so it alone gets an information line; other modes just
        // succeed.
        if (cmd.params.size() >= 2 && cmd.params[1] == "2") {
            reply.info("+CCWA: 1,1");
        }
    } else if (startsWith(u, "+CCFC=")) {
        if (cmd.params.size() >= 2 && cmd.params[1] == "2") {
            reply.info("+CCFC: 1,1,\"+491701112233\",145");
        }
    } else {
        return false;
    }
    return true;
}

}  // namespace modemsim
