/*
 * Fills records from Bluetooth data: an address parsed from text, and a remote device whose paired
 * and in-range flags become one status.
 */
#include "hu/src/RdpRecords.h"

void RdpRemoteSetting::setBdAddr(const std::string& text) {
    // Parsed into a local, so a failed parse cannot disturb bdAddr.
    bt::BtAddress address;
    if (address.setFromString(text.c_str())) {
        bdAddr = address;
    }
}

RdpRemoteDevice::RdpRemoteDevice(const bt::RemoteDevice& device) : bdAddr(device.address) {
    copyText(btName, device.name);
    if (device.paired) {
        status = device.inRange ? RdpParam::pairedInRange : RdpParam::pairedNotInRange;
    } else {
        status = device.inRange ? RdpParam::notPairedInRange : RdpParam::notPairedNotInRange;
    }
}
