// Value records that RDP command events and responses carry.
#pragma once

#include <cstdint>
#include <string>

#include "bt/BtAddress.h"
#include "bt/RemoteDevice.h"
#include "hu/src/RdpParam.h"

// Copies text into a character array, cut to its size minus one, always terminated.
template <std::size_t N>
void copyText(char (&field)[N], const std::string& text) {
    // With N = 5, "ABCDEF" is stored as "ABCD" plus the terminator. The limit counts bytes, so a
    // multi-byte character at the end can be split.
    const std::size_t n = text.size() < N - 1 ? text.size() : N - 1;
    text.copy(field, n);
    // std::string::copy writes no terminator, so it is added here; n is at most N - 1 and stays
    // inside the array.
    field[n] = '\0';
}

struct RdpInitData {
    std::string identification;
    std::string type;
    std::string protocolVersion;

    std::string toString() const {
        return "identification[" + identification + "] type[" + type + "] protocol[" + protocolVersion + "]";
    }
};

struct RdpCharset {
    RdpCharset() = default;
    explicit RdpCharset(std::string name) : characterSet(std::move(name)) {}
    std::string characterSet;
};

// An empty passkey selects the shorter +RAUT line, with address and type only.
struct RdpAuthData {
    bt::BtAddress bdAddr;
    RdpParam::AutType autType = 0;
    std::string passkey;
};

// The address is optional: the two-argument constructor leaves bdAddr default-constructed.
struct RdpRemoteSetting {
    RdpRemoteSetting() = default;
    RdpRemoteSetting(uint16_t s, uint16_t v) : setting(s), value(v) {}
    RdpRemoteSetting(uint16_t s, uint16_t v, const bt::BtAddress& a) : setting(s), value(v), bdAddr(a) {}
    // Unchanged when the text is no address.
    void setBdAddr(const std::string& text);

    uint16_t setting = 0;
    uint16_t value = 0;
    bt::BtAddress bdAddr;
};

// Address and name are kept as text and written through the setters, which cut overlong input
// instead of overflowing the arrays.
struct RdpConnStatus {
    void setBdAddr(const std::string& text) { copyText(bdAddr, text); }
    void setBtName(const std::string& text) { copyText(btName, text); }

    // 17 characters, as in six hex pairs with separators, plus the terminator.
    char bdAddr[18] = {};
    // Up to 256 bytes of name plus the terminator.
    char btName[257] = {};
    RdpParam::ConnType connType = RdpParam::noHandsFree;
};

struct RdpRemoteDevice {
    RdpRemoteDevice() = default;
    explicit RdpRemoteDevice(const bt::RemoteDevice& device);

    bt::BtAddress bdAddr;
    // Up to 1024 bytes plus the terminator, four times the name length RdpConnStatus holds.
    char btName[1025] = {};
    RdpParam::Status status = RdpParam::noStatus;
};

struct RdpIndicatorInfo {
    // Names longer than 17 characters are cut; the limits are stored as given, without checking
    // that min is below max.
    RdpIndicatorInfo(const std::string& name, uint8_t min, uint8_t max) : minValue(min), maxValue(max) {
        copyText(indicatorName, name);
    }

    char indicatorName[18] = {};  // room for "devlist_functions"
    uint8_t minValue = 0;
    uint8_t maxValue = 0;
};

// Fixed-width fields: each array is one byte larger than the longest text it keeps, so the six
// hold at most 10, 4, 4, 2, 8 and 6 characters. Longer input is cut without notice.
struct RdpDiagInfo {
    RdpDiagInfo(const std::string& qx, const std::string& hw, const std::string& sw, const std::string& sup,
                const std::string& serial, const std::string& date) {
        copyText(qxNo, qx);
        copyText(hwWk, hw);
        copyText(swWk, sw);
        copyText(supplier, sup);
        copyText(supplierSerial, serial);
        copyText(manuDate, date);
    }

    char qxNo[11] = {};
    char hwWk[5] = {};
    char swWk[5] = {};
    char supplier[3] = {};
    char supplierSerial[9] = {};
    char manuDate[7] = {};
};
