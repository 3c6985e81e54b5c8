/*
 * Holds the settings of one device and keeps ringtone and volumes within their ranges. The
 * constructor passes these through the same setters as later changes, so the limits exist in one
 * place, and a refused value is never stored.
 */
#include "bt/BtDeviceSettings.h"

namespace bt {
namespace {

// Both limits belong to the range.
bool inRange(unsigned char value, unsigned char low, unsigned char high) {
    return value >= low && value <= high;
}

}  // namespace

BtDeviceSettings::BtDeviceSettings(unsigned char ringtone, bool storePin, unsigned char sendVolume,
                                   unsigned char receiveVolume, bool useSap, bool useAsContactSource,
                                   const std::string& simId)
    : m_storePin(storePin), m_useSap(useSap), m_useAsContactSource(useAsContactSource), m_simId(simId) {
    // The results are dropped, so a caller that passes, say, ringtone 9 gets no sign that it was
    // not taken.
    setRingtone(ringtone);
    setSendVolume(sendVolume);
    setReceiveVolume(receiveVolume);
}

// Accepts 1 to 5. For 0 or 6 it returns false and the old ringtone stays.
bool BtDeviceSettings::setRingtone(unsigned char ringtone) {
    if (!inRange(ringtone, 1, 5)) {
        return false;
    }
    m_ringtone = ringtone;
    return true;
}

bool BtDeviceSettings::setSendVolume(unsigned char volume) {
    if (!inRange(volume, 1, 10)) {
        return false;
    }
    m_sendVolume = volume;
    return true;
}

bool BtDeviceSettings::setReceiveVolume(unsigned char volume) {
    if (!inRange(volume, 1, 10)) {
        return false;
    }
    m_receiveVolume = volume;
    return true;
}

std::string BtDeviceSettings::toString() const {
    // Taking unsigned makes the flags print as 0 or 1 and the small numbers as digits.
    auto num = [](unsigned value) { return std::to_string(value); };
    return "ringtone[" + num(m_ringtone) + "] storePin[" + num(m_storePin) + "] sendVolume[" +
           num(m_sendVolume) + "] receiveVolume[" + num(m_receiveVolume) + "] useSap[" + num(m_useSap) +
           "] useAsContactSource[" + num(m_useAsContactSource) + "] simId[" + m_simId + "]";
}

std::ostream& operator<<(std::ostream& out, const BtDeviceSettings& settings) {
    return out << settings.toString();
}

}  // namespace bt
