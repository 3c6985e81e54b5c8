// Per-phone settings the head unit can read and change.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include <cereal/types/string.hpp>

#include "util/event/WireValue.h"

namespace bt {

// Holds one phone's settings as a value that can be copied, compared as text and serialised. The
// three numeric settings go through setters that report with a bool whether the value was taken,
// while the flags and the SIM id are stored as given. A new object, a cleared one and a
// constructor argument that is out of range all lead to the same defaults.
class BtDeviceSettings {
public:
    BtDeviceSettings() = default;
    // Out-of-range ringtone or volumes keep their defaults.
    BtDeviceSettings(unsigned char ringtone, bool storePin, unsigned char sendVolume,
                     unsigned char receiveVolume, bool useSap, bool useAsContactSource,
                     const std::string& simId);
    BtDeviceSettings(const BtDeviceSettings&) = default;
    BtDeviceSettings& operator=(const BtDeviceSettings&) = default;
    virtual ~BtDeviceSettings() = default;

    unsigned char getRingtone() const { return m_ringtone; }
    bool getStorePin() const { return m_storePin; }
    unsigned char getSendVolume() const { return m_sendVolume; }
    unsigned char getReceiveVolume() const { return m_receiveVolume; }
    bool getUseSap() const { return m_useSap; }
    bool getUseAsContactSource() const { return m_useAsContactSource; }
    const std::string& getSimId() const { return m_simId; }

    bool setRingtone(unsigned char ringtone);     // 1 to 5
    bool setSendVolume(unsigned char volume);     // 1 to 10
    bool setReceiveVolume(unsigned char volume);  // 1 to 10
    void setStorePin(bool value) { m_storePin = value; }
    void setUseSap(bool value) { m_useSap = value; }
    void setUseAsContactSource(bool value) { m_useAsContactSource = value; }
    void setSimId(const std::string& simId) { m_simId = simId; }

    // Assigns a fresh object, so the field initialisers below are the one place where defaults are
    // kept.
    void clear() { *this = BtDeviceSettings(); }
    std::string toString() const;

    template <class Archive>
    void serialize(Archive& ar) {
        // This order is the wire format, so moving a field changes the bytes. A cleared object
        // takes 14 bytes: six single-byte fields, then the 8-byte zero length of the empty SIM id.
        ar(m_ringtone, util::wireValue(m_storePin), m_sendVolume, m_receiveVolume, util::wireValue(m_useSap),
           util::wireValue(m_useAsContactSource), m_simId);
    }

private:
    unsigned char m_ringtone = 1;
    bool m_storePin = false;
    unsigned char m_sendVolume = 3;
    unsigned char m_receiveVolume = 3;
    bool m_useSap = false;
    bool m_useAsContactSource = false;
    std::string m_simId;
};

std::ostream& operator<<(std::ostream& out, const BtDeviceSettings& settings);

}  // namespace bt
