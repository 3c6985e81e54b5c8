/*
 * Keeps the driver's orders, the modem's reports and the link's state, and derives from them
 * whether a link may or must not be up. An order waits from orderTaken() to orderAnswered();
 * inForce() then prefers it to the modem's report, and the queries combine that with offline mode,
 * roaming and the waiting forbids.
 */
#include "telsg/src/test/PermissionModel.h"

#include <algorithm>

namespace telsgtest {

void PermissionModel::orderTaken(Kind kind, bool allowed) {
    m_waiting[kind].push_back(allowed);
}

// An answer is matched by its value, not by age: with a permit and then a forbid waiting, an
// answered forbid leaves the permit waiting. A failed permit leaves the order before it in force.
void PermissionModel::orderAnswered(Kind kind, bool allowed, bool succeeded) {
    auto& waiting = m_waiting[kind];
    auto it = std::find(waiting.begin(), waiting.end(), allowed);
    if (it != waiting.end()) {
        waiting.erase(it);
    }
    if (!allowed || succeeded) {
        m_order[kind] = allowed ? Permit::kYes : Permit::kNo;
    }
}

Permit PermissionModel::inForce(Kind kind) const {
    return m_order[kind] != Permit::kUnknown ? m_order[kind] : m_reported[kind];
}

bool PermissionModel::waitingForbid(Kind kind) const {
    return std::find(m_waiting[kind].begin(), m_waiting[kind].end(), false) != m_waiting[kind].end();
}

// Unknown data does not allow a link, yet mustBeDown() does not forbid one for it, so before any
// report or order both mayConnect() and mustBeDown() are false.
bool PermissionModel::allows(Permit data, Permit roaming) const {
    return !m_offline && data == Permit::kYes && (!roamingNow() || roaming == Permit::kYes);
}

bool PermissionModel::mayConnect() const {
    return allows(inForce(kData), inForce(kRoaming));
}

bool PermissionModel::connectDue() const {
    return mayConnect() && !waitingForbid(kData) && !(roamingNow() && waitingForbid(kRoaming));
}

bool PermissionModel::mayDisconnect() const {
    return mustBeDown() || waitingForbid(kData) || (roamingNow() && waitingForbid(kRoaming));
}

// Data not known either way forbids nothing (the modem has not said yet); roaming data not known
// to be permitted forbids a link while roaming.
bool PermissionModel::mustBeDown() const {
    return m_offline || inForce(kData) == Permit::kNo || (roamingNow() && inForce(kRoaming) != Permit::kYes);
}

bool PermissionModel::forbidStands(Kind kind) const {
    return m_order[kind] == Permit::kNo && m_waiting[kind].empty();
}

bool PermissionModel::upOrComing(uint8_t status) {
    switch (status) {
        case kConnected:
        case kConnecting:
        case kConnectedRoaming:
        case 14:  // connected, low data rate
        case 16:  // connected, not every access point
            return true;
        default:
            return false;
    }
}

// Status 1 keeps what the link said last: after 13 it still counts as roaming while being taken
// down, and a following 0 ends that.
void PermissionModel::linkReported(uint8_t status) {
    if (status != kDisconnecting) {
        m_roamingLink = status == kConnectedRoaming;
    }
}

bool PermissionModel::linkUpOrComing() const {
    return upOrComing(m_status);
}

}  // namespace telsgtest
