// The stand-in kit's CSR vendor module: a model of the DSP's object graph (endpoints, operators,
// stream connections), answered by events on the stack thread.
#include <algorithm>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "simulator/btkit/CsrControl.h"
#include "simulator/btkit/KitCore.h"

// `open` turns false on CSR_Deinit or csrReset, but the object itself stays in the model's list,
// so an event still queued can read the flag through its pointer.
struct CsrContext {
    CsrCallback callback = nullptr;
    bool open = true;
};

namespace btkit {
namespace {

constexpr uint16_t kFailed = 1;
constexpr uint16_t kOperatorBase = 0x4000;
// Each operator owns 0x40 ids in both terminal ranges. Operator 0x4040 has sources 0x2040 to
// 0x207F and sinks 0xA040 to 0xA07F, so the operator can be computed from a terminal id and the
// other way round.
constexpr uint16_t kOperatorStride = 0x40;
constexpr uint16_t kOperatorSourceBase = 0x2000;
constexpr uint16_t kOperatorSinkBase = 0xA000;
constexpr uint16_t kOperatorMessage = 0x5074;

// All of it is guarded by core::mutex(). The id counters only count up until a reset, so the id of
// a destroyed operator or a removed transform is not handed out again right away.
struct Model {
    std::list<std::unique_ptr<CsrContext>> contexts;  // kept until reset: queued events may name them
    uint16_t nextSource = 0x1001;
    uint16_t nextSink = 0x9001;
    uint16_t nextOperator = kOperatorBase + kOperatorStride;
    uint16_t nextTransform = 0x7001;
    CsrGraph graph;
    std::map<uint16_t, std::pair<uint16_t, uint16_t>> transforms;
    std::map<std::string, std::deque<uint16_t>> statuses;
};

Model& model() {
    static Model instance;
    return instance;
}

using Lock = std::lock_guard<std::recursive_mutex>;

// Rounds the offset down to the operator's block and asks whether that operator exists: 0xA043 is
// 0x43 above the sink base, which rounds to 0x40 and names operator 0x4040.
bool isOperatorTerminal(uint16_t id, uint16_t base) {
    return id >= base && id < base + 0x1000 &&
           model().graph.operators.count(static_cast<uint16_t>(kOperatorBase + ((id - base) & ~0x3Fu)));
}

// endpointTypes holds sources and sinks together, so the id range tells them apart; an operator's
// source terminal counts as long as the operator exists.
bool isSource(uint16_t id) {
    const auto& types = model().graph.endpointTypes;
    return (id >= 0x1000 && id < 0x2000 && types.count(id)) || isOperatorTerminal(id, kOperatorSourceBase);
}

bool isSink(uint16_t id) {
    const auto& types = model().graph.endpointTypes;
    return (id >= 0x9000 && id < 0xA000 && types.count(id)) || isOperatorTerminal(id, kOperatorSinkBase);
}

// The scripted status of the next completion, or the model's.
uint16_t outcome(const char* function, uint16_t modelStatus) {
    // Statuses are used in the order queued and win in both directions: a queued 0 makes a request
    // succeed that the model would refuse. A function without a script gets an empty queue here
    // and falls through to the model's status.
    auto& queued = model().statuses[function];
    if (queued.empty()) {
        return modelStatus;
    }
    uint16_t s = queued.front();
    queued.pop_front();
    return s;
}

// Queues one event for the context's callback. The event and packet are captured by value, since
// the caller's copies are gone by the time it runs.
void deliver(const char* function, CsrContext* context, CsrEvent event, std::vector<uint8_t> packet = {}) {
    std::chrono::milliseconds delay{0};
    // When this says no, the event is dropped, but a change that request() has already applied to
    // the graph stays.
    if (!core::completes(function, delay)) {
        return;
    }
    core::schedule(
        [context, event, packet]() mutable {
            CsrCallback callback;
            {
                Lock lock(core::mutex());
                // Checked at delivery, not when queued, so closing a context also silences events
                // already on their way.
                if (!context->open) {
                    return;
                }
                // Copied under the lock and called after this lock is released, so the callback
                // does not run inside it.
                callback = context->callback;
            }
            // Points into the lambda's own copy, so the packet bytes are valid only during the
            // callback.
            event.packet = packet.empty() ? nullptr : packet.data();
            event.packetLength = static_cast<uint16_t>(packet.size());
            callback(context, &event);
        },
        delay);
}

// A request whose kit status is scripted (default pending); pending ones run `apply` under the
// lock, which gives the event's status and value.
template <class Apply>
BtStatus request(const char* function, std::vector<long long> args, CsrContext* context, uint8_t type,
                 Apply apply) {
    // Recorded first, so calls with a null context or a scripted failure appear in the record too.
    core::record(function, std::move(args));
    if (context == nullptr) {
        return BT_STATUS_FAILED;
    }
    const BtStatus status = core::resultOf(function, BT_STATUS_PENDING);
    // Any status other than pending ends the request here: the graph is unchanged and no event
    // follows.
    if (status != BT_STATUS_PENDING) {
        return status;
    }
    CsrEvent event{};
    event.type = type;
    {
        // The change is applied now and not when the event arrives. A second request sent before
        // the first completion therefore already sees its result.
        Lock lock(core::mutex());
        apply(event);
    }
    deliver(function, context, event);
    return status;
}

// A null array gives an empty list whatever the count, and allOperators refuses an empty list.
std::vector<uint16_t> idsOf(const uint16_t* ids, uint8_t count) {
    return ids ? std::vector<uint16_t>(ids, ids + count) : std::vector<uint16_t>{};
}

std::vector<long long> argsOf(const std::vector<uint16_t>& ids) {
    return std::vector<long long>(ids.begin(), ids.end());
}

bool allOperators(const std::vector<uint16_t>& ids) {
    // all_of is true for an empty range, so the empty list has to be ruled out separately.
    return !ids.empty() && std::all_of(ids.begin(), ids.end(),
                                       [](uint16_t id) { return model().graph.operators.count(id) != 0; });
}

// Type 2 is accepted with any arguments, type 9 only with a nonzero `a`; `b` is recorded but does
// not affect the outcome.
BtStatus getEndpoint(const char* function, CsrContext* context, uint16_t type, uint16_t a, uint16_t b,
                     bool source) {
    return request(function, {type, a, b}, context,
                   source ? CSR_EVENT_GET_SOURCE_COMPLETE : CSR_EVENT_GET_SINK_COMPLETE, [&](CsrEvent& e) {
                       const bool known = type == 2 || (type == 9 && a != 0);
                       e.status = outcome(function, known ? 0 : kFailed);
                       if (e.status == 0) {
                           // The first source is 0x1001 and the first sink 0x9001, each counter
                           // running on its own. On failure the counter does not move and the
                           // event's value stays 0.
                           e.value = source ? model().nextSource++ : model().nextSink++;
                           model().graph.endpointTypes[e.value] = type;
                       }
                   });
}

void setStarted(const std::vector<uint16_t>& ids, bool started) {
    for (uint16_t id : ids) {
        model().graph.operators[id].started = started;
    }
}

// All or nothing: one unknown id refuses the whole list. An operator that is not running may be
// stopped again.
BtStatus stopOperators(const char* function, CsrContext* context, const std::vector<uint16_t>& ids) {
    return request(function, argsOf(ids), context, CSR_EVENT_STOP_OP_COMPLETE, [&](CsrEvent& e) {
        e.status = outcome(function, allOperators(ids) ? 0 : kFailed);
        if (e.status == 0) {
            setStarted(ids, false);
        }
    });
}

BtStatus destroyOperators(const char* function, CsrContext* context, const std::vector<uint16_t>& ids) {
    return request(function, argsOf(ids), context, CSR_EVENT_DESTROY_OP_COMPLETE, [&](CsrEvent& e) {
        auto& ops = model().graph.operators;
        // allOperators comes first because ops[id] would create a missing operator; one that is
        // still started blocks the destruction of the whole list.
        const bool stopped = allOperators(ids) && std::none_of(ids.begin(), ids.end(),
                                                               [&](uint16_t id) { return ops[id].started; });
        e.status = outcome(function, stopped ? 0 : kFailed);
        if (e.status != 0) {
            return;
        }
        for (uint16_t id : ids) {
            ops.erase(id);
            auto& c = model().graph.connections;
            // Connections at either end of the operator go with it: destroying 0x4040 drops the
            // pair (0x1001, 0xA040).
            c.erase(std::remove_if(c.begin(), c.end(),
                                   [id](const std::pair<uint16_t, uint16_t>& p) {
                                       return csrOperatorOf(p.first) == id || csrOperatorOf(p.second) == id;
                                   }),
                    c.end());
        }
    });
}

}  // namespace

void csrReset() {
    Lock lock(core::mutex());
    // Queued events hold plain pointers to these contexts. Closing them makes those events return
    // without calling back.
    for (auto& c : model().contexts) {
        c->open = false;
    }
    Model fresh;
    // Moving the list keeps every context at its address; replacing the model without this would
    // free objects that queued events still read.
    fresh.contexts = std::move(model().contexts);
    model() = std::move(fresh);
}

CsrGraph csrGraph() {
    Lock lock(core::mutex());
    return model().graph;
}

void queueCsrStatus(const std::string& function, std::vector<uint16_t> statuses) {
    Lock lock(core::mutex());
    auto& q = model().statuses[function];
    // Appended after statuses still waiting for the same function, so several calls build one
    // sequence.
    q.insert(q.end(), statuses.begin(), statuses.end());
}

void injectCsrHqRequest(const std::vector<uint8_t>& packet) {
    Lock lock(core::mutex());
    for (auto& c : model().contexts) {
        if (c->open) {
            CsrEvent event{};
            event.type = CSR_EVENT_HQ_REQUEST;
            // Each open context gets its own copy of the packet. The event passes through deliver
            // directly, so scripted statuses do not apply to it.
            deliver("CSR_HqRequest", c.get(), event, packet);
        }
    }
}

// Pure arithmetic: 0x2085 is 0x85 above the source base, rounds down to 0x80 and gives 0x4080. It
// does not check that this operator exists.
uint16_t csrOperatorOf(uint16_t terminal) {
    for (uint16_t base : {kOperatorSourceBase, kOperatorSinkBase}) {
        if (terminal >= base && terminal < base + 0x1000) {
            return static_cast<uint16_t>(kOperatorBase + ((terminal - base) & ~0x3Fu));
        }
    }
    return 0;
}

}  // namespace btkit

using namespace btkit;

extern "C" {

// The model owns the returned context; the caller ends its use with CSR_Deinit. A null callback or
// a scripted failure gives null and adds no context.
CsrContext* CSR_Init(CsrCallback callback, uint8_t kind) {
    core::record("CSR_Init", {kind});
    if (core::resultOf("CSR_Init", BT_STATUS_SUCCESS) != BT_STATUS_SUCCESS || callback == nullptr) {
        return nullptr;
    }
    Lock lock(core::mutex());
    model().contexts.push_back(std::make_unique<CsrContext>());
    model().contexts.back()->callback = callback;
    return model().contexts.back().get();
}

// Only marks the context closed. A callback that deliver has already picked up may still be
// running when this returns.
void CSR_Deinit(CsrContext* context) {
    core::record("CSR_Deinit");
    Lock lock(core::mutex());
    if (context) {
        context->open = false;
    }
}

BtStatus CSR_SendGetSource(CsrContext* context, uint16_t type, uint16_t a, uint16_t b) {
    return getEndpoint("CSR_SendGetSource", context, type, a, b, true);
}

BtStatus CSR_SendGetSink(CsrContext* context, uint16_t type, uint16_t a, uint16_t b) {
    return getEndpoint("CSR_SendGetSink", context, type, a, b, false);
}

BtStatus CSR_SendStreamConfig(CsrContext* context, uint16_t endpoint, uint16_t key, uint32_t value) {
    return request("CSR_SendStreamConfig", {endpoint, key, value}, context, CSR_EVENT_STREAM_CONFIG_COMPLETE,
                   [&](CsrEvent& e) {
                       // Only ids given out by the get-source and get-sink requests count here,
                       // not operator terminals.
                       const bool known = model().graph.endpointTypes.count(endpoint) != 0;
                       e.status = outcome("CSR_SendStreamConfig", known && key == 0x0200 ? 0 : kFailed);
                       if (e.status == 0) {
                           model().graph.sampleRates[endpoint] = value;
                       }
                   });
}

// On success the event's value is the transform id, 0x7001 for the first, which
// CSR_SendStreamDisconnect takes to undo the connection.
BtStatus CSR_SendStreamConnect(CsrContext* context, uint16_t source, uint16_t sink) {
    return request("CSR_SendStreamConnect", {source, sink}, context, CSR_EVENT_STREAM_CONNECT_COMPLETE,
                   [&](CsrEvent& e) {
                       auto& c = model().graph.connections;
                       // A source feeds one sink and a sink takes one source: once 0x1001 is
                       // connected to 0xA040, another connection using either of them fails.
                       const bool used =
                           std::any_of(c.begin(), c.end(), [&](const std::pair<uint16_t, uint16_t>& p) {
                               return p.first == source || p.second == sink;
                           });
                       e.status = outcome("CSR_SendStreamConnect",
                                          isSource(source) && isSink(sink) && !used ? 0 : kFailed);
                       if (e.status == 0) {
                           e.value = model().nextTransform++;
                           model().transforms[e.value] = {source, sink};
                           c.emplace_back(source, sink);
                       }
                   });
}

BtStatus CSR_SendStreamDisconnect(CsrContext* context, uint16_t transform) {
    return request(
        "CSR_SendStreamDisconnect", {transform}, context, CSR_EVENT_STREAM_DISC_COMPLETE, [&](CsrEvent& e) {
            auto it = model().transforms.find(transform);
            e.status = outcome("CSR_SendStreamDisconnect", it != model().transforms.end() ? 0 : kFailed);
            if (e.status == 0) {
                auto& c = model().graph.connections;
                // The pair is read through `it`, so the transform may be erased only after this.
                c.erase(std::remove(c.begin(), c.end(), it->second), c.end());
                model().transforms.erase(it);
            }
        });
}

BtStatus CSR_SendCreateOpCap(CsrContext* context, uint16_t capability) {
    return request(
        "CSR_SendCreateOpCap", {capability}, context, CSR_EVENT_CREATE_OP_CAP_COMPLETE, [&](CsrEvent& e) {
            const bool known = (capability >= 3 && capability <= 6) || capability == 9;
            e.status = outcome("CSR_SendCreateOpCap", known ? 0 : kFailed);
            if (e.status == 0) {
                // The first operator is 0x4040, as the counter starts one stride above the base;
                // the next is 0x4080. It begins stopped and without messages.
                e.value = model().nextOperator;
                model().nextOperator = static_cast<uint16_t>(model().nextOperator + kOperatorStride);
                model().graph.operators[e.value].capability = capability;
            }
        });
}

// One unknown id or an empty list starts none of the operators; starting one that already runs
// succeeds.
BtStatus CSR_SendStartOperatorsEx(CsrContext* context, const uint16_t* ids, uint8_t count) {
    const auto list = idsOf(ids, count);
    return request("CSR_SendStartOperatorsEx", argsOf(list), context, CSR_EVENT_START_OP_COMPLETE,
                   [&](CsrEvent& e) {
                       e.status = outcome("CSR_SendStartOperatorsEx", allOperators(list) ? 0 : kFailed);
                       if (e.status == 0) {
                           setStarted(list, true);
                       }
                   });
}

// Both ids must name existing operators; the Ex form takes a list of another length.
BtStatus CSR_SendStopOperators(CsrContext* context, uint16_t first, uint16_t second) {
    return stopOperators("CSR_SendStopOperators", context, {first, second});
}

BtStatus CSR_SendStopOperatorsEx(CsrContext* context, const uint16_t* ids, uint8_t count) {
    return stopOperators("CSR_SendStopOperatorsEx", context, idsOf(ids, count));
}

BtStatus CSR_SendDestroyOperators(CsrContext* context, uint16_t first, uint16_t second) {
    return destroyOperators("CSR_SendDestroyOperators", context, {first, second});
}

BtStatus CSR_SendDestroyOperatorsEx(CsrContext* context, const uint16_t* ids, uint8_t count) {
    return destroyOperators("CSR_SendDestroyOperatorsEx", context, idsOf(ids, count));
}

// Answered by its return value alone: no event follows and the graph does not change.
BtStatus CSR_SendHqDspConfigRsp(CsrContext* context, uint16_t value, uint16_t a, uint16_t b) {
    core::record("CSR_SendHqDspConfigRsp", {value, a, b});
    if (context == nullptr) {
        return BT_STATUS_FAILED;
    }
    return core::resultOf("CSR_SendHqDspConfigRsp", BT_STATUS_SUCCESS);
}

// Inverse of csrOperatorOf: operator 0x4080 with terminal 1 gives 0x2081. The terminal must stay
// below 0x40, or the id falls into the next operator's block.
uint16_t CSR_CalculateOperatorSource(uint16_t operatorId, uint16_t terminal) {
    return static_cast<uint16_t>(kOperatorSourceBase + (operatorId - kOperatorBase) + terminal);
}

// Same layout in the sink range: operator 0x4080 with terminal 1 gives 0xA081.
uint16_t CSR_CalculateOperatorSink(uint16_t operatorId, uint16_t terminal) {
    return static_cast<uint16_t>(kOperatorSinkBase + (operatorId - kOperatorBase) + terminal);
}

// The caller owns the command until it passes it to CSR_SendBccmd or CSR_FreeHciBccmdHq.
CsrBccmd* CSR_AllocHciBccmd(uint16_t length) {
    core::record("CSR_AllocHciBccmd", {length});
    if (core::resultOf("CSR_AllocHciBccmd", BT_STATUS_SUCCESS) != BT_STATUS_SUCCESS) {
        return nullptr;
    }
    auto* command = new CsrBccmd{};
    // The payload starts zeroed, and length 0 still gets one byte of storage while `length` stays
    // 0.
    command->payload = new uint8_t[length == 0 ? 1 : length]();
    command->length = length;
    return command;
}

// `status` is a field of the command and not the result of this call; the varId stored here
// decides in CSR_SendBccmd whether the payload is an operator message.
BtStatus CSR_CreateBccmdHeader(CsrContext* context, CsrBccmd* command, uint16_t type, uint16_t varId,
                               uint16_t status) {
    core::record("CSR_CreateBccmdHeader", {type, varId, status});
    if (context == nullptr || command == nullptr) {
        return BT_STATUS_FAILED;
    }
    command->type = type;
    command->varId = varId;
    command->status = status;
    return core::resultOf("CSR_CreateBccmdHeader", BT_STATUS_SUCCESS);
}

void CSR_FreeHciBccmdHq(CsrBccmd* command) {
    core::record("CSR_FreeHciBccmdHq");
    if (command) {
        delete[] command->payload;
        delete command;
    }
}

// Takes ownership of the command in every case, even with a null context or a scripted failure, so
// the caller must not free or reuse it.
BtStatus CSR_SendBccmd(CsrContext* context, CsrBccmd* command) {
    std::vector<uint16_t> words;
    // Words are low byte first: 0x80 0x40 becomes 0x4080. An odd last byte is left out, so length
    // 5 gives two words.
    for (uint16_t i = 0; command && i + 1 < command->length; i += 2) {
        words.push_back(static_cast<uint16_t>(command->payload[i] | command->payload[i + 1] << 8));
    }
    // Worked out before the command is freed, as it reads varId. The free is recorded as well,
    // ahead of the send itself.
    const bool operatorMessage = command && command->varId == kOperatorMessage && !words.empty();
    CSR_FreeHciBccmdHq(command);
    return request("CSR_SendBccmd", argsOf(words), context, CSR_EVENT_COMMAND_COMPLETE, [&](CsrEvent& e) {
        auto& ops = model().graph.operators;
        const bool known = operatorMessage && ops.count(words[0]) != 0;
        e.status = outcome("CSR_SendBccmd", known ? 0 : kFailed);
        if (e.status == 0) {
            // The first word names the operator; only the words after it are kept as the message.
            ops[words[0]].messages.emplace_back(words.begin() + 1, words.end());
        }
    });
}

}  // extern "C"
