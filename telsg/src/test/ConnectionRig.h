// The telephone service with a modem that holds every call until told how to answer it, played by
// the actions of ConnectionSteps.h and checked after every action and every second that passes
// against the driver's expectations (PermissionModel.h), the modem misbehaving or not. The modem
// answers as the modem service does: a connect or disconnect is reported "connecting" or
// "disconnecting" at once, its answer may be done or failed, may take effect or not, and the link's
// status may follow or never come. The rig keeps what is (the link, the permissions the modem holds)
// apart from what the modem said. Checked:
// - no connect is asked of the modem while the orders in force forbid a link;
// - no disconnect reaches the modem while no order forbids the link, unless the WCC peer asked;
// - no disconnect of the rule's own sooner than kMinRetry after the last one (the peer's too) was
//   answered while the link was not reported down, and no forbid sent again by the service sooner
//   than kMinRetry after the modem's last answer to a setting of its kind;
// - the link up or being made under a forbid for longer than kBound, without a call at the modem
//   the connection queue waits on; a forbid that stands, not held by the modem as far as it said,
//   for longer than kBound without a call at the modem the permissions queue waits on;
// - a new forbid while the link may be up with no disconnect at the modem for longer than kPrompt,
//   without a call at the modem the connection queue waits on;
// - every head-unit request is answered once, every WCC connect told at most once and truly, and
//   only the newest of those waiting; nothing at all after the shutdown;
// at the end (the modem answers everything and reports what is, and time passes): every request
// answered, every WCC connect resolved, the link down where the orders forbid it, and every forbid
// that stands held by the modem.
// Everything runs on the calling thread: the broker's own loop thread is parked while the rig lives.
// Time passes on the time seam's clock (the rig moves it on), which the service's retries use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "proxies/DiagnosticProxy.h"
#include "proxies/HuAdapterProxy.h"
#include "proxies/NadAdapterProxy.h"
#include "proxies/WlanConfProxy.h"
#include "quorlane/RpcServiceBroker.h"
#include "telsg/src/TelSGServiceImpl.h"
#include "telsg/src/test/ConnectionSteps.h"
#include "telsg/src/test/PermissionModel.h"
#include "util/TimeScale.h"

namespace telsgtest {

class ConnectionRig {
public:
    ConnectionRig();
    ~ConnectionRig();
    ConnectionRig(const ConnectionRig&) = delete;
    ConnectionRig& operator=(const ConnectionRig&) = delete;

    // Plays one action and checks; false once the service was shut down (later actions do nothing).
    bool play(const Action& action);
    // The modem answers everything and reports what is, time passes, then the checks of the end.
    void finish();
    // The faults found so far, one text each.
    const std::vector<std::string>& faults() const { return m_faults; }
    // The actions played and the faults, for a report.
    std::string transcript() const;
    const PermissionModel& model() const { return m_model; }
    // The link as it is: up or being made.
    bool linkUpOrComing() const { return m_model.linkUpOrComing(); }
    std::size_t modemCalls(Held held) const { return m_calls[static_cast<int>(held)]; }
    // The seam clock's times at which the modem was asked each call of a kind.
    const std::vector<uint64_t>& callTimes(Held held) const { return m_callTimes[static_cast<int>(held)]; }

    // Requests outside the actions (for tests of bounds): the outcome of a setting, true when taken.
    bool setPermission(PermissionModel::Kind kind, bool allowed, int16_t client);
    void query(int16_t client);
    void wccConnect();
    void wccDisconnect();
    std::size_t wccTold() const;
    std::size_t unansweredRequests() const;

    // The time actions of one input let at most this much pass (the seam's clock only moves on).
    static constexpr unsigned kMaxSecondsPerInput = 600;

private:
    class Modem;
    class AnswerCount;
    struct Request;
    struct WccConnect;
    struct Call {
        Held held;
        bool value;           // a setter's
        bool byPeer = false;  // a disconnect the WCC peer asked for
        std::function<void(bool fails)> answer;
    };
    // The modem's answer being given.
    struct Answering {
        Held held;
        bool value;
        bool done;
    };

    void settle();
    void fault(const std::string& text);
    void check();
    void checkBound(bool holds, std::optional<uint64_t>& since, const std::string& what);
    void onModemCall(Call call);
    // The modem service is asked for the link's status: answered at once, the status reported.
    void onStatusAsked(tarn::armi::Completion<> done);
    // Up, being made or being taken down, as it is or as the modem said last.
    bool linkMayBeUp() const;
    // The driver's order or offline mode, just applied to the model, forbids a link where before
    // none was forbidden: it is to reach the modem within kPrompt.
    void noteNewForbid(const PermissionModel& before);
    void answer(Call call, Outcome outcome);
    void answerOldest(Held held, Outcome outcome);
    void drainModem();
    void passTime(unsigned seconds, bool drain);
    // The link is so from now on, and the modem says it (unless silent).
    void linkIs(uint8_t status, bool silent);
    // The modem's status report, whatever the link is.
    void reportStatus(uint8_t status);
    void reportPermissions();
    void reportEvent(const std::function<void(TelSGServiceImpl&)>& deliver);
    bool heldOn(std::initializer_list<Held> kinds) const;
    static uint64_t now();
    std::shared_ptr<AnswerCount> newRequest(int kind, bool allowed);
    quorlane::RpcDeferredResponse responseOf(const std::shared_ptr<AnswerCount>& to);
    void onAnswer(Request& request);
    void onTold(std::size_t index, uint8_t status);
    void shutDown();

    // The service's retries wait their full pauses, whatever TARN_TIME_SCALE says.
    util::ScopedTimeScale m_realPauses{1.0};
    std::shared_ptr<quorlane::RpcServiceBroker> m_broker;
    std::shared_ptr<boost::asio::io_service> m_io;
    std::promise<void> m_parked;
    std::promise<void> m_unpark;
    std::shared_ptr<Modem> m_modem;
    std::shared_ptr<HuAdapterProxy> m_hu;
    std::shared_ptr<DiagnosticProxy> m_diagnostic;
    std::shared_ptr<WlanConfProxy> m_wlan;
    bool m_userRequest = false;
    std::shared_ptr<TelSGServiceImpl> m_service;

    PermissionModel m_model;
    // What is at the modem: the link (in the model), and the permissions it holds.
    Permit m_holds[2] = {Permit::kYes, Permit::kYes};
    // What the modem said last: the link's status, and whether it holds a forbid of each kind.
    uint8_t m_reported = PermissionModel::kDisconnected;
    bool m_saysForbidHeld[2] = {false, false};
    std::deque<Call> m_held;
    std::size_t m_calls[kHeldKinds] = {};
    std::vector<uint64_t> m_callTimes[kHeldKinds];
    std::optional<Answering> m_answering;
    int m_ordersWaiting[2] = {0, 0};
    std::optional<uint64_t> m_disconnectLeftUp;  // a disconnect answered, the link not reported down
    std::optional<uint64_t> m_setterAnswered[2];
    std::optional<uint64_t> m_upWhileForbidden;
    std::optional<uint64_t> m_forbidNotHeld[2];
    std::optional<uint64_t> m_newForbid;  // a new forbid with no disconnect at the modem yet
    unsigned m_secondsPassed = 0;
    std::vector<std::unique_ptr<Request>> m_requests;
    std::vector<WccConnect> m_wcc;
    bool m_peerAskedDisconnect = false;
    bool m_inWccDisconnect = false;
    bool m_connectFailing = false;
    bool m_shutDown = false;
    std::vector<std::string> m_played;
    std::vector<std::string> m_faults;
};

}  // namespace telsgtest
