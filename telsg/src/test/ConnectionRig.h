// The telephone service with a modem that holds every call until told to answer it, played by the
// actions of ConnectionSteps.h and checked against PermissionModel after every action, answers held
// or not:
// - no connect is asked of the modem while the model does not allow one;
// - no disconnect reaches the modem while the model allows the link, unless the WCC peer asked;
// - no link is up or being made while the model forbids it, unless a disconnect is at the modem,
//   the connection queue waits on the modem, or the service gave up after three failed disconnects
//   since the modem's last report;
// - every head-unit request is answered once, every WCC connect told at most once and truly, and
//   only the newest of those waiting; nothing at all after the shutdown;
// at the end: every request answered, every WCC connect resolved (told, its connect at the modem,
// or the link reported coming up meanwhile), and a forbid in force held by the modem.
// Everything runs on the calling thread: the broker's own loop thread is parked while the rig lives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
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
    // Every held call answered, then the checks of the end.
    void finish();
    // The faults found so far, one text each.
    const std::vector<std::string>& faults() const { return m_faults; }
    // The actions played and the faults, for a report.
    std::string transcript() const;
    const PermissionModel& model() const { return m_model; }
    // The modem's link as it reported it last: up or being made.
    bool linkUpOrComing() const { return m_model.linkUpOrComing(); }
    std::size_t modemCalls(Held held) const { return m_calls[static_cast<int>(held)]; }

    // Requests outside the actions (for tests of bounds): the outcome of a setting, true when taken.
    bool setPermission(PermissionModel::Kind kind, bool allowed, int16_t client);
    void query(int16_t client);
    void wccConnect();
    void wccDisconnect();
    std::size_t wccTold() const;
    std::size_t unansweredRequests() const;

private:
    class Modem;
    class AnswerCount;
    struct Request;
    struct WccConnect;
    struct Call {
        Held held;
        bool value;  // a setter's
        std::function<void(bool fails)> answer;
    };

    void settle();
    void fault(const std::string& text);
    void check();
    void onModemCall(Call call);
    void answer(Call call, bool fails, bool connecting);
    void answerOldest(Held held, bool fails, bool connecting);
    void drainModem();
    void report(uint8_t status);
    void reportEvent(const std::function<void(TelSGServiceImpl&)>& deliver);
    std::shared_ptr<AnswerCount> newRequest(int kind);
    quorlane::RpcDeferredResponse responseOf(const std::shared_ptr<AnswerCount>& to);
    void onAnswer(Request& request);
    void onTold(std::size_t index, uint8_t status);
    void shutDown();

    util::ScopedTimeScale m_noTimerRounds{1000.0};  // the service's timers never fire while it plays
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
    std::deque<Call> m_held;
    std::size_t m_calls[kHeldKinds] = {};
    std::vector<std::unique_ptr<Request>> m_requests;
    std::vector<WccConnect> m_wcc;
    bool m_peerAskedDisconnect = false;
    bool m_inWccDisconnect = false;
    bool m_connectFailing = false;
    int m_failedDisconnects = 0;  // since the modem's last report
    bool m_shutDown = false;
    std::vector<std::string> m_played;
    std::vector<std::string> m_faults;
};

}  // namespace telsgtest
