// One known remote device, as device lists carry it.
#pragma once

#include <memory>
#include <string>

#include <cereal/types/string.hpp>

#include "bt/BtAddress.h"
#include "util/event/WireValue.h"

namespace bt {

class RemoteDevice {
public:
    RemoteDevice() = default;
    RemoteDevice(const BtAddress& address, const std::string& name, unsigned int cod)
        : address(address), name(name), cod(cod) {}
    RemoteDevice(const RemoteDevice&) = default;
    RemoteDevice& operator=(const RemoteDevice&) = default;
    virtual ~RemoteDevice() = default;

    // A derived class must override this, or its clone is cut down to the RemoteDevice part.
    virtual std::shared_ptr<RemoteDevice> clone() const { return std::make_shared<RemoteDevice>(*this); }
    // Assigning a fresh object brings back the member defaults, so a new field needs only its
    // initializer to be covered here.
    void clear() { *this = RemoteDevice(); }
    std::string toString() const;

    template <class Archive>
    void serialize(Archive& ar) {
        // Fields are written and read in this order, so both ends must agree on any change to it.
        ar(address, name, util::wireValue(paired), util::wireValue(trusted), util::wireValue(inRange),
           util::wireValue(connected), cod);
    }

    BtAddress address;
    std::string name;
    bool paired = false;
    bool trusted = false;
    bool inRange = false;
    bool connected = false;
    unsigned int cod = 0;
};

}  // namespace bt
