// What the driver's orders allow, kept apart from the telephone service: the last setting the
// service took for mobile data and for roaming data and what became of it at the modem, offline
// mode, and what the modem reported (its permissions, the network's roaming and the link).
// Written from the rule as the head unit sees it, so that the service is checked against it and
// not against its own computation.
#pragma once

#include <cstdint>

namespace telsgtest {

// A permission as the modem and the head unit state it.
enum class Permit : uint8_t { kUnknown, kNo, kYes };

class PermissionModel {
public:
    enum Kind : uint8_t { kData = 0, kRoaming = 1 };

    // The service took a setting of the head unit (it was not refused).
    void settingTaken(Kind kind, bool allowed);
    // The head unit got the answer of a setting the service took.
    void settingAnswered(Kind kind);
    // The modem answered a call of the setter with this value: taken, or failed.
    void modemAnswered(Kind kind, bool allowed, bool taken);
    // The modem's permission report.
    void reported(Permit data, Permit roaming);
    void offline(bool on) { m_offline = on; }
    void accessPoint(bool roaming) { m_roamingNetwork = roaming; }
    void linkStatus(uint8_t status) { m_status = status; }

    // The permission in force: a forbid of the driver from the moment it was taken until its next
    // setting, else what the modem holds as far as it told.
    Permit inForce(Kind kind) const;
    bool roamingNetwork() const { return m_roamingNetwork; }
    bool roamingNow() const { return m_roamingNetwork || m_status == kConnectedRoaming; }
    bool orderForbids(Kind kind) const { return m_orders[kind].forbids; }
    Permit modemHolds(Kind kind) const { return m_orders[kind].modem; }
    // A link up or being made is to be taken down.
    bool forbidden() const;
    // A connect may be asked of the modem.
    bool connectAllowed() const;
    uint8_t status() const { return m_status; }
    bool linkUpOrComing() const;
    // Settings taken and not answered.
    int waiting(Kind kind) const { return m_orders[kind].waiting; }

    static constexpr uint8_t kDisconnected = 0;
    static constexpr uint8_t kDisconnecting = 1;
    static constexpr uint8_t kConnected = 2;
    static constexpr uint8_t kConnecting = 3;
    static constexpr uint8_t kConnectedRoaming = 13;

private:
    struct Order {
        bool forbids = false;
        int waiting = 0;
        Permit modem = Permit::kUnknown;  // the modem's, from its reports and the settings it answered
    };
    void modemSays(Order& order, Permit value);

    Order m_orders[2];
    bool m_offline = false;
    bool m_roamingNetwork = false;
    uint8_t m_status = kDisconnected;
};

}  // namespace telsgtest
