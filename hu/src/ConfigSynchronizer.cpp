#include "hu/src/ConfigSynchronizer.h"

#include "debug/OSW_debug.h"
#include "util/event/SystemEvent.h"

void ConfigSynchronizer::onEvent(const util::Event& event) {
    if (event.getClassId() != util::SystemEvent::classId) {
        return;
    }
    const auto* sysEv = dynamic_cast<const util::SystemEvent*>(&event);
    OSW_ASSERT(sysEv);
    if (sysEv->getOrigin() == this || sysEv->getSystemEventId() != util::SystemEvents::privacyMode) {
        return;
    }
    const bool mode = sysEv->getParcels().get<bool>("mode");
    OSW_debugOut(0, "::%s() privacy mode changed[%d]", "onEvent", mode);
    m_config->setBoolean(ConfigurationInterface::BluetoothConfig, "bthu.privacy_mode", mode,
                         [](const tarn::armi::ErrorCode&) {});
}
