// The stand-in kit's PBAP server and the simulated head unit's PBAP client in front of it.
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "bluesdk/pbaps.h"
#include "simulator/btkit/HuClientPeer.h"
#include "simulator/btkit/HuObexBridge.h"
#include "simulator/btkit/KitCore.h"
#include "simulator/btkit/ObexServer.h"
#include "util/TextConversion.h"

namespace btkit {
namespace {

using Lock = std::lock_guard<std::recursive_mutex>;
// Turns the steps of an OBEX engine into PBAP server callbacks and lets a simulated head unit
// drive them. The huPbap functions store a request and start the engine through begin(); the
// engine calls PbapSteps, which builds the events for the registered session. The server answers
// through the PBAP_Server functions, which check the session and then steer the engine or record
// the parameters. Session, connection and request live in PbapSteps under the core mutex, which it
// releases before calling out.
constexpr uint8_t kUserTerminated = 0x13;

// Lowest byte first: 0x0201 gives mask[0] = 1, mask[1] = 2 and zeros after that.
void setMask(uint8_t (&mask)[8], uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        mask[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// Holds the head unit's current request and the session that answers it. Its methods copy what
// they need under the lock and then build the event from the copies.
class PbapSteps : public obexserver::Steps {
public:
    void start(uint8_t oper) override { deliver(PBAP_EVENT_START, oper); }
    // Hands a pull's parameters to the server, then asks for the server's own with
    // PBAP_EVENT_PROVIDE_PARAMS. Other operations are passed over here.
    void params(uint8_t oper) override {
        if (oper != PBAPOP_PULL_PHONEBOOK && oper != PBAPOP_PULL_VCARD_LISTING &&
            oper != PBAPOP_PULL_VCARD_ENTRY) {
            return;
        }
        HuPbapPull p;
        {
            Lock lock(core::mutex());
            p = pull;
        }
        // The event points into this local text and into the copy p, so the server must copy name
        // and search value if it needs them after the callback.
        const auto name = obexserver::unicode(p.name);
        PbapServerCallbackParms parms{};
        parms.event = PBAP_EVENT_PARAMS_RX;
        parms.oper = oper;
        parms.u.paramsRx.name = name.data();
        setMask(parms.u.paramsRx.filter, p.filter);
        parms.u.paramsRx.format = p.format;
        parms.u.paramsRx.maxListCount = p.maxListCount;
        parms.u.paramsRx.listStartOffset = p.listStartOffset;
        parms.u.paramsRx.order = p.order;
        parms.u.paramsRx.searchAttrib = p.searchAttrib;
        parms.u.paramsRx.searchValue = reinterpret_cast<const uint8_t*>(p.searchValue.data());
        // The length field is 8 bits wide, so a 300-byte search value is announced as 255 instead
        // of wrapping to 44.
        parms.u.paramsRx.searchValueLen =
            static_cast<uint8_t>(std::min<std::size_t>(p.searchValue.size(), 255));
        {
            Lock lock(core::mutex());
            // Stored in the session before the callback, so the handler can already read it there.
            if (server != nullptr) {
                server->requestMaxListCount = p.maxListCount;
            }
        }
        call(parms);
        PbapServerCallbackParms provide{};
        provide.event = PBAP_EVENT_PROVIDE_PARAMS;
        provide.oper = oper;
        call(provide);
    }
    // The folder fields come from the latest huPbapSetPhonebook() and are filled in without
    // looking at oper.
    void precomplete(uint8_t oper, bool) override {
        std::string name;
        uint8_t flags;
        bool reset;
        {
            Lock lock(core::mutex());
            name = setName;
            flags = setFlags;
            reset = setReset;
        }
        const auto text = obexserver::unicode(name);
        PbapServerCallbackParms parms{};
        parms.event = PBAP_EVENT_PRECOMPLETE;
        parms.oper = oper;
        parms.u.setPb.name = text.data();
        parms.u.setPb.flags = flags;
        parms.u.setPb.reset = reset ? 1 : 0;
        call(parms);
    }
    void lengthRequest(uint8_t oper) override {
        PbapServerCallbackParms parms{};
        parms.event = PBAP_EVENT_OBJECT_LENGTH_REQ;
        parms.oper = oper;
        call(parms);
    }
    void continueStep(uint8_t oper, bool) override { deliver(PBAP_EVENT_CONTINUE, oper); }
    std::size_t dataRequest(uint8_t oper, uint8_t* buffer, std::size_t capacity, bool& more) override {
        PbapServerCallbackParms parms{};
        parms.event = PBAP_EVENT_DATA_REQ;
        parms.oper = oper;
        parms.u.dataReq.type = PBAP_DATA_REQ_READ_FLEX;
        parms.u.dataReq.buffer = buffer;
        // Goes in as the room in the buffer, capped to fit 16 bits, and comes back as the number
        // of bytes written. A handler must therefore set it even when it has nothing to give.
        parms.u.dataReq.len = static_cast<uint16_t>(std::min<std::size_t>(capacity, 0xFFFF));
        call(parms);
        more = parms.u.dataReq.more != 0;
        return parms.u.dataReq.len;
    }
    void dataIndication(uint8_t, const uint8_t*, std::size_t) override {}
    void complete(uint8_t oper) override { deliver(PBAP_EVENT_COMPLETE, oper); }
    void aborted(uint8_t oper, uint8_t) override { deliver(PBAP_EVENT_ABORTED, oper); }

    void deliver(uint8_t event, uint8_t oper) {
        PbapServerCallbackParms parms{};
        parms.event = event;
        parms.oper = oper;
        call(parms);
    }
    // Takes the event by reference so that what the handler writes into it reaches the caller;
    // dataRequest() depends on that. Without a registered session the event is left as it was.
    void call(PbapServerCallbackParms& parms) {
        PbapServerSession* s;
        {
            Lock lock(core::mutex());
            s = server;
        }
        if (s != nullptr && s->callback != nullptr) {
            parms.server = s;
            s->callback(&parms);
        }
    }

    // Owned by the program that registered it; null while no server is registered.
    PbapServerSession* server = nullptr;
    bool connected = false;
    HuPbapPull pull;
    std::string setName;
    uint8_t setFlags = 0;
    bool setReset = false;
    // What the server last supplied through PBAP_ServerSetPbParams; begin() clears it for each new
    // operation.
    HuPbapParams received;
};

// The steps must stay declared before the engine, which is constructed with a reference to them.
struct PbapServerState {
    PbapSteps steps;
    obexserver::Engine engine{steps};
};

PbapServerState& state() {
    static PbapServerState instance;
    return instance;
}

// A null session never counts as registered, even while none is set.
bool registered(const PbapServerSession* server) {
    Lock lock(core::mutex());
    return server != nullptr && state().steps.server == server;
}

// Takes the link down once: the flag is cleared under the lock, so a repeated call returns early.
// The engine is dropped before the server hears of the disconnect, and the session stays
// registered for a later connection.
void transportDown(uint8_t reason) {
    {
        Lock lock(core::mutex());
        if (!state().steps.connected) {
            return;
        }
        state().steps.connected = false;
    }
    state().engine.drop();
    PbapServerCallbackParms parms{};
    parms.event = PBAP_EVENT_TP_DISCONNECTED;
    parms.u.discReason = reason;
    state().steps.call(parms);
}

// Sets the operation's request and begins it. A client refuses a second operation while one runs,
// and the running one's request stays as it was.
bool begin(uint8_t oper, obexserver::Kind kind, const std::function<void(PbapSteps&)>& request) {
    // Checked before the request is stored, since the running operation still reads its parameters
    // from the same fields.
    if (state().engine.running()) {
        return false;
    }
    {
        Lock lock(core::mutex());
        if (!state().steps.connected || state().steps.server == nullptr) {
            return false;
        }
        // Runs under the lock and before begin() returns, which is why callers can pass lambdas
        // that capture by reference.
        request(state().steps);
        // Keeps huPbapParams() from showing the previous operation's answer as that of the new
        // one.
        state().steps.received = HuPbapParams{};
    }
    return state().engine.begin(oper, kind);
}

}  // namespace

// The checks are made inside the scheduled step, so it is the state at that moment that counts.
// Without a server, or with a link already up, nothing happens.
void huPbapConnect() {
    core::schedule([] {
        {
            Lock lock(core::mutex());
            if (state().steps.server == nullptr || state().steps.connected) {
                return;
            }
            // Set before the events, so a handler that calls PBAP_ServerTpDisconnect from the
            // connected callback finds the link up.
            state().steps.connected = true;
        }
        state().steps.deliver(PBAP_EVENT_TP_CONNECTED, PBAPOP_CONNECT);
        PbapServerCallbackParms sdp{};
        sdp.event = PBAP_EVENT_SDP_INFO;
        sdp.u.profileVersion = 0x0102;
        state().steps.call(sdp);
    });
}

void huPbapDisconnect() {
    core::schedule([] { transportDown(kUserTerminated); });
}

bool huPbapConnected() {
    Lock lock(core::mutex());
    return state().steps.connected;
}

// Returns false, leaving the stored request alone, when an operation is running, the link is down
// or no server is registered.
bool huPbapSetPhonebook(const std::string& name, uint8_t flags, bool reset) {
    return begin(PBAPOP_SET_PHONEBOOK, obexserver::Kind::Set, [&](PbapSteps& steps) {
        steps.setName = name;
        steps.setFlags = flags;
        steps.setReset = reset;
    });
}

bool huPbapPull(uint8_t oper, const HuPbapPull& params) {
    return begin(oper, obexserver::Kind::Get, [&](PbapSteps& steps) { steps.pull = params; });
}

bool huPbapBusy() {
    return state().engine.running();
}

HuOutcome huPbapOutcome() {
    return state().engine.last();
}

// Returns a copy; its received flag tells an answer made of zeros from no answer at all.
HuPbapParams huPbapParams() {
    Lock lock(core::mutex());
    return state().steps.received;
}

void huPbapPacketSize(std::size_t size) {
    state().engine.setPacketSize(size);
}

namespace huclient {
// Forgets the session without sending it any event, and puts the packet size back to 4000. The
// stored requests remain until the next operation overwrites them.
void pbapReset() {
    Lock lock(core::mutex());
    state().engine.reset();
    state().steps.server = nullptr;
    state().steps.connected = false;
    state().steps.received = HuPbapParams{};
    state().engine.setPacketSize(4000);
}
}  // namespace huclient

extern "C" {

BtStatus PBAP_RegisterServerEx(PbapServerSession* server, const PbapServerRegistration* registration) {
    core::record("PBAP_RegisterServerEx", {registration ? registration->setting : 0});
    if (server == nullptr || registration == nullptr || registration->callback == nullptr) {
        return BT_STATUS_FAILED;
    }
    // Only the program that serves head units opens their clients' socket.
    if (!startHuObexBridge()) {
        return BT_STATUS_FAILED;
    }
    const BtStatus status = core::resultOf("PBAP_RegisterServerEx", BT_STATUS_SUCCESS);
    if (status == BT_STATUS_SUCCESS) {
        Lock lock(core::mutex());
        // One session at a time: a second registration is refused, even by the same session, until
        // PBAP_DeregisterServer has run.
        if (state().steps.server != nullptr) {
            return BT_STATUS_IN_USE;
        }
        server->callback = registration->callback;
        state().steps.server = server;
    }
    return status;
}

BtStatus PBAP_DeregisterServer(PbapServerSession* server) {
    core::record("PBAP_DeregisterServer");
    if (!registered(server)) {
        return BT_STATUS_FAILED;
    }
    // The session is let go only if this result is success; otherwise it stays registered and
    // connected.
    const BtStatus status = core::resultOf("PBAP_DeregisterServer", BT_STATUS_SUCCESS);
    if (status == BT_STATUS_SUCCESS) {
        Lock lock(core::mutex());
        // A running operation ends here, and the server gets no disconnect event from this path.
        state().engine.reset();
        state().steps.server = nullptr;
        state().steps.connected = false;
    }
    return status;
}

BtStatus PBAP_ServerTpDisconnect(PbapServerSession* server) {
    core::record("PBAP_ServerTpDisconnect");
    if (!registered(server)) {
        return BT_STATUS_FAILED;
    }
    if (!huPbapConnected()) {
        return BT_STATUS_NO_CONNECTION;
    }
    // The event follows from the scheduled step. transportDown() checks the link again there, as
    // it may have gone down in the meantime.
    core::schedule([] { transportDown(kUserTerminated); });
    return BT_STATUS_PENDING;
}

BtStatus PBAP_ServerContinue(PbapServerSession* server) {
    core::record("PBAP_ServerContinue");
    if (!registered(server)) {
        return BT_STATUS_FAILED;
    }
    // The status is the engine's own; this function only makes sure the caller is the registered
    // session.
    return state().engine.proceed();
}

BtStatus PBAP_ServerAbort(PbapServerSession* server, uint8_t respCode) {
    core::record("PBAP_ServerAbort", {respCode});
    if (!registered(server)) {
        return BT_STATUS_FAILED;
    }
    return state().engine.abort(respCode);
}

BtStatus PBAP_ServerSetPbParams(PbapServerSession* server, const PbapServerPbParams* params) {
    // Recorded before the checks, so refused calls are logged too, with zeros in place of missing
    // parameters.
    core::record("PBAP_ServerSetPbParams", {params ? params->flags : 0, params ? params->phonebookSize : 0,
                                            params ? params->newMissedCalls : 0});
    if (!registered(server) || params == nullptr) {
        return BT_STATUS_FAILED;
    }
    Lock lock(core::mutex());
    // Kept for huPbapParams() to read. A second call during the same operation overwrites the
    // first.
    HuPbapParams& r = state().steps.received;
    r.received = true;
    r.flags = params->flags;
    r.newMissedCalls = params->newMissedCalls;
    r.phonebookSize = params->phonebookSize;
    return BT_STATUS_SUCCESS;
}

}  // extern "C"

}  // namespace btkit
