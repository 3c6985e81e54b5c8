// Writes every privacy-mode change on the system-event bus back to the configuration
// ("bthu.privacy_mode"), except the changes it sent itself.
#pragma once

#include <memory>
#include <optional>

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
    // One write at a time: changes that come meanwhile leave only their last value, written
    // once the running write is answered, however fast a client toggles the mode.
    void store(bool mode);

    ConfigurationProxy* m_config;
    // The bus it listens on; the changes arrive through onEvent.
    [[maybe_unused]] SystemEventNotifier* m_notifier;
    bool m_storing = false;
    std::optional<bool> m_next;
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
};
