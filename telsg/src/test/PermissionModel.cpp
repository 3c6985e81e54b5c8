#include "telsg/src/test/PermissionModel.h"

namespace telsgtest {

namespace {

// No below unknown below yes.
int rank(Permit value) {
    return value == Permit::kNo ? 0 : value == Permit::kUnknown ? 1 : 2;
}

// The stricter of two statements.
Permit stricter(Permit a, Permit b) {
    return rank(a) < rank(b) ? a : b;
}

}  // namespace

void PermissionModel::settingTaken(Kind kind, bool allowed) {
    Order& order = m_orders[kind];
    order.forbids = !allowed;
    ++order.waiting;
}

void PermissionModel::settingAnswered(Kind kind) {
    --m_orders[kind].waiting;
}

// A forbid that failed may have reached the modem all the same; a permit that failed changed nothing.
void PermissionModel::modemAnswered(Kind kind, bool allowed, bool taken) {
    Order& order = m_orders[kind];
    if (taken) {
        order.modem = allowed ? Permit::kYes : Permit::kNo;
    } else if (!allowed) {
        order.modem = Permit::kNo;
    }
}

// While a setting waits for its answer a report may only tighten: it may have been made before the
// modem had the setting.
void PermissionModel::modemSays(Order& order, Permit value) {
    order.modem = order.waiting == 0 ? value : stricter(order.modem, value);
}

void PermissionModel::reported(Permit data, Permit roaming) {
    modemSays(m_orders[kData], data);
    modemSays(m_orders[kRoaming], roaming);
}

Permit PermissionModel::inForce(Kind kind) const {
    const Order& order = m_orders[kind];
    return order.forbids ? Permit::kNo : order.modem;
}

bool PermissionModel::forbidden() const {
    return m_offline || inForce(kData) == Permit::kNo || (roamingNow() && inForce(kRoaming) != Permit::kYes);
}

bool PermissionModel::connectAllowed() const {
    return !m_offline && inForce(kData) == Permit::kYes &&
           (!roamingNow() || inForce(kRoaming) == Permit::kYes);
}

bool PermissionModel::linkUpOrComing() const {
    switch (m_status) {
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

}  // namespace telsgtest
