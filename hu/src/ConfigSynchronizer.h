// Writes every privacy-mode change on the system-event bus back to the configuration
// ("bthu.privacy_mode"), except the changes it sent itself.
#pragma once

#include "proxies/ConfigurationProxy.h"
#include "util/event/EventEmitter.h"
#include "util/event/SystemEventNotifier.h"

class ConfigSynchronizer : public util::EventEmitter::EventListener {
public:
    static constexpr const char* listenerName = "ConfigSynchronizer";

    ConfigSynchronizer(ConfigurationProxy& config, SystemEventNotifier& notifier)
        : m_config(&config), m_notifier(&notifier) {}

    void onEvent(const util::Event& event) override;

private:
    ConfigurationProxy* m_config;
    // The bus it listens on; the changes arrive through onEvent.
    [[maybe_unused]] SystemEventNotifier* m_notifier;
};
