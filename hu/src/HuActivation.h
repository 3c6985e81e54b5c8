// marlend's activation on supervisor event 3: reads the configuration, brings up the
// adapter and switches the modules on in their fixed order. It runs once.
#pragma once

#include "hu/src/HuModules.h"
#include "hu/src/HuParams.h"
#include "util/event/ParcelCollection.h"

class HuActivation {
public:
    static constexpr const char* handsetPinKey = "bthu.handset_pin";

    HuActivation(HuModules& modules, HuParams& params) : m_modules(modules), m_params(params) {}

    // The supervisor callback; a repeated call does nothing. Failures throw std::runtime_error.
    void operator()();
    bool activated() const { return m_activated; }

private:
    void onVariantCoding(bool found, const util::ParcelCollection& coding);
    void onBluetoothConfig(const util::ParcelCollection& properties);
    void activateModules();
    void logParams() const;

    HuModules& m_modules;
    HuParams& m_params;
    bool m_started = false;
    bool m_activated = false;
};
