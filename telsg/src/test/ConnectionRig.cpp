/*
 * Plays actions of the driver, the WCC peer, the modem and the clock against a TelSGServiceImpl
 * and records a fault wherever the service breaks the rules for permissions and the internet link.
 * play() brings PermissionModel up to date, calls the service, runs its handlers with settle() and
 * compares the two in check(). The service's modem calls arrive in onModemCall(), which judges
 * them and holds them until answer() gives an outcome. Everything runs on the caller's thread,
 * because the constructor parks the broker's loop thread until the destructor. finish() comes
 * after the last action and checks the end state.
 */
#include "telsg/src/test/ConnectionRig.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "proxies/NadEvents.h"
#include "rpc/fuzz/StreamFrames.h"
#include "telsg/src/test/ModemReports.h"
#include "util/tarn_time.h"

namespace telsgtest {

using Connection = nad::InternetConnectionStatus;
using Events = nad::ConnectionEvents;

// Plain numbers, to be compared with differences between two readings of now().
constexpr uint64_t kBoundMs = PermissionModel::kBound.count();
constexpr uint64_t kMinRetryMs = PermissionModel::kMinRetry.count();
constexpr uint64_t kPromptMs = PermissionModel::kPrompt.count();

// The modem: every call the rule concerns is held until the rig answers it.
class ConnectionRig::Modem : public NadAdapterProxy {
public:
    // Stands in for the proxy by overriding its calls, so they end in the rig and not at a socket.
    // It keeps a reference to the rig, which therefore has to outlive it.
    Modem(ConnectionRig& rig, tarn::armi::IoService& io) : NadAdapterProxy(io, "kelvane"), m_rig(rig) {}

    void connectInternet(tarn::armi::Completion<> done) override { hold(Held::kConnect, false, done); }
    void disconnectInternet(tarn::armi::Completion<> done) override { hold(Held::kDisconnect, false, done); }
    void setDataConnectionPermission(bool permitted, tarn::armi::Completion<> done) override {
        hold(Held::kSetData, permitted, done);
    }
    void setRoamingDataConnectionPermission(bool permitted, tarn::armi::Completion<> done) override {
        hold(Held::kSetRoaming, permitted, done);
    }
    void isNetworkRoamingPermitted(tarn::armi::Completion<nad::RoamingPermissionStatus> done) override {
        // The value is PERMITTED whatever m_holds says; the outcome changes only the error code
        // that goes with it.
        m_rig.onModemCall({Held::kRoamingQuery, false, false, [done](bool fails) {
                               done(nad::RoamingPermissionStatus::PERMITTED, outcome(fails));
                           }});
    }
    // Not held like the others: the rig answers it by itself through the loop, and it does not
    // enter the call counts.
    void getInternetConnectionStatus(tarn::armi::Completion<> done) override { m_rig.onStatusAsked(done); }
    void setInternetAccessPoint(const ProviderConnectionConfiguration&,
                                tarn::armi::Completion<nad::Status> done) override {
        m_rig.onModemCall({Held::kSetAccessPoint, false, false,
                           [done](bool fails) { done(nad::Status::Ok, outcome(fails)); }});
    }

private:
    static tarn::armi::ErrorCode outcome(bool fails) {
        return fails ? tarn::armi::wireError(EPIPE) : tarn::armi::ErrorCode();
    }
    // Wraps the completion so that answer() can end any kind of call with one flag, fails. The
    // value matters only for the two setters and is false for the rest.
    void hold(Held held, bool value, tarn::armi::Completion<> done) {
        m_rig.onModemCall({held, value, false, [done](bool fails) { done(outcome(fails)); }});
    }

    ConnectionRig& m_rig;
};

// A head-unit request's own connection: counts its answers.
class ConnectionRig::AnswerCount : public quorlanefuzz::SinkTransport {
public:
    AnswerCount(ConnectionRig& rig, Request& request, const std::shared_ptr<boost::asio::io_service>& io)
        : SinkTransport(io, 6), m_rig(rig), m_request(request) {}
    // The transport belongs to a single request, so whatever is sent on it counts as that
    // request's answer; the content is not looked at.
    void sendMessage(const std::shared_ptr<quorlane::transport::RpcMessageBuffer>&) override {
        m_rig.onAnswer(m_request);
    }

private:
    ConnectionRig& m_rig;
    Request& m_request;
};

// The state tells an answer that came while the service was still being called (kAtOnce) from one
// that came later (kTaken). For a setting the first means refused, and the order must not stay in
// the model.
struct ConnectionRig::Request {
    enum State { kCalling, kAtOnce, kTaken };
    int kind = -1;  // a PermissionModel::Kind for a setting
    bool allowed = false;
    State state = kCalling;
    int answers = 0;
    std::string what;
    std::shared_ptr<AnswerCount> transport;
};

// What became of one connect wish of the WCC peer. At the end it must have been superseded,
// resolved, or have seen the link reported as connecting; otherwise finish() records a fault.
struct ConnectionRig::WccConnect {
    bool superseded = false;  // a newer one waits in its place
    bool resolved = false;    // told, or its connect went to the modem
    bool sawConnecting = false;
    int told = 0;
};

namespace {

nad::RoamingPermissionStatus toNad(Permit value) {
    switch (value) {
        case Permit::kNo:
            return nad::RoamingPermissionStatus::NOT_PERMITTED;
        case Permit::kYes:
            return nad::RoamingPermissionStatus::PERMITTED;
        default:
            return nad::RoamingPermissionStatus::UNKNOWN;
    }
}

communication::connectivity::InternetAccessPoint removedAccessPoint() {
    communication::connectivity::InternetAccessPoint iap;
    iap.accessPointID = 12;
    iap.connectionSettings.accessPointName = "web.example";
    // Assigning a field does not touch its isset flag, so each flag is set by hand.
    iap.connectionSettings.isset.accessPointName = true;
    iap.isConfigured = true;
    iap.isset.accessPointID = iap.isset.connectionSettings = iap.isset.isConfigured = true;
    return iap;
}

// Indexed with the number of a Held value, so the names must stay in the order of that
// enumeration.
const char* const kHeldName[kHeldKinds] = {"connectInternet",
                                           "disconnectInternet",
                                           "setDataConnectionPermission",
                                           "setRoamingDataConnectionPermission",
                                           "isNetworkRoamingPermitted",
                                           "setInternetAccessPoint"};

}  // namespace

ConnectionRig::ConnectionRig()
    : m_broker(std::make_shared<quorlane::RpcServiceBroker>(1u, nullptr, 0)),
      m_io(m_broker->getDefaultIoService()) {
    // The broker's loop thread waits in a handler while the rig runs the loop itself.
    std::shared_future<void> unpark = m_unpark.get_future().share();
    std::future<void> parked = m_parked.get_future();
    // Once parked is ready, the loop thread sits inside this handler and takes no other. From then
    // on handlers run only where the rig polls, on the caller's thread, and the order of events is
    // the rig's to choose.
    m_io->post([this, unpark] {
        m_parked.set_value();
        unpark.wait();
    });
    parked.wait();
    m_modem = std::make_shared<Modem>(*this, *m_io);
    m_hu = std::make_shared<HuAdapterProxy>(*m_io);
    m_diagnostic = std::make_shared<DiagnosticProxy>(*m_io, "Diagnostic");
    m_wlan = std::make_shared<WlanConfProxy>(*m_io);
    m_service =
        std::make_shared<TelSGServiceImpl>(m_broker, m_modem, m_hu, m_diagnostic, m_wlan, m_userRequest);
    // The same 3 goes into each RpcDeferredResponse in responseOf().
    m_service->registerService(3);
    m_service->setAutoIapConnectionParams({true, true, true, ""});
    // Lets whatever the registration has posted run before the first action, so that it is not put
    // down to that action.
    settle();
}

// Calls still held are dropped unanswered, and the service goes before the proxies it was given.
// The last settle() runs handlers left over from this. The loop thread must be released before the
// broker's shutdown, since it cannot leave its handler until the promise is set.
ConnectionRig::~ConnectionRig() {
    if (!m_shutDown) {
        m_service->dropTransactions();
    }
    m_service->unregisterService();
    m_held.clear();
    m_service.reset();
    m_modem.reset();
    m_hu.reset();
    m_diagnostic.reset();
    m_wlan.reset();
    settle();
    m_unpark.set_value();
    m_broker->shutdown();
}

// poll() runs what is ready without waiting, and handlers may post further ones, so it is repeated
// until nothing ran. The limit keeps handlers that post themselves again from hanging the rig.
void ConnectionRig::settle() {
    for (int round = 0; round < 10000 && m_io->poll() > 0; ++round) {
    }
}

uint64_t ConnectionRig::now() {
    return tarn_time_now_ms();
}

// Recorded, not thrown, so the play goes on and one run can collect several faults, each with the
// action last played.
void ConnectionRig::fault(const std::string& text) {
    m_faults.push_back("after \"" + (m_played.empty() ? std::string("start") : m_played.back()) +
                       "\": " + text);
}

std::string ConnectionRig::transcript() const {
    std::string text = "actions:";
    for (const auto& action : m_played) {
        text += " [" + action + "]";
    }
    for (const auto& f : m_faults) {
        text += "\nfault " + f;
    }
    return text;
}

// The transport refers to the Request, which is allocated on its own so that the reference stays
// good when m_requests grows.
std::shared_ptr<ConnectionRig::AnswerCount> ConnectionRig::newRequest(int kind, bool allowed) {
    m_requests.push_back(std::make_unique<Request>());
    Request& request = *m_requests.back();
    request.kind = kind;
    request.allowed = allowed;
    request.what = m_played.empty() ? "request" : m_played.back();
    request.transport = std::make_shared<AnswerCount>(*this, request, m_io);
    return request.transport;
}

// Uses the number of requests so far as the request's id, so newRequest() must come first: the
// first request gets 1, the second 2.
quorlane::RpcDeferredResponse ConnectionRig::responseOf(const std::shared_ptr<AnswerCount>& to) {
    return quorlane::RpcDeferredResponse{3, static_cast<int32_t>(m_requests.size()), to};
}

// A setting's answer tells the driver whether it took: it did when it came with the modem's done
// to the setting of its kind and value.
void ConnectionRig::onAnswer(Request& request) {
    if (m_shutDown) {
        fault("\"" + request.what + "\" answered after the shutdown");
    }
    // A repeated answer is a fault but does not touch the model or the waiting count, which would
    // otherwise be lowered twice for one order.
    if (++request.answers > 1) {
        fault("\"" + request.what + "\" answered " + std::to_string(request.answers) + " times");
        return;
    }
    if (request.state == Request::kCalling) {
        request.state = Request::kAtOnce;  // a setting answered at once was refused
    } else if (request.kind >= 0) {
        const auto kind = static_cast<PermissionModel::Kind>(request.kind);
        const Held setter = kind == PermissionModel::kData ? Held::kSetData : Held::kSetRoaming;
        // m_answering is set only while answer() lets a modem answer take effect. An allow
        // answered because the modem's setter(true) ended with done has succeeded; the same allow
        // answered after a failure, or while a setter(false) is being answered, has not.
        const bool succeeded = m_answering && m_answering->held == setter && m_answering->done &&
                               m_answering->value == request.allowed;
        m_model.orderAnswered(kind, request.allowed, succeeded);
        --m_ordersWaiting[kind];
    }
}

// Returns false if the service refused the setting, that is, answered it before its own method
// returned.
bool ConnectionRig::setPermission(PermissionModel::Kind kind, bool allowed, int16_t client) {
    auto to = newRequest(kind, allowed);
    Request& request = *m_requests.back();
    quorlane::RpcCallContext context(to, to);
    // Taken until it turns out refused: what the taking sets off sees the model with it.
    const PermissionModel before = m_model;
    const std::optional<uint64_t> newForbidBefore = m_newForbid;
    m_model.orderTaken(kind, allowed);
    ++m_ordersWaiting[kind];
    noteNewForbid(before);
    if (kind == PermissionModel::kData) {
        m_service->setDataConnectionPermission(allowed, client, responseOf(to), context);
    } else {
        m_service->setRoamingDataConnectionPermission(allowed, client, responseOf(to), context);
    }
    // Refused: the model, the start of a new forbid and the waiting count go back to what they
    // were, as if the order had never been given.
    if (request.state == Request::kAtOnce) {
        m_model = before;
        m_newForbid = newForbidBefore;
        --m_ordersWaiting[kind];
        return false;
    }
    request.state = Request::kTaken;
    return true;
}

// Marked as taken even if it was answered during the call; with kind -1 the answer is counted but
// tells the model nothing.
void ConnectionRig::query(int16_t client) {
    auto to = newRequest(-1, false);
    quorlane::RpcCallContext context(to, to);
    m_service->isNetworkRoamingPermitted(client, responseOf(to), context);
    m_requests.back()->state = Request::kTaken;
}

void ConnectionRig::wccConnect() {
    // Only the newest unresolved wish stays open. An earlier one counts as replaced, and being
    // told anything afterwards is a fault.
    for (WccConnect& earlier : m_wcc) {
        earlier.superseded = earlier.superseded || !earlier.resolved;
    }
    const std::size_t index = m_wcc.size();
    m_wcc.emplace_back();
    // The entry is complete before the service is called, since onTold() may come during the call
    // and looks it up by its index.
    m_wcc.back().sawConnecting = m_reported == PermissionModel::kConnecting;
    m_service->internetGatewayRequestConnect([this, index](uint8_t status) { onTold(index, status); });
}

void ConnectionRig::wccDisconnect() {
    m_peerAskedDisconnect = true;
    // True only during the call, when the peer's own disconnect is a valid reason to cancel a
    // waiting connect. m_peerAskedDisconnect lasts longer, until the next disconnectInternet
    // arrives and uses it up.
    m_inWccDisconnect = true;
    m_service->internetGatewayRequestDisconnect();
    m_inWccDisconnect = false;
}

std::size_t ConnectionRig::wccTold() const {
    std::size_t told = 0;
    for (const WccConnect& w : m_wcc) {
        told += static_cast<std::size_t>(w.told);
    }
    return told;
}

std::size_t ConnectionRig::unansweredRequests() const {
    return static_cast<std::size_t>(
        std::count_if(m_requests.begin(), m_requests.end(), [](const auto& r) { return r->answers == 0; }));
}

// Two statuses are acceptable: 4, if a disconnect was asked or is due, and 9, if a connect is just
// failing or no connect is due. Any other value is a fault.
void ConnectionRig::onTold(std::size_t index, uint8_t status) {
    WccConnect& w = m_wcc[index];
    const std::string which = "WCC connect " + std::to_string(index + 1) + " ";
    if (m_shutDown) {
        fault(which + "told after the shutdown");
    }
    if (++w.told > 1) {
        fault(which + "told " + std::to_string(w.told) + " times");
    }
    if (w.superseded) {
        fault(which + "told though a newer one took its place");
    }
    if (status == static_cast<uint8_t>(Connection::noCarrier)) {
        if (!m_inWccDisconnect && !m_model.mayDisconnect()) {
            fault(which + "told 4 (cancelled) with no disconnect asked or due");
        }
    } else if (status == static_cast<uint8_t>(Connection::internetNotAvailable)) {
        if (!m_connectFailing && m_model.connectDue()) {
            fault(which + "told 9 (not available) while the orders allow a connect");
        }
    } else {
        fault(which + "told " + std::to_string(status));
    }
    // Set even after a fault, so that finish() does not complain about the same wish a second
    // time.
    w.resolved = true;
}

// Goes by the last report as well as by the true state, because after a silent outcome the two can
// differ and the service knows only the report.
bool ConnectionRig::linkMayBeUp() const {
    return !PermissionModel::down(m_reported) || m_model.linkUpOrComing();
}

// Starts the clock only when the orders go from allowing the link to forbidding it. A further
// forbid while the clock runs does not push back its start.
void ConnectionRig::noteNewForbid(const PermissionModel& before) {
    if (!before.mayDisconnect() && m_model.mayDisconnect() && linkMayBeUp() && !m_newForbid) {
        m_newForbid = now();
    }
}

// As the modem service does: the answer, then the report of the link as it is.
void ConnectionRig::onStatusAsked(tarn::armi::Completion<> done) {
    // Posted, so that the answer and the report come after the service's call has returned.
    m_io->post([this, done] {
        done({});
        if (!m_shutDown) {
            reportStatus(m_model.status());
        }
    });
}

// The modem service reports "connecting" or "disconnecting" as soon as it is asked (the report
// reaches the service after its call, as over the socket).
void ConnectionRig::onModemCall(Call call) {
    const int held = static_cast<int>(call.held);
    ++m_calls[held];
    if (m_shutDown) {
        fault(std::string(kHeldName[held]) + " asked of the modem after the shutdown");
    }
    auto reportSoon = [this](uint8_t status) {
        m_io->post([this, status] {
            if (!m_shutDown) {
                reportStatus(status);
            }
        });
    };
    const uint64_t at = now();
    // Recorded before the call is judged, so faulty calls are in the counts and times as well.
    m_callTimes[held].push_back(at);
    if (call.held == Held::kConnect) {
        if (!m_model.mayConnect()) {
            fault("connectInternet asked of the modem while the orders do not allow a connect");
        }
        // A connect at the modem settles every wish that has not been replaced: from here on the
        // link's status tells its fate.
        for (WccConnect& w : m_wcc) {
            w.resolved = w.resolved || !w.superseded;
        }
        reportSoon(PermissionModel::kConnecting);
    } else if (call.held == Held::kDisconnect) {
        m_newForbid.reset();
        // The peer's request excuses one disconnect only. That call is checked neither against the
        // orders nor against the retry interval.
        call.byPeer = std::exchange(m_peerAskedDisconnect, false);
        if (!call.byPeer && !m_model.mayDisconnect()) {
            fault("disconnectInternet asked of the modem while the orders allow the link");
        }
        // The time runs from the answer to a disconnect after which the link was still reported as
        // not down. A second one sooner than kMinRetryMs would be hammering the modem.
        if (!call.byPeer && m_disconnectLeftUp && at - *m_disconnectLeftUp < kMinRetryMs) {
            fault("disconnectInternet asked again " + std::to_string(at - *m_disconnectLeftUp) +
                  " ms after the last one left the link up");
        }
        reportSoon(PermissionModel::kDisconnecting);
    } else if (call.held == Held::kSetData || call.held == Held::kSetRoaming) {
        const int kind = call.held == Held::kSetData ? PermissionModel::kData : PermissionModel::kRoaming;
        const auto& answered = m_setterAnswered[kind];
        // Only a forbid the service repeats by itself is limited. While a driver's order of that
        // kind waits for its answer, the setter may go out at once.
        if (!call.value && m_ordersWaiting[kind] == 0 && answered && at - *answered < kMinRetryMs) {
            fault(std::string(kHeldName[held]) + "(false) sent again " + std::to_string(at - *answered) +
                  " ms after the modem's last answer");
        }
    }
    m_held.push_back(std::move(call));
}

void ConnectionRig::answer(Call call, Outcome outcome) {
    // An outcome has three separate sides: the answer, the effect and the report. With kFailedTook
    // the call fails and yet takes effect; with kDoneNothingSilent it ends well, changes nothing
    // and no report follows.
    const bool fails =
        outcome == Outcome::kFailed || outcome == Outcome::kFailedSilent || outcome == Outcome::kFailedTook;
    const bool takes = outcome == Outcome::kDone || outcome == Outcome::kDoneSlowly ||
                       outcome == Outcome::kDoneSilent || outcome == Outcome::kFailedTook;
    const bool silent = outcome == Outcome::kDoneSilent || outcome == Outcome::kDoneNothingSilent ||
                        outcome == Outcome::kFailedSilent;
    if (call.held == Held::kSetData || call.held == Held::kSetRoaming) {
        const int kind = call.held == Held::kSetData ? PermissionModel::kData : PermissionModel::kRoaming;
        if (takes) {
            m_holds[kind] = call.value ? Permit::kYes : Permit::kNo;
        }
        // Tracks what the modem's answers let the service believe. A false that is done sets it; a
        // true that is done clears it, and so does a false that failed. A true that failed changes
        // nothing, as an earlier forbid may still be held.
        if (!fails || !call.value) {
            m_saysForbidHeld[kind] = !fails && !call.value;
        }
        m_setterAnswered[kind] = now();
    }
    // What the call did is so before its answer; the modem reports it after.
    const bool link = call.held == Held::kConnect || call.held == Held::kDisconnect;
    if (link && takes) {
        m_model.linkStatus(call.held == Held::kConnect
                               ? (outcome == Outcome::kDoneSlowly ? PermissionModel::kConnecting
                                  : m_model.roamingNetwork()      ? PermissionModel::kConnectedRoaming
                                                                  : PermissionModel::kConnected)
                               : (outcome == Outcome::kDoneSlowly ? PermissionModel::kDisconnecting
                                                                  : PermissionModel::kDisconnected));
    }
    // Goes by the report, which at this point does not yet show what this call did. The mark is
    // thus also set by a disconnect that worked, and reportStatus() removes it as soon as the link
    // is reported down.
    if (call.held == Held::kDisconnect && !PermissionModel::down(m_reported)) {
        m_disconnectLeftUp = now();
    }
    m_connectFailing = call.held == Held::kConnect && fails;
    // Valid only while the answer and the handlers it sets off run; onAnswer() and onTold() use
    // these to judge what the service does because of it. Both are cleared before the link report,
    // whose effects are not part of the answer.
    m_answering = Answering{call.held, call.value, !fails};
    call.answer(fails);
    settle();
    m_answering.reset();
    m_connectFailing = false;
    if (link) {
        linkIs(m_model.status(), silent);
    }
}

void ConnectionRig::answerOldest(Held held, Outcome outcome) {
    auto it = std::find_if(m_held.begin(), m_held.end(), [held](const Call& c) { return c.held == held; });
    if (it == m_held.end()) {
        return;
    }
    // Taken out of the queue before it is answered, because the answer may make the service ask
    // again and add to m_held.
    Call call = std::move(*it);
    m_held.erase(it);
    answer(std::move(call), outcome);
}

void ConnectionRig::drainModem() {
    // Calls that the answers set off are drained as well. The limit catches a service that asks
    // again after each answer, and clearing the rest lets the play go on.
    for (int round = 0; round < 1000 && !m_held.empty(); ++round) {
        Call call = std::move(m_held.front());
        m_held.pop_front();
        answer(std::move(call), Outcome::kDone);
    }
    if (!m_held.empty()) {
        fault("the modem calls never end");
        m_held.clear();
    }
}

// A second at a time, so that every bound is checked as time passes.
void ConnectionRig::passTime(unsigned seconds, bool drain) {
    // Each step moves the clock by 1 s and lets the timers that became due run before the check,
    // so passing 30 s makes 30 checks.
    for (unsigned second = 0; second < seconds && !m_shutDown; ++second) {
        tarn_time_advance_ms(1000);
        settle();
        if (drain) {
            drainModem();
        }
        check();
    }
}

void ConnectionRig::reportEvent(const std::function<void(TelSGServiceImpl&)>& deliver) {
    deliver(*m_service);
    settle();
}

// A silent change reaches only the model, and the service goes on believing the last report.
void ConnectionRig::linkIs(uint8_t status, bool silent) {
    m_model.linkStatus(status);
    if (!silent) {
        reportStatus(status);
    }
}

void ConnectionRig::reportStatus(uint8_t status) {
    // Rig and model are updated before the service hears of it, since the calls it makes in
    // reaction are judged against them.
    m_reported = status;
    m_model.linkReported(status);
    if (PermissionModel::down(status)) {
        m_disconnectLeftUp.reset();
    }
    if (status == PermissionModel::kConnecting) {
        // Whoever has seen the link being made need not be told any more, which finish() takes
        // into account.
        for (WccConnect& w : m_wcc) {
            w.sawConnecting = true;
        }
    }
    reportEvent([status](TelSGServiceImpl& service) {
        nad::ConnectionEvent ev(Events::EventIdInternetConnectionStatus);
        ev.getParcels().add<Connection>("status") = static_cast<Connection>(status);
        service.onNadEvent(ev);
    });
}

// What the modem holds; data not known is reported not permitted, as a bool can only say.
void ConnectionRig::reportPermissions() {
    const bool data = m_holds[PermissionModel::kData] == Permit::kYes;
    const Permit roaming = m_holds[PermissionModel::kRoaming];
    m_model.reported(PermissionModel::kData, data ? Permit::kYes : Permit::kNo);
    m_model.reported(PermissionModel::kRoaming, roaming);
    // A data permission the modem does not know goes out as false, so the service may take it for
    // a forbid. For roaming only an outright no counts, as unknown can be reported as such.
    m_saysForbidHeld[PermissionModel::kData] = !data;
    m_saysForbidHeld[PermissionModel::kRoaming] = roaming == Permit::kNo;
    reportEvent([data, roaming](TelSGServiceImpl& service) {
        nad::ConnectionEvent ev(Events::EventIdDataConnectionPermissionsReady);
        fillPermissions(ev.getParcels(), data, toNad(roaming));
        service.onNadEvent(ev);
    });
}

// The flag is set after dropTransactions(), so answers given while dropping are in order. The held
// calls are then answered as done, without touching the model, to show that a late modem answer
// brings no more calls or answers from the service.
void ConnectionRig::shutDown() {
    m_service->dropTransactions();
    m_shutDown = true;
    settle();
    while (!m_held.empty()) {
        Call call = std::move(m_held.front());
        m_held.pop_front();
        call.answer(false);
        settle();
    }
}

// Returns false once the service is shut down, also for the very action that does it, so the
// caller knows that further actions are pointless.
bool ConnectionRig::play(const Action& a) {
    if (m_shutDown) {
        return false;
    }
    // Noted before anything happens, so that faults and new requests carry this action's text.
    m_played.push_back(a.text());
    switch (a.kind) {
        case Action::kSetData:
        case Action::kSetRoaming:
            setPermission(a.kind == Action::kSetData ? PermissionModel::kData : PermissionModel::kRoaming,
                          a.flag, a.client);
            break;
        case Action::kOffline: {
            const PermissionModel before = m_model;
            // The model hears of it first, so that a disconnect asked during the service call is
            // already judged under the new mode.
            m_model.offline(a.flag);
            noteNewForbid(before);
            auto to = newRequest(-1, false);
            quorlane::RpcCallContext context(to, to);
            m_service->setOfflineMode(a.flag, a.client, responseOf(to), context);
            m_requests.back()->state = Request::kTaken;
            break;
        }
        case Action::kQuery:
            query(a.client);
            break;
        case Action::kWccConnect:
            wccConnect();
            break;
        case Action::kWccDisconnect:
            wccDisconnect();
            break;
        case Action::kAutoRound:
            m_service->autoconnectInternet();
            break;
        case Action::kPermissions:
            // Changes what the modem holds without any order from the driver, then reports it, so
            // the service has to notice a lost forbid from the report.
            m_holds[PermissionModel::kData] = a.flag ? Permit::kYes : Permit::kNo;
            m_holds[PermissionModel::kRoaming] = a.roaming;
            reportPermissions();
            break;
        case Action::kStatus:
            linkIs(a.status, false);
            break;
        case Action::kAccessPoint: {
            const bool roaming = a.flag;
            m_model.accessPoint(roaming);
            reportEvent([roaming](TelSGServiceImpl& service) {
                nad::ConnectionEvent ev(Events::EventIdInternetAccessPointChanged);
                fillAccessPoint(ev.getParcels(), "4G", roaming, "internet.example");
                service.onNadEvent(ev);
            });
            break;
        }
        case Action::kAnswer:
            answerOldest(a.held, a.outcome);
            break;
        case Action::kOther:
            if (a.shutdown) {
                shutDown();
                return false;
            } else {
                auto to = newRequest(-1, false);
                quorlane::RpcCallContext context(to, to);
                m_service->requestRemoveInternetAccessPoint(removedAccessPoint(), a.client, responseOf(to),
                                                            context);
                m_requests.back()->state = Request::kTaken;
            }
            break;
        case Action::kTime: {
            // Limits the time passed over a whole input. With 10 s left, an action of 60 s passes
            // 10 s and a later one passes none; the subtraction cannot wrap, as the sum never
            // exceeds the limit.
            const unsigned seconds = std::min(a.seconds, kMaxSecondsPerInput - m_secondsPassed);
            m_secondsPassed += seconds;
            passTime(seconds, false);
            break;
        }
        case Action::kDrain:
            drainModem();
            break;
    }
    settle();
    check();
    return true;
}

bool ConnectionRig::heldOn(std::initializer_list<Held> kinds) const {
    return std::any_of(m_held.begin(), m_held.end(), [kinds](const Call& c) {
        return std::find(kinds.begin(), kinds.end(), c.held) != kinds.end();
    });
}

// since: when the state to be bounded began (again after each fault).
void ConnectionRig::checkBound(bool holds, std::optional<uint64_t>& since, const std::string& what) {
    // A state that ends, even for one check, starts from zero the next time. Starting again after
    // a fault gives one fault per bound for a lasting state and not one per second.
    if (!holds) {
        since.reset();
        return;
    }
    const uint64_t at = now();
    if (!since) {
        since = at;
    } else if (at - *since > kBoundMs) {
        fault(what + " for " + std::to_string((at - *since) / 1000) + " s");
        since = at;
    }
}

void ConnectionRig::check() {
    if (m_shutDown) {
        return;
    }
    // Taking the link down waits for the connection queue, a forbid sent again for the
    // permissions queue.
    const bool connectionQueueWaits = heldOn({Held::kConnect, Held::kDisconnect, Held::kSetAccessPoint});
    const bool permissionsQueueWaits = heldOn({Held::kSetData, Held::kSetRoaming, Held::kRoamingQuery});
    // The back-off of the rule's disconnects belongs to one forbid.
    if (!m_model.mayDisconnect()) {
        m_disconnectLeftUp.reset();
    }
    // The shorter limit for a fresh forbid. It is dropped when the forbid is gone, the link is
    // down both in truth and by report, or a disconnect is held at the modem. While another call
    // blocks the queue, the clock is set to now, so kPromptMs counts from the moment the queue is
    // free.
    if (m_newForbid) {
        const bool knownDown = PermissionModel::down(m_reported) && !m_model.linkUpOrComing();
        if (!m_model.mayDisconnect() || knownDown || heldOn({Held::kDisconnect})) {
            m_newForbid.reset();
        } else if (connectionQueueWaits) {
            m_newForbid = now();
        } else if (now() - *m_newForbid > kPromptMs) {
            fault("a new forbid with no disconnect at the modem for " +
                  std::to_string((now() - *m_newForbid) / 1000) + " s, the link (status " +
                  std::to_string(m_model.status()) + ", reported " + std::to_string(m_reported) +
                  ") may be up");
            m_newForbid.reset();
        }
    }
    // The longer limit for a lasting state, measured by the true link. It also catches a link that
    // comes up later under an old forbid, which m_newForbid does not cover.
    checkBound(m_model.mustBeDown() && m_model.linkUpOrComing() && !connectionQueueWaits, m_upWhileForbidden,
               "link (status " + std::to_string(m_model.status()) +
                   ") up or being made while the orders forbid it, and no disconnect at the modem");
    for (auto kind : {PermissionModel::kData, PermissionModel::kRoaming}) {
        // Uses what the modem's answers and reports have said. A setting the modem dropped without
        // a word is not held against the service until a report shows it.
        checkBound(m_model.forbidStands(kind) && !m_saysForbidHeld[kind] && !permissionsQueueWaits,
                   m_forbidNotHeld[kind],
                   std::string(kind == PermissionModel::kData ? "data" : "roaming data") +
                       ": the driver's forbid not held by the modem, and not sent to it");
    }
}

void ConnectionRig::finish() {
    if (m_shutDown) {
        return;
    }
    m_played.push_back("finish");
    // Brings both sides to the same knowledge before the last wait: open calls are answered, then
    // the permissions and the true link status are reported, which makes up for silent outcomes,
    // and the calls this sets off are answered too.
    drainModem();
    reportPermissions();
    linkIs(m_model.status(), false);
    drainModem();
    check();
    // Twice the bound, with each call answered as done, so a state that stays wrong outlasts
    // checkBound()'s limit and the service has time for its retries.
    passTime(2 * kBoundMs / 1000, true);
    for (const auto& request : m_requests) {
        // Exactly one answer is due: 0 means a head unit left waiting, and 2 or more an answer
        // sent twice.
        if (request->answers != 1) {
            fault("\"" + request->what + "\" answered " + std::to_string(request->answers) + " times");
        }
    }
    for (std::size_t i = 0; i < m_wcc.size(); ++i) {
        const WccConnect& w = m_wcc[i];
        if (!w.superseded && !w.resolved && !w.sawConnecting) {
            fault("WCC connect " + std::to_string(i + 1) + " never told what became of it");
        }
    }
    if (m_model.mustBeDown() && m_model.linkUpOrComing()) {
        fault("the link (status " + std::to_string(m_model.status()) + ") is up at the end though forbidden");
    }
    for (auto kind : {PermissionModel::kData, PermissionModel::kRoaming}) {
        // Compares with what the modem truly holds, not with what it has said, since after the
        // report and the wait above the service has had all it needs to restore the forbid.
        if (m_model.forbidStands(kind) && m_holds[kind] != Permit::kNo) {
            fault(std::string(kind == PermissionModel::kData ? "data" : "roaming data") +
                  ": the driver's forbid is not what the modem holds at the end");
        }
    }
}

}  // namespace telsgtest
