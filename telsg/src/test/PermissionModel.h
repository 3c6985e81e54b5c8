// What the driver expects of the car's mobile data, written from the driver's side and not from
// the telephone service's:
// 1. The driver's last order of each kind (mobile data, roaming data, offline mode) holds from the
//    moment it is answered until the next one, whatever the modem reports or answers meanwhile. A
//    forbid is an order whatever its answer; a permit is one when it was answered with success (else
//    the driver was told it failed, and the order before it holds). Before the driver's first order
//    of a kind the modem's reports of it stand for the order. While an order waits for its answer,
//    it may already be applied if it forbids.
// 2. A link is never up or coming up while an order forbids it for longer than kBound; time during
//    which the modem holds a call that taking the link down has to wait for does not count. While
//    roaming (the access point says so, or the link said so last, being taken down or not) a link
//    needs roaming data permitted.
// 3. A disconnect or a forbid that did not take is tried again, with back-off, until it takes: no
//    sooner than kMinRetry after the modem answered the last try, and so that the modem holds a
//    forbid in force, as far as it said, at most kBound after it last said otherwise. The back-off
//    belongs to one forbid: once no order forbids the link, the next forbid starts afresh.
// 4. A new forbid (an order of the driver that forbids a link where none did, offline mode
//    included) reaches the modem within kPrompt, whatever came before: a link that may be up (the
//    modem has not said it is down) is taken down at once; only a call at the modem that taking it
//    down has to wait for holds it back.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

namespace telsgtest {

// A permission as the modem and the head unit state it.
enum class Permit : uint8_t { kUnknown, kNo, kYes };

class PermissionModel {
public:
    enum Kind : uint8_t { kData = 0, kRoaming = 1 };

    static constexpr std::chrono::milliseconds kBound{std::chrono::seconds(90)};
    static constexpr std::chrono::milliseconds kMinRetry{std::chrono::seconds(1)};
    static constexpr std::chrono::milliseconds kPrompt{std::chrono::seconds(5)};

    // The driver's order was taken (not refused at once), and later answered.
    void orderTaken(Kind kind, bool allowed);
    void orderAnswered(Kind kind, bool allowed, bool succeeded);
    void offline(bool on) { m_offline = on; }
    // The modem's report of a permission.
    void reported(Kind kind, Permit value) { m_reported[kind] = value; }
    void accessPoint(bool roaming) { m_roamingNetwork = roaming; }
    // The link as it is, and as the modem reported it.
    void linkStatus(uint8_t status) { m_status = status; }
    void linkReported(uint8_t status);

    // A connect may be asked of the modem: the orders in force allow a link.
    bool mayConnect() const;
    // Every order in force or waiting allows a link.
    bool connectDue() const;
    // The orders in force, or one waiting, forbid the link.
    bool mayDisconnect() const;
    // The orders in force forbid the link.
    bool mustBeDown() const;
    // A forbid of kind is in force and no order of kind waits.
    bool forbidStands(Kind kind) const;
    bool linkUpOrComing() const;
    bool roamingNetwork() const { return m_roamingNetwork; }
    uint8_t status() const { return m_status; }

    static constexpr uint8_t kDisconnected = 0;
    static constexpr uint8_t kDisconnecting = 1;
    static constexpr uint8_t kConnected = 2;
    static constexpr uint8_t kConnecting = 3;
    static constexpr uint8_t kConnectedRoaming = 13;
    // Up or being made (not while the modem says it is taking the link down).
    static bool upOrComing(uint8_t status);
    // Neither up, nor being made, nor being taken down.
    static bool down(uint8_t status) { return !upOrComing(status) && status != kDisconnecting; }

private:
    Permit inForce(Kind kind) const;
    bool waitingForbid(Kind kind) const;
    bool roamingNow() const { return m_roamingNetwork || m_roamingLink; }
    bool allows(Permit data, Permit roaming) const;

    Permit m_order[2] = {Permit::kUnknown, Permit::kUnknown};  // unknown: no order yet
    Permit m_reported[2] = {Permit::kUnknown, Permit::kUnknown};
    std::vector<bool> m_waiting[2];  // orders taken and not answered: allowed
    bool m_offline = false;
    bool m_roamingNetwork = false;
    bool m_roamingLink = false;
    uint8_t m_status = kDisconnected;
};

}  // namespace telsgtest
