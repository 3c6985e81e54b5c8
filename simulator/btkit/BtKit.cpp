// The stand-in stack kit's core: event manager, start-up, ME, SEC and DS calls.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>

#include "bluesdk-linux/bluesdk_port.h"
#include "debug/OSW_debug.h"
#include "simulator/btkit/BtKitControl.h"
#include "simulator/btkit/H4Transport.h"
#include "simulator/btkit/HfCore.h"
#include "simulator/btkit/HfgBridge.h"
#include "simulator/btkit/HfgPeer.h"
#include "simulator/btkit/HuClientPeer.h"
#include "simulator/btkit/HuObexBridge.h"
#include "simulator/btkit/KitCore.h"
#include "simulator/btkit/Neighbours.h"
#include "simulator/btkit/PhoneBridge.h"
#include "simulator/btkit/SimMap.h"
#include "simulator/btkit/SimPbap.h"
#include "simulator/btkit/SimSap.h"
#include "simulator/btkit/SppBridge.h"
#include "simulator/btkit/SppPeer.h"
#include "util/TimeScale.h"

// Hooks of the program; the stand-in runs without them.
extern "C" {
#pragma weak DDB_Open
#pragma weak DDB_Close
}

namespace btkit {
namespace {

using Clock = util::Clock;

// One job for the stack thread; it runs no earlier than `due`.
struct Work {
    Clock::time_point due;
    std::function<void()> run;
};

// What a test has laid down for one function. Queued results are used up first, one per call, then
// `sticky` applies to each further call. `deliver` and `delay` concern only the completion event
// that follows a pending result.
struct Script {
    int sticky = -1;  // -1: the function's own default
    std::deque<BtStatus> queued;
    bool deliver = true;
    std::chrono::milliseconds delay{0};
};

// The two views of one device. `context.link` points to `remote` of the same entry while a link is
// up and is null otherwise; setLink and addDevice keep this in step.
struct Device {
    BtDeviceContext context{};
    BtRemoteDevice remote{};
};

// The controller's own address until a test sets another.
const BD_ADDR kDefaultLocal{{0x5F, 0x4E, 0x3D, 0x2C, 0x1B, 0x0A}};

// The whole state of the kit, guarded by one mutex. It is recursive because functions that hold it
// call others that lock it again, as announceIfReady does with schedule. dispatch and finishToken
// release their own lock before they call a handler.
struct Kit {
    std::recursive_mutex mutex;
    // True when a test runs the queue itself through pump(): schedule then wakes nobody and
    // EVM_Process returns at once.
    bool pumped = false;
    bool initialized = false;  // start-up finished, 101 or 104 not yet announced
    bool announced = false;
    bool startupOk = true;
    bool radioStarting = false;  // from RADIO_Init until the radio callback or a failure
    Transport transport = Transport::InProcess;
    Startup startup = Startup::Ok;
    std::chrono::milliseconds startupDelay{0};
    BD_ADDR local = kDefaultLocal;
    // Sorted by due time; jobs due at the same moment keep the order in which they were scheduled.
    std::deque<Work> queue;
    std::vector<BtHandler*> globalHandlers;
    BtHandler* pairingHandler = nullptr;
    BtHandler* authorizeHandler = nullptr;
    BtHandler* monitorHandler = nullptr;
    std::map<std::string, Script> scripts;
    std::vector<Call> calls;
    std::list<Device> devices;  // stable addresses for the pointers handed out
    // Commands waiting for their answer, oldest first. The tokens belong to the callers and must
    // stay alive until their callback has run.
    std::deque<MeCommandToken*> hciPending;
    // Holds the bytes that a finished token's `p.parms` points to; the next completion overwrites
    // them.
    std::vector<uint8_t> hciReturn;
    bool databaseOpen = false;  // from DDB_Open until DDB_Close
};

// Built on first use, so other static objects may call into the kit during their own construction.
Kit& kit() {
    static Kit instance;
    return instance;
}

bool sameAddress(const BD_ADDR& a, const BD_ADDR& b) {
    return std::memcmp(a.addr, b.addr, 6) == 0;
}

void record(const char* function, std::vector<long long> args = {}) {
    std::lock_guard<std::recursive_mutex> lock(kit().mutex);
    kit().calls.push_back(Call{function, std::move(args)});
}

// With SUCCESS set as the lasting result and PENDING and FAILED queued, three calls return
// PENDING, FAILED and SUCCESS. Without a script, or with one that only sets the completion, the
// caller's fallback is returned.
BtStatus resultOf(const char* function, BtStatus fallback) {
    std::lock_guard<std::recursive_mutex> lock(kit().mutex);
    auto it = kit().scripts.find(function);
    if (it == kit().scripts.end()) {
        return fallback;
    }
    Script& s = it->second;
    if (!s.queued.empty()) {
        BtStatus r = s.queued.front();
        s.queued.pop_front();
        return r;
    }
    return s.sticky < 0 ? fallback : static_cast<BtStatus>(s.sticky);
}

// Returns a copy, so the caller can read it without the lock. A function without a script gets the
// defaults: deliver the completion, without delay.
Script scriptOf(const char* function) {
    std::lock_guard<std::recursive_mutex> lock(kit().mutex);
    auto it = kit().scripts.find(function);
    return it == kit().scripts.end() ? Script{} : it->second;
}

// Queues a job from whichever thread calls. The delay passes through util::scaled before it is
// added to the current time.
void schedule(std::function<void()> run, std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    bool pumped;
    {
        std::lock_guard<std::recursive_mutex> lock(kit().mutex);
        Work work{Clock::now() + util::scaled(delay), std::move(run)};
        // upper_bound finds the place behind jobs with the same due time. With jobs due at 10, 20
        // and 30, a new one due at 20 goes between 20 and 30. lower_bound would put it before the
        // older job and reverse their order.
        auto pos = std::upper_bound(kit().queue.begin(), kit().queue.end(), work.due,
                                    [](Clock::time_point t, const Work& w) { return t < w.due; });
        kit().queue.insert(pos, std::move(work));
        pumped = kit().pumped;
    }
    if (!pumped) {
        OS_NotifyEvm();
    }
}

// The event is taken by value because each receiver gets its own `handler` written into it. A null
// handler or callback is skipped.
void deliver(BtHandler* handler, BtEvent event) {
    if (handler && handler->callback) {
        event.handler = handler;
        handler->callback(&event);
    }
}

bool isPairingEvent(BtEventType type) {
    return type == BTEVENT_PIN_REQ || type == BTEVENT_CONFIRM_NUMERIC_REQ || type == BTEVENT_BOND_REQ;
}

// Runs on the stack thread: to the pairing handler or to every global handler.
void dispatch(const BtEvent& event) {
    // The handlers are copied under the lock and called without it, so a callback may register or
    // unregister handlers without disturbing the loop.
    std::vector<BtHandler*> targets;
    {
        std::lock_guard<std::recursive_mutex> lock(kit().mutex);
        // Without a pairing handler, pairing events go to the global handlers like the others.
        if (isPairingEvent(event.eType) && kit().pairingHandler) {
            targets.push_back(kit().pairingHandler);
        } else {
            targets = kit().globalHandlers;
        }
    }
    for (BtHandler* handler : targets) {
        deliver(handler, event);
    }
}

// Called from both sides, when the start-up ends and when a global handler is registered;
// whichever comes second sends the event. `announced` limits it to one event per start. The event
// goes through the queue, not out of the registering call itself.
void announceIfReady() {
    std::lock_guard<std::recursive_mutex> lock(kit().mutex);
    if (!kit().initialized || kit().announced || kit().globalHandlers.empty()) {
        return;
    }
    kit().announced = true;
    BtEvent event{};
    event.eType = kit().startupOk ? BTEVENT_HCI_INITIALIZED : BTEVENT_HCI_FAILED;
    schedule([event] { dispatch(event); });
}

// Command group 3 shifted left by 10 bits plus command 3: 0x0C00 + 0x0003. In the parameter bytes
// the low half comes first, as 0x03 0x0C.
constexpr uint16_t kHciReset = 0x0C03;
// How long a controller on a real transport gets to complete the reset.
constexpr std::chrono::milliseconds kResetTimeout{3000};

// Ends the start-up; 101 or 104 follows once a global handler is registered.
void finishStartup(bool ok) {
    std::lock_guard<std::recursive_mutex> lock(kit().mutex);
    // Once this is cleared, a late radio callback or the reset timeout finds no start in progress
    // and does nothing.
    kit().radioStarting = false;
    kit().startupOk = ok;
    kit().initialized = true;
    announceIfReady();
}

bool radioStarting() {
    std::lock_guard<std::recursive_mutex> lock(kit().mutex);
    return kit().radioStarting;
}

// Records are looked up by address when needed; the kit never walks the database.
void openDatabase() {
    record("DDB_Open");
    // The hook is a weak symbol and is null when the program does not define it. The call is
    // recorded either way, but databaseOpen becomes true only after a real open has returned.
    if (DDB_Open) {
        DDB_Open(&kit().local);
        std::lock_guard<std::recursive_mutex> lock(kit().mutex);
        kit().databaseOpen = true;
    }
}

// The program's radio reports itself ready (status 0) or failed; on the stack thread.
void onRadio(uint8_t type, uint8_t status) {
    // Other callback types are ignored, and so is a report that comes when no start is in
    // progress, such as a second one.
    if (type != RADIO_CALLBACK_INIT || !radioStarting()) {
        return;
    }
    if (status != 0) {
        finishStartup(false);
        return;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(kit().mutex);
        // From here on command completes go to waiting tokens again and no longer to the radio,
        // even while the database is being opened.
        kit().radioStarting = false;
    }
    // Opened before the start-up is finished, so handlers that receive BTEVENT_HCI_INITIALIZED can
    // already rely on the database.
    openDatabase();
    finishStartup(true);
}

// Hands an answer to the sender of a command. The bytes are copied into the kit first because the
// token keeps only a pointer, which must outlive the caller's vector. The callback runs after the
// lock is released, so it may send the next command at once.
void finishToken(MeCommandToken* token, const std::vector<uint8_t>& parms,
                 uint8_t hciEvent = HCE_COMMAND_COMPLETE) {
    {
        std::lock_guard<std::recursive_mutex> lock(kit().mutex);
        kit().hciReturn = parms;
        token->p.event = hciEvent;
        token->p.parmLen = static_cast<uint8_t>(kit().hciReturn.size());
        token->p.parms = kit().hciReturn.data();
    }
    BtEvent event{};
    event.eType = BTEVENT_COMMAND_COMPLETE;
    event.p.meToken = token;
    if (token->callback) {
        token->callback(&event);
    }
}

// A command complete from the controller (stack thread): the radio's while it starts, else the
// oldest waiting command of that opcode. A reset the radio does not confirm fails the start.
void onCommandComplete(const std::vector<uint8_t>& parms) {
    // Byte 0 is the packet count, bytes 1 and 2 are the opcode with the low byte first, and byte 3
    // is the status. For 01 03 0C 00 this gives 0x03 | 0x0C00 = 0x0C03, the reset, with status 0.
    const uint16_t opcode = static_cast<uint16_t>(parms[1] | parms[2] << 8);
    if (radioStarting()) {
        RADIO_EventHandler(RADIO_EVENT_COMMAND_COMPLETE, parms.data(), static_cast<uint8_t>(parms.size()));
        // A radio content with the reset has called onRadio inside the handler above, which ends
        // radioStarting. If the flag is still set after a reset answer, the start has failed.
        // Answers to other commands leave the start running.
        if (opcode == kHciReset && radioStarting()) {
            OSW_ERROR("HCI reset failed, status 0x%02x", parms.size() > 3 ? parms[3] : 0xFF);
            finishStartup(false);
        }
        return;
    }
    MeCommandToken* token = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(kit().mutex);
        auto& pending = kit().hciPending;
        // New tokens are appended, so the first match is the oldest. An answer that nobody waits
        // for is dropped.
        auto it = std::find_if(pending.begin(), pending.end(),
                               [&](const MeCommandToken* t) { return t->in.hciCommand == opcode; });
        if (it == pending.end()) {
            return;
        }
        token = *it;
        pending.erase(it);
    }
    finishToken(token, parms);
}

// In-process transport: the reset completes (or not) as the test scripted the start-up.
void completeResetInProcess() {
    Startup startup;
    {
        std::lock_guard<std::recursive_mutex> lock(kit().mutex);
        startup = kit().startup;
    }
    // A start-up value other than Failed and Ok completes nothing here, so the start simply stays
    // open.
    if (startup == Startup::Failed) {
        finishStartup(false);
    } else if (startup == Startup::Ok) {
        // The same bytes a real controller would send for a successful reset, so both transports
        // share the path through the radio's event handler.
        onCommandComplete({0x01, 0x03, 0x0C, 0x00});
    }
}

// Empty on purpose: due jobs are run by EVM_Process, not by the timer's callback.
void timerTick() {}

// The caller must hold the kit's mutex. The pointer stays valid while other devices come and go,
// until this entry is deleted or the kit is reset.
Device* findDevice(const BD_ADDR& address) {
    for (auto& d : kit().devices) {
        if (sameAddress(d.context.addr, address)) {
            return &d;
        }
    }
    return nullptr;
}

// A pending result followed, when scripted so, by its completion event to `handler`s.
BtStatus withCompletion(const char* function, BtStatus fallback, BtEventType completion, BtHandler* handler) {
    // The result is taken first, since this may use up a queued one; the script is then read only
    // for `deliver` and `delay`. A result other than PENDING means the call is already settled, so
    // no event follows.
    BtStatus status = resultOf(function, fallback);
    Script script = scriptOf(function);
    if (status == BT_STATUS_PENDING && script.deliver) {
        BtEvent event{};
        event.eType = completion;
        // A null handler sends the event to the global handlers instead of a single one.
        schedule([event, handler] { handler ? deliver(handler, event) : dispatch(event); }, script.delay);
    }
    return status;
}

}  // namespace

namespace core {

bool databaseOpen() {
    std::lock_guard<std::recursive_mutex> lock(kit().mutex);
    return kit().databaseOpen;
}

// Lets the other parts of the kit guard their state with the same lock, so no order between
// several mutexes has to be kept.
std::recursive_mutex& mutex() {
    return kit().mutex;
}

// The btkit:: prefix matters here and in the wrappers below: without it the name would resolve to
// this function itself and recurse without end.
void record(const char* function, std::vector<long long> args) {
    btkit::record(function, std::move(args));
}

BtStatus resultOf(const char* function, BtStatus fallback) {
    return btkit::resultOf(function, fallback);
}

// For callers that send their own completion event: returns whether to send it and stores the
// delay to use. It does not use up a queued result.
bool completes(const char* function, std::chrono::milliseconds& delay) {
    Script script = scriptOf(function);
    delay = script.delay;
    return script.deliver;
}

void schedule(std::function<void()> run, std::chrono::milliseconds delay) {
    btkit::schedule(std::move(run), delay);
}

void dispatch(const BtEvent& event) {
    btkit::dispatch(event);
}

void dispatch(BtEventType type, uint8_t errCode, BtRemoteDevice* remDev) {
    BtEvent event{};
    event.eType = type;
    event.errCode = errCode;
    event.p.remDev = remDev;
    btkit::dispatch(event);
}

// An unknown address yields null, or with `create` a new entry that is marked as not in range.
// addDevice locks the mutex again, which the recursive type permits.
BtRemoteDevice* device(const BD_ADDR& address, bool create) {
    std::lock_guard<std::recursive_mutex> lock(kit().mutex);
    Device* d = findDevice(address);
    if (!d && create) {
        RemoteDesc desc;
        desc.address = address;
        desc.inRange = false;
        return addDevice(desc);
    }
    return d ? &d->remote : nullptr;
}

// Compares pointers, not addresses, so only a remote device handed out by this kit and still in
// its list is found.
BtDeviceContext* contextOf(const BtRemoteDevice* remDev) {
    std::lock_guard<std::recursive_mutex> lock(kit().mutex);
    for (auto& d : kit().devices) {
        if (&d.remote == remDev) {
            return &d.context;
        }
    }
    return nullptr;
}

// State, handle and `context.link` change together under one lock, so that other threads cannot
// see a link without its handle. A pointer that is not in the list changes nothing.
void setLink(BtRemoteDevice* remDev, uint8_t state, uint16_t aclHandle) {
    std::lock_guard<std::recursive_mutex> lock(kit().mutex);
    for (auto& d : kit().devices) {
        if (&d.remote == remDev) {
            d.remote.state = state;
            d.remote.hciHandle = aclHandle;
            d.context.link = state != BDS_DISCONNECTED ? &d.remote : nullptr;
        }
    }
}

// Devices without a link are passed over, so a handle left in a disconnected entry cannot match.
BtRemoteDevice* linkByHandle(uint16_t aclHandle) {
    std::lock_guard<std::recursive_mutex> lock(kit().mutex);
    for (auto& d : kit().devices) {
        if (d.context.link != nullptr && d.remote.state != BDS_DISCONNECTED &&
            d.remote.hciHandle == aclHandle) {
            return &d.remote;
        }
    }
    return nullptr;
}

}  // namespace core

// Puts the kit back to its initial state between tests. The other modules are reset before the
// device list is cleared, which ends the life of each device pointer handed out. startupOk may
// keep its old value: it is read only after finishStartup has written it anew.
void reset() {
    std::lock_guard<std::recursive_mutex> lock(kit().mutex);
    core::cmgrReset();
    hfcore::hfReset();
    phonecore::phoneReset();
    hfgcore::hfgReset();
    sppcore::sppReset();
    neighbourcore::reset();
    sapcore::reset();
    pbapcore::reset();
    mapcore::reset();
    huclient::reset();
    core::controllerReset();
    core::pairingReset();
    Kit& k = kit();
    k.queue.clear();
    k.globalHandlers.clear();
    k.pairingHandler = k.authorizeHandler = k.monitorHandler = nullptr;
    k.scripts.clear();
    k.calls.clear();
    k.devices.clear();
    k.hciPending.clear();
    k.databaseOpen = false;
    k.initialized = k.announced = false;
    k.startup = Startup::Ok;
    k.startupDelay = std::chrono::milliseconds(0);
    k.pumped = false;
    k.radioStarting = false;
    k.transport = Transport::InProcess;
    k.local = kDefaultLocal;
}

void setPumped(bool pumped) {
    std::lock_guard<std::recursive_mutex> lock(kit().mutex);
    kit().pumped = pumped;
}

// Runs the jobs that are due and returns how many ran. Each is taken out under the lock but run
// without it, so a job may schedule others; those already due run in the same call.
std::size_t pump() {
    std::size_t ran = 0;
    for (;;) {
        std::function<void()> run;
        {
            std::lock_guard<std::recursive_mutex> lock(kit().mutex);
            // The queue is sorted, so if the first job is not due yet, none is.
            if (kit().queue.empty() || kit().queue.front().due > Clock::now()) {
                return ran;
            }
            run = std::move(kit().queue.front().run);
            kit().queue.pop_front();
        }
        run();
        ++ran;
    }
}

// Read when the in-process reset is issued, so it must be set before the start. A controller on
// the H4 transport does not use it.
void setStartup(Startup startup, std::chrono::milliseconds delay) {
    std::lock_guard<std::recursive_mutex> lock(kit().mutex);
    kit().startup = startup;
    kit().startupDelay = delay;
}

// Takes effect at the next EVM_Init, where the environment may still switch to H4.
void setTransport(Transport transport) {
    std::lock_guard<std::recursive_mutex> lock(kit().mutex);
    kit().transport = transport;
}

void setLocalAddress(const BD_ADDR& address) {
    std::lock_guard<std::recursive_mutex> lock(kit().mutex);
    kit().local = address;
}

// Stays in force until it is set again or reset() is called; queued results still go first.
void setResult(const std::string& function, BtStatus status) {
    std::lock_guard<std::recursive_mutex> lock(kit().mutex);
    kit().scripts[function].sticky = status;
}

// Appends, so results of an earlier call that are still waiting are returned before these.
void queueResults(const std::string& function, std::vector<BtStatus> results) {
    std::lock_guard<std::recursive_mutex> lock(kit().mutex);
    auto& s = kit().scripts[function];
    s.queued.insert(s.queued.end(), results.begin(), results.end());
}

void setCompletion(const std::string& function, bool deliver, std::chrono::milliseconds delay) {
    std::lock_guard<std::recursive_mutex> lock(kit().mutex);
    auto& s = kit().scripts[function];
    s.deliver = deliver;
    s.delay = delay;
}

// An empty name returns the calls of all functions. The result is a copy in the order of the
// calls, so recording may go on while a test examines it.
std::vector<Call> calls(const std::string& function) {
    std::lock_guard<std::recursive_mutex> lock(kit().mutex);
    std::vector<Call> out;
    for (const auto& c : kit().calls) {
        if (function.empty() || c.function == function) {
            out.push_back(c);
        }
    }
    return out;
}

void clearCalls() {
    std::lock_guard<std::recursive_mutex> lock(kit().mutex);
    kit().calls.clear();
}

// Adds a device or updates the known one with that address in place, so pointers handed out
// earlier stay valid and show the new values.
BtRemoteDevice* addDevice(const RemoteDesc& desc) {
    std::lock_guard<std::recursive_mutex> lock(kit().mutex);
    Device* d = findDevice(desc.address);
    if (!d) {
        kit().devices.emplace_back();
        d = &kit().devices.back();
    }
    // A device paired before is known by its link key in the program's database.
    const bool paired = desc.paired || core::storedPairing(desc.address);
    d->context.addr = desc.address;
    // The state is rebuilt from the description, not merged: a bit set by an earlier call is gone
    // if the new description does not ask for it.
    d->context.state = static_cast<uint8_t>((desc.inRange ? BDS_IN_RANGE : 0) | (paired ? BDS_PAIRED : 0) |
                                            (desc.trusted ? BDS_TRUSTED : 0));
    d->context.classOfDevice = desc.classOfDevice;
    d->remote.bdAddr = desc.address;
    d->remote.state = desc.state;
    d->remote.hciHandle = desc.aclHandle;
    d->remote.classOfDevice = desc.classOfDevice;
    d->remote.mode = desc.mode;
    d->context.link = desc.state != BDS_DISCONNECTED ? &d->remote : nullptr;
    return &d->remote;
}

// Finds only devices with a link; a device that is known but not connected gives null.
BtRemoteDevice* findRemote(const BD_ADDR& address) {
    return ME_FindRemoteDeviceP(address.addr);
}

// The event is copied into the job, but what its pointers refer to must still exist when the job
// runs.
void inject(const BtEvent& event, std::chrono::milliseconds delay) {
    schedule([event] { dispatch(event); }, delay);
}

std::size_t pendingHciCommands() {
    std::lock_guard<std::recursive_mutex> lock(kit().mutex);
    return kit().hciPending.size();
}

// Answers the oldest waiting command, whatever its opcode, and returns false when none waits. The
// answer repeats the command's opcode: for 0x0C03 with status 0 and a tail of 05, the token
// receives 01 03 0C 00 05. The callback runs later from the queue, not inside this call.
bool completeHci(uint8_t status, const std::vector<uint8_t>& tail, uint8_t hciEvent) {
    MeCommandToken* token;
    {
        std::lock_guard<std::recursive_mutex> lock(kit().mutex);
        if (kit().hciPending.empty()) {
            return false;
        }
        token = kit().hciPending.front();
        kit().hciPending.pop_front();
    }
    std::vector<uint8_t> parms{1, static_cast<uint8_t>(token->in.hciCommand & 0xFF),
                               static_cast<uint8_t>(token->in.hciCommand >> 8), status};
    parms.insert(parms.end(), tail.begin(), tail.end());
    schedule([token, parms, hciEvent] { finishToken(token, parms, hciEvent); });
    return true;
}

// Takes the bytes in the order they are printed, while BD_ADDR stores them the other way round:
// the first argument lands in addr[5], which bdaddr_ntoa prints first.
BD_ADDR makeAddress(uint8_t o5, uint8_t o4, uint8_t o3, uint8_t o2, uint8_t o1, uint8_t o0) {
    return BD_ADDR{{o0, o1, o2, o3, o4, o5}};
}

}  // namespace btkit

using namespace btkit;

extern "C" {

// Starts the stack and returns before it is ready: true only means that the start is under way.
// The outcome comes later as an event, through onRadio or a failed reset, then finishStartup.
bool EVM_Init(void) {
    record("EVM_Init");
    Transport transport;
    {
        std::lock_guard<std::recursive_mutex> lock(kit().mutex);
        kit().initialized = kit().announced = false;
        // Must be set before RADIO_Init, because onRadio ignores a report while no start is in
        // progress.
        kit().radioStarting = true;
        transport = kit().transport;
    }
    // A program with its own controller bring-up runs it against a simulated controller on a pty
    // when TARN_SIM_UART is 1 (the unit on the PC), and then speaks H4 to it.
    const char* simUart = std::getenv("TARN_SIM_UART");
    if (simUart != nullptr && std::strcmp(simUart, "1") == 0 && UART_HasBringUp()) {
        transport = Transport::H4;
    }
    // The transport's callback only queues a copy of the bytes, so the answer is handled on the
    // stack thread whichever thread received it.
    if (transport == Transport::H4 && !h4::open([](const std::vector<uint8_t>& parms) {
            schedule([parms] { onCommandComplete(parms); });
        })) {
        std::lock_guard<std::recursive_mutex> lock(kit().mutex);
        kit().radioStarting = false;
        return false;
    }
    record("RADIO_Init");
    BtStatus status = RADIO_Init(onRadio);
    // PENDING counts as success, since the radio reports later through onRadio.
    if (status != BT_STATUS_SUCCESS && status != BT_STATUS_PENDING) {
        h4::close();
        std::lock_guard<std::recursive_mutex> lock(kit().mutex);
        kit().radioStarting = false;
        // Drops what the radio has scheduled before it failed, such as a reset answer, so that it
        // cannot reach a later start.
        kit().queue.clear();
        return false;
    }
    return true;
}

// Without an open H4 transport the answer is made up after the start-up delay; otherwise the
// command goes to the controller and a timeout guards it. PENDING means that the outcome follows.
uint8_t HCI_Reset(void) {
    record("HCI_Reset");
    if (!h4::isOpen()) {
        std::chrono::milliseconds delay;
        {
            std::lock_guard<std::recursive_mutex> lock(kit().mutex);
            delay = kit().startupDelay;
        }
        schedule(completeResetInProcess, delay);
        return BT_STATUS_PENDING;
    }
    if (!h4::sendCommand(kHciReset, nullptr, 0)) {
        return BT_STATUS_FAILED;
    }
    // The job is not cancelled when the controller answers in time. It then finds radioStarting
    // false and does nothing.
    schedule(
        [] {
            if (radioStarting()) {
                OSW_ERROR("HCI reset timed out");
                finishStartup(false);
            }
        },
        kResetTimeout);
    return BT_STATUS_PENDING;
}

// One turn of the stack thread: runs the due jobs under the stack lock, then sets a timer for the
// next one. When a test pumps the queue, the thread keeps out of it.
void EVM_Process(void) {
    bool pumped;
    {
        std::lock_guard<std::recursive_mutex> lock(kit().mutex);
        pumped = kit().pumped;
    }
    if (pumped) {
        return;
    }
    OS_LockStack();
    pump();
    OS_UnlockStack();
    std::lock_guard<std::recursive_mutex> lock(kit().mutex);
    if (!kit().queue.empty()) {
        auto wait =
            std::chrono::duration_cast<std::chrono::milliseconds>(kit().queue.front().due - Clock::now());
        // The cast cuts off fractions of a millisecond, so one is added to avoid waking too early:
        // 4.7 ms becomes 4, then 5. A job that is already overdue gives zero or a negative number,
        // which max raises to 1.
        OS_StartTimer(static_cast<uint32_t>(std::max<long long>(1, wait.count() + 1)), timerTick);
    }
}

// Takes the stack down in order: bridges, transport, database, radio, then the closing event.
// Global handlers stay registered, so after a new EVM_Init the start-up is announced to them
// without another registration.
void EVM_Deinit(void) {
    record("EVM_Deinit");
    stopPhoneBridge();
    stopHuObexBridge();
    stopHfgBridge();
    stopSppBridge();
    h4::close();
    if (DDB_Close) {
        {
            std::lock_guard<std::recursive_mutex> lock(kit().mutex);
            // Cleared before the close, so databaseOpen() already answers false while the database
            // is shutting down.
            kit().databaseOpen = false;
        }
        DDB_Close();
    }
    record("DDB_Close");
    RADIO_Shutdown();
    record("RADIO_Shutdown");
    BtEvent event{};
    event.eType = BTEVENT_HCI_DEINITIALIZED;
    OS_LockStack();
    // Sent directly under the stack lock and not scheduled, because the queue is emptied right
    // after. Jobs that handlers schedule in response are dropped with it.
    dispatch(event);
    OS_UnlockStack();
    std::lock_guard<std::recursive_mutex> lock(kit().mutex);
    kit().queue.clear();
    kit().initialized = kit().announced = kit().radioStarting = false;
}

// A handler registered twice is kept once and so gets each event once. If the start-up has already
// ended, the first registration triggers its announcement. With a scripted failure the handler is
// not added.
BtStatus ME_RegisterGlobalHandler(BtHandler* handler) {
    record("ME_RegisterGlobalHandler");
    BtStatus status = resultOf("ME_RegisterGlobalHandler", BT_STATUS_SUCCESS);
    if (status == BT_STATUS_SUCCESS) {
        std::lock_guard<std::recursive_mutex> lock(kit().mutex);
        if (std::find(kit().globalHandlers.begin(), kit().globalHandlers.end(), handler) ==
            kit().globalHandlers.end()) {
            kit().globalHandlers.push_back(handler);
        }
        announceIfReady();
    }
    return status;
}

// A handler that is not registered is no error; the call succeeds as well.
BtStatus ME_UnregisterGlobalHandler(BtHandler* handler) {
    record("ME_UnregisterGlobalHandler");
    std::lock_guard<std::recursive_mutex> lock(kit().mutex);
    auto& h = kit().globalHandlers;
    h.erase(std::remove(h.begin(), h.end(), handler), h.end());
    return BT_STATUS_SUCCESS;
}

BtStatus ME_SetEventMask(BtHandler* handler, uint32_t mask) {
    record("ME_SetEventMask", {static_cast<long long>(mask)});
    if (handler) {
        handler->eventMask = mask;
    }
    return resultOf("ME_SetEventMask", BT_STATUS_SUCCESS);
}

// Pending by default. As no handler is passed, BTEVENT_ACCESSIBLE_CHANGE goes to the global
// handlers, unless the script withholds it.
BtStatus ME_SetAccessibleModeNC(uint8_t mode, const void*) {
    record("ME_SetAccessibleModeNC", {mode});
    return withCompletion("ME_SetAccessibleModeNC", BT_STATUS_PENDING, BTEVENT_ACCESSIBLE_CHANGE, nullptr);
}

BtStatus ME_SetAccessibleModeC(uint8_t mode, const void*) {
    record("ME_SetAccessibleModeC", {mode});
    return withCompletion("ME_SetAccessibleModeC", BT_STATUS_PENDING, BTEVENT_ACCESSIBLE_CHANGE, nullptr);
}

// Only the length is recorded; the name itself is not kept.
BtStatus ME_SetLocalDeviceName(const uint8_t* name, uint8_t length) {
    (void)name;
    record("ME_SetLocalDeviceName", {length});
    return resultOf("ME_SetLocalDeviceName", BT_STATUS_SUCCESS);
}

BtStatus ME_SetClassOfDevice(uint32_t classOfDevice) {
    record("ME_SetClassOfDevice", {classOfDevice});
    return resultOf("ME_SetClassOfDevice", BT_STATUS_SUCCESS);
}

BtStatus ME_SetConnectionRole(uint8_t role) {
    record("ME_SetConnectionRole", {role});
    return resultOf("ME_SetConnectionRole", BT_STATUS_SUCCESS);
}

BtStatus ME_SetDefaultLinkPolicy(uint16_t inACL, uint16_t outACL) {
    record("ME_SetDefaultLinkPolicy", {inACL, outACL});
    return resultOf("ME_SetDefaultLinkPolicy", BT_STATUS_SUCCESS);
}

// Gives each of the eight feature bytes a recognisable value: byte 3 returns 0xF3. An index of 8
// or more returns 0.
uint8_t ME_GetBtFeatures(uint8_t byte) {
    return byte < 8 ? static_cast<uint8_t>(0xF0 | byte) : 0;
}

// With a scripted failure the caller's buffer is left untouched.
BtStatus ME_ReadLocalBdAddr(BD_ADDR* address) {
    record("ME_ReadLocalBdAddr");
    BtStatus status = resultOf("ME_ReadLocalBdAddr", BT_STATUS_SUCCESS);
    if (status == BT_STATUS_SUCCESS && address) {
        std::lock_guard<std::recursive_mutex> lock(kit().mutex);
        *address = kit().local;
    }
    return status;
}

// Expects six bytes in the storage order of BD_ADDR. A device without a link gives null even if it
// is known; DS_FindDevice finds it in that case.
BtRemoteDevice* ME_FindRemoteDeviceP(const uint8_t* address) {
    if (!address) {
        return nullptr;
    }
    BD_ADDR a;
    std::memcpy(a.addr, address, 6);
    std::lock_guard<std::recursive_mutex> lock(kit().mutex);
    Device* d = findDevice(a);
    return d && d->context.link ? &d->remote : nullptr;
}

uint8_t ME_GetRemDevState(const BtRemoteDevice* remDev) {
    // The stack thread changes the state under the kit's mutex.
    std::lock_guard<std::recursive_mutex> lock(kit().mutex);
    return remDev ? remDev->state : static_cast<uint8_t>(BDS_DISCONNECTED);
}

// The job keeps the address and not the pointer, because the device may be deleted before it runs.
// The link goes down later from the queue, so the caller gets PENDING first.
BtStatus ME_ForceDisconnectLinkWithReason(BtHandler*, BtRemoteDevice* remDev, uint8_t reason, bool force) {
    record("ME_ForceDisconnectLinkWithReason", {reason, force});
    BtStatus status = resultOf("ME_ForceDisconnectLinkWithReason", BT_STATUS_PENDING);
    if (status == BT_STATUS_PENDING && remDev) {
        const BD_ADDR address = remDev->bdAddr;
        schedule([address, reason] { core::linkDown(address, reason); });
    }
    return status;
}

// A pending command is answered in one of three ways: by the simulated controller if it knows the
// command, by the real one over H4, or by a test through completeHci. In each case the token must
// live until its callback.
BtStatus ME_SendHciCommandSync(MeCommandToken* token) {
    record("ME_SendHciCommandSync", {token ? token->in.hciCommand : 0});
    BtStatus status = resultOf("ME_SendHciCommandSync", BT_STATUS_PENDING);
    std::vector<uint8_t> answer;
    if (status == BT_STATUS_PENDING && token && !h4::isOpen() && core::controllerAnswer(*token, answer)) {
        schedule([token, answer] { finishToken(token, answer); });
        return status;
    }
    if (status == BT_STATUS_PENDING && token) {
        std::lock_guard<std::recursive_mutex> lock(kit().mutex);
        token->p.event = 0;
        token->p.parms = nullptr;
        token->p.parmLen = 0;
        // Queued before the command is sent, since the answer could otherwise arrive while the
        // token is not yet in the list and be dropped.
        kit().hciPending.push_back(token);
    }
    if (status == BT_STATUS_PENDING && token && h4::isOpen()) {
        // Limited to the size of the token's parameter array, so a larger parmLen does not read
        // past it.
        const uint8_t length = std::min<uint8_t>(token->in.parmLen, sizeof token->in.parms);
        if (!h4::sendCommand(token->in.hciCommand, token->in.parms, length)) {
            std::lock_guard<std::recursive_mutex> lock(kit().mutex);
            auto& pending = kit().hciPending;
            // The command never left, so no answer will come; the token is taken back and the
            // caller may reuse it.
            pending.erase(std::remove(pending.begin(), pending.end(), token), pending.end());
            return BT_STATUS_FAILED;
        }
    }
    return status;
}

// The link and mode are checked before the script is asked, so a call that ends early does not use
// up a queued result. On PENDING the mode changes at once, and this function sends no event.
BtStatus ME_StopSniff(BtRemoteDevice* remDev) {
    record("ME_StopSniff");
    std::lock_guard<std::recursive_mutex> lock(kit().mutex);
    if (remDev == nullptr || remDev->state != BDS_CONNECTED) {
        return BT_STATUS_NO_CONNECTION;
    }
    if (remDev->mode != BLM_SNIFF_MODE) {
        return BT_STATUS_SUCCESS;
    }
    BtStatus status = resultOf("ME_StopSniff", BT_STATUS_PENDING);
    if (status == BT_STATUS_PENDING) {
        remDev->mode = BLM_ACTIVE_MODE;
    }
    return status;
}

// A null handler ends the registration; pairing events then go to the global handlers again.
BtStatus SEC_RegisterPairingHandler(BtHandler* handler) {
    record("SEC_RegisterPairingHandler", {handler != nullptr});
    std::lock_guard<std::recursive_mutex> lock(kit().mutex);
    kit().pairingHandler = handler;
    return BT_STATUS_SUCCESS;
}

BtStatus SEC_RegisterAuthorizeHandler(BtHandler* handler) {
    record("SEC_RegisterAuthorizeHandler", {handler != nullptr});
    std::lock_guard<std::recursive_mutex> lock(kit().mutex);
    kit().authorizeHandler = handler;
    return BT_STATUS_SUCCESS;
}

BtStatus SEC_SetAuthRequirements(uint8_t requirements) {
    record("SEC_SetAuthRequirements", {requirements});
    return resultOf("SEC_SetAuthRequirements", BT_STATUS_SUCCESS);
}

BtStatus SEC_SetBondingMode(uint8_t mode) {
    record("SEC_SetBondingMode", {mode});
    return resultOf("SEC_SetBondingMode", BT_STATUS_SUCCESS);
}

BtStatus SEC_SetIoCapabilities(uint8_t capabilities) {
    record("SEC_SetIoCapabilities", {capabilities});
    return resultOf("SEC_SetIoCapabilities", BT_STATUS_SUCCESS);
}

// SUCCESS by default, which means no completion event. A test that wants
// BTEVENT_SECURITY3_COMPLETE scripts PENDING; it then goes to this handler alone.
BtStatus SEC_EnableSecurityMode3(BtHandler* handler, bool encryption) {
    record("SEC_EnableSecurityMode3", {encryption});
    return withCompletion("SEC_EnableSecurityMode3", BT_STATUS_SUCCESS, BTEVENT_SECURITY3_COMPLETE, handler);
}

BtStatus SEC_DisableSecurityMode3(BtHandler* handler) {
    record("SEC_DisableSecurityMode3");
    return withCompletion("SEC_DisableSecurityMode3", BT_STATUS_SUCCESS, BTEVENT_SECURITY3_COMPLETE, handler);
}

BtStatus DS_RegisterMonitorHandler(BtHandler* handler) {
    record("DS_RegisterMonitorHandler");
    std::lock_guard<std::recursive_mutex> lock(kit().mutex);
    kit().monitorHandler = handler;
    return BT_STATUS_SUCCESS;
}

// Walks the devices one per call: a null `*last` gives the first, each later call the one after
// it. At the end, or when `*last` has been deleted meanwhile, the result is BT_STATUS_NOT_FOUND
// and `*last` keeps its value.
BtStatus DS_EnumDeviceList(BtDeviceContext** last) {
    if (!last) {
        return BT_STATUS_FAILED;
    }
    std::lock_guard<std::recursive_mutex> lock(kit().mutex);
    auto& list = kit().devices;
    auto it = list.begin();
    if (*last) {
        it = std::find_if(list.begin(), list.end(), [&](const Device& d) { return &d.context == *last; });
        if (it == list.end()) {
            return BT_STATUS_NOT_FOUND;
        }
        ++it;
    }
    if (it == list.end()) {
        return BT_STATUS_NOT_FOUND;
    }
    *last = &it->context;
    return BT_STATUS_SUCCESS;
}

BtStatus DS_DeleteDevice(const BD_ADDR* address) {
    record("DS_DeleteDevice");
    if (!address) {
        return BT_STATUS_FAILED;
    }
    std::lock_guard<std::recursive_mutex> lock(kit().mutex);
    auto& list = kit().devices;
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const Device& d) { return sameAddress(d.context.addr, *address); });
    if (it == list.end()) {
        return BT_STATUS_DEVICE_NOT_FOUND;
    }
    // Ends the life of this device's context and remote, so pointers to them must no longer be
    // used. Those of other devices stay valid.
    list.erase(it);
    return BT_STATUS_SUCCESS;
}

BtDeviceContext* DS_FindDevice(const BD_ADDR* address) {
    if (!address) {
        return nullptr;
    }
    std::lock_guard<std::recursive_mutex> lock(kit().mutex);
    Device* d = findDevice(*address);
    return d ? &d->context : nullptr;
}

// The buffer needs 18 bytes: twelve hex digits, five colons and the terminating NUL. The bytes are
// printed from addr[5] down to addr[0].
char* bdaddr_ntoa(const BD_ADDR* address, char* buffer) {
    const uint8_t* a = address->addr;
    std::snprintf(buffer, 18, "%02X:%02X:%02X:%02X:%02X:%02X", a[5], a[4], a[3], a[2], a[1], a[0]);
    return buffer;
}

}  // extern "C"
