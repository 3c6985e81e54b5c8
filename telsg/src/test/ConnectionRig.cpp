#include "telsg/src/test/ConnectionRig.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "proxies/NadEvents.h"
#include "rpc/fuzz/StreamFrames.h"
#include "telsg/src/test/ModemReports.h"

namespace telsgtest {

using Connection = nad::InternetConnectionStatus;
using Events = nad::ConnectionEvents;

// The modem: every call the rule concerns is held until the rig answers it.
class ConnectionRig::Modem : public NadAdapterProxy {
public:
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
        m_rig.onModemCall({Held::kRoamingQuery, false, [done](bool fails) {
                               done(nad::RoamingPermissionStatus::PERMITTED, outcome(fails));
                           }});
    }
    void setInternetAccessPoint(const ProviderConnectionConfiguration&,
                                tarn::armi::Completion<nad::Status> done) override {
        m_rig.onModemCall(
            {Held::kSetAccessPoint, false, [done](bool fails) { done(nad::Status::Ok, outcome(fails)); }});
    }

private:
    static tarn::armi::ErrorCode outcome(bool fails) {
        return fails ? tarn::armi::wireError(EPIPE) : tarn::armi::ErrorCode();
    }
    void hold(Held held, bool value, tarn::armi::Completion<> done) {
        m_rig.onModemCall({held, value, [done](bool fails) { done(outcome(fails)); }});
    }

    ConnectionRig& m_rig;
};

// A head-unit request's own connection: counts its answers.
class ConnectionRig::AnswerCount : public quorlanefuzz::SinkTransport {
public:
    AnswerCount(ConnectionRig& rig, Request& request, const std::shared_ptr<boost::asio::io_service>& io)
        : SinkTransport(io, 6), m_rig(rig), m_request(request) {}
    void sendMessage(const std::shared_ptr<quorlane::transport::RpcMessageBuffer>&) override {
        m_rig.onAnswer(m_request);
    }

private:
    ConnectionRig& m_rig;
    Request& m_request;
};

struct ConnectionRig::Request {
    enum State { kCalling, kAtOnce, kTaken };
    int kind = -1;  // a PermissionModel::Kind for a setting
    State state = kCalling;
    int answers = 0;
    std::string what;
    std::shared_ptr<AnswerCount> transport;
};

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
    iap.connectionSettings.isset.accessPointName = true;
    iap.isConfigured = true;
    iap.isset.accessPointID = iap.isset.connectionSettings = iap.isset.isConfigured = true;
    return iap;
}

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
    m_service->registerService(3);
    m_service->setAutoIapConnectionParams({true, true, true, ""});
    settle();
}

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

void ConnectionRig::settle() {
    m_io->poll();
}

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

std::shared_ptr<ConnectionRig::AnswerCount> ConnectionRig::newRequest(int kind) {
    m_requests.push_back(std::make_unique<Request>());
    Request& request = *m_requests.back();
    request.kind = kind;
    request.what = m_played.empty() ? "request" : m_played.back();
    request.transport = std::make_shared<AnswerCount>(*this, request, m_io);
    return request.transport;
}

quorlane::RpcDeferredResponse ConnectionRig::responseOf(const std::shared_ptr<AnswerCount>& to) {
    return quorlane::RpcDeferredResponse{3, static_cast<int32_t>(m_requests.size()), to};
}

void ConnectionRig::onAnswer(Request& request) {
    if (m_shutDown) {
        fault("\"" + request.what + "\" answered after the shutdown");
    }
    if (++request.answers > 1) {
        fault("\"" + request.what + "\" answered " + std::to_string(request.answers) + " times");
        return;
    }
    if (request.state == Request::kCalling) {
        request.state = Request::kAtOnce;  // a setting answered at once was refused
    } else if (request.kind >= 0) {
        m_model.settingAnswered(static_cast<PermissionModel::Kind>(request.kind));
    }
}

bool ConnectionRig::setPermission(PermissionModel::Kind kind, bool allowed, int16_t client) {
    auto to = newRequest(kind);
    Request& request = *m_requests.back();
    quorlane::RpcCallContext context(to, to);
    // Taken until it turns out refused: what the taking sets off sees the model with it.
    const PermissionModel before = m_model;
    m_model.settingTaken(kind, allowed);
    if (kind == PermissionModel::kData) {
        m_service->setDataConnectionPermission(allowed, client, responseOf(to), context);
    } else {
        m_service->setRoamingDataConnectionPermission(allowed, client, responseOf(to), context);
    }
    if (request.state == Request::kAtOnce) {
        m_model = before;
        return false;
    }
    request.state = Request::kTaken;
    return true;
}

void ConnectionRig::query(int16_t client) {
    auto to = newRequest(-1);
    quorlane::RpcCallContext context(to, to);
    m_service->isNetworkRoamingPermitted(client, responseOf(to), context);
    m_requests.back()->state = Request::kTaken;
}

void ConnectionRig::wccConnect() {
    for (WccConnect& earlier : m_wcc) {
        earlier.superseded = earlier.superseded || !earlier.resolved;
    }
    const std::size_t index = m_wcc.size();
    m_wcc.emplace_back();
    m_wcc.back().sawConnecting = m_model.status() == PermissionModel::kConnecting;
    m_service->internetGatewayRequestConnect([this, index](uint8_t status) { onTold(index, status); });
}

void ConnectionRig::wccDisconnect() {
    m_peerAskedDisconnect = true;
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
        if (!m_inWccDisconnect && !m_model.forbidden()) {
            fault(which + "told 4 (cancelled) with no disconnect asked or due");
        }
    } else if (status == static_cast<uint8_t>(Connection::internetNotAvailable)) {
        if (!m_connectFailing && m_model.connectAllowed()) {
            fault(which + "told 9 (not available) while the orders allow a connect");
        }
    } else {
        fault(which + "told " + std::to_string(status));
    }
    w.resolved = true;
}

void ConnectionRig::onModemCall(Call call) {
    const int held = static_cast<int>(call.held);
    ++m_calls[held];
    if (m_shutDown) {
        fault(std::string(kHeldName[held]) + " asked of the modem after the shutdown");
    }
    if (call.held == Held::kConnect) {
        if (!m_model.connectAllowed()) {
            fault("connectInternet asked of the modem while the orders do not allow a connect");
        }
        for (WccConnect& w : m_wcc) {
            w.resolved = w.resolved || !w.superseded;
        }
    } else if (call.held == Held::kDisconnect) {
        if (!m_model.forbidden() && !m_peerAskedDisconnect) {
            fault("disconnectInternet asked of the modem while the orders allow the link");
        }
        m_peerAskedDisconnect = false;
    }
    m_held.push_back(std::move(call));
}

void ConnectionRig::answer(Call call, bool fails, bool connecting) {
    switch (call.held) {
        case Held::kSetData:
            m_model.modemAnswered(PermissionModel::kData, call.value, !fails);
            break;
        case Held::kSetRoaming:
            m_model.modemAnswered(PermissionModel::kRoaming, call.value, !fails);
            break;
        case Held::kDisconnect:
            m_failedDisconnects += fails ? 1 : 0;
            break;
        default:
            break;
    }
    m_connectFailing = call.held == Held::kConnect && fails;
    call.answer(fails);
    m_connectFailing = false;
    settle();
    if (fails) {
        return;
    }
    // As the modem reports its link after its answer.
    if (call.held == Held::kConnect) {
        report(connecting                 ? PermissionModel::kConnecting
               : m_model.roamingNetwork() ? PermissionModel::kConnectedRoaming
                                          : PermissionModel::kConnected);
    } else if (call.held == Held::kDisconnect) {
        report(PermissionModel::kDisconnected);
    }
}

void ConnectionRig::answerOldest(Held held, bool fails, bool connecting) {
    auto it = std::find_if(m_held.begin(), m_held.end(), [held](const Call& c) { return c.held == held; });
    if (it == m_held.end()) {
        return;
    }
    Call call = std::move(*it);
    m_held.erase(it);
    answer(std::move(call), fails, connecting);
}

void ConnectionRig::drainModem() {
    for (int round = 0; round < 1000 && !m_held.empty(); ++round) {
        Call call = std::move(m_held.front());
        m_held.pop_front();
        answer(std::move(call), false, false);
    }
    if (!m_held.empty()) {
        fault("the modem calls never end");
        m_held.clear();
    }
}

void ConnectionRig::reportEvent(const std::function<void(TelSGServiceImpl&)>& deliver) {
    m_failedDisconnects = 0;
    deliver(*m_service);
    settle();
}

void ConnectionRig::report(uint8_t status) {
    m_model.linkStatus(status);
    if (status == PermissionModel::kConnecting) {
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

bool ConnectionRig::play(const Action& a) {
    if (m_shutDown) {
        return false;
    }
    m_played.push_back(a.text());
    switch (a.kind) {
        case Action::kSetData:
        case Action::kSetRoaming:
            setPermission(a.kind == Action::kSetData ? PermissionModel::kData : PermissionModel::kRoaming,
                          a.flag, a.client);
            break;
        case Action::kOffline: {
            m_model.offline(a.flag);
            auto to = newRequest(-1);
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
        case Action::kPermissions: {
            const bool data = a.flag;
            const Permit roaming = a.roaming;
            m_model.reported(data ? Permit::kYes : Permit::kNo, roaming);
            reportEvent([data, roaming](TelSGServiceImpl& service) {
                nad::ConnectionEvent ev(Events::EventIdDataConnectionPermissionsReady);
                fillPermissions(ev.getParcels(), data, toNad(roaming));
                service.onNadEvent(ev);
            });
            break;
        }
        case Action::kStatus:
            report(a.status);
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
            answerOldest(a.held, a.flag, a.connecting);
            break;
        case Action::kOther:
            if (a.shutdown) {
                shutDown();
                return false;
            } else {
                auto to = newRequest(-1);
                quorlane::RpcCallContext context(to, to);
                m_service->requestRemoveInternetAccessPoint(removedAccessPoint(), a.client, responseOf(to),
                                                            context);
                m_requests.back()->state = Request::kTaken;
            }
            break;
        case Action::kDrain:
            drainModem();
            break;
    }
    settle();
    check();
    return true;
}

void ConnectionRig::check() {
    if (m_shutDown) {
        return;
    }
    auto heldNow = [this](Held held) {
        return std::any_of(m_held.begin(), m_held.end(), [held](const Call& c) { return c.held == held; });
    };
    const bool connectHeld = heldNow(Held::kConnect);
    const bool takenDown = heldNow(Held::kDisconnect);
    // A disconnect may wait in the connection queue behind a call at the modem.
    const bool queueWaits = connectHeld || heldNow(Held::kSetAccessPoint);
    const bool gaveUp = m_failedDisconnects >= 3;
    if (m_model.forbidden() && (m_model.linkUpOrComing() || connectHeld) && !takenDown && !queueWaits &&
        !gaveUp) {
        fault("link (status " + std::to_string(m_model.status()) +
              ") up or being made while the orders forbid it, and no disconnect on its way");
    }
}

void ConnectionRig::finish() {
    if (m_shutDown) {
        return;
    }
    m_played.push_back("finish");
    drainModem();
    settle();
    check();
    for (const auto& request : m_requests) {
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
    for (auto kind : {PermissionModel::kData, PermissionModel::kRoaming}) {
        if (m_model.orderForbids(kind) && m_model.modemHolds(kind) != Permit::kNo) {
            fault(std::string(kind == PermissionModel::kData ? "data" : "roaming data") +
                  ": the driver's forbid is not what the modem holds at the end");
        }
    }
}

}  // namespace telsgtest
