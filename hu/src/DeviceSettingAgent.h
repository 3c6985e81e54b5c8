// Per-device settings of the phones and the SIM card, read and written through dovrel and
// kelvane. Placeholder with the final module signatures until the agent is built.
#pragma once

#include "tarn/armi/Flavour.h"
#include "util/Status.h"

class DeviceSettingAgent {
public:
    explicit DeviceSettingAgent(tarn::armi::IoService& io) : m_io(io) {}
    virtual ~DeviceSettingAgent() = default;

    virtual bool activate(util::ConnectionMode mode) {
        m_mode = mode;
        return true;
    }
    virtual void deactivate() {}

protected:
    tarn::armi::IoService& m_io;
    util::ConnectionMode m_mode{};
};
