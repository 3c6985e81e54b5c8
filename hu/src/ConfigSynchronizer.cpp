/*
 * Picks the privacy-mode changes of other origins out of the system events and passes the value to
 * store, which chains asynchronous configuration writes: the answer to one starts the next if a
 * newer value waits in m_next.
 */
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
    store(mode);
}

void ConfigSynchronizer::store(bool mode) {
    if (m_storing) {
        m_next = mode;
        return;
    }
    m_storing = true;
    std::weak_ptr<int> alive = m_alive;
    m_config->setBoolean(ConfigurationInterface::BluetoothConfig, "bthu.privacy_mode", mode,
                         [this, alive](const tarn::armi::ErrorCode& ec) {
                             // The answer can come after this object is gone, and then no member
                             // may be touched.
                             if (alive.expired()) {
                                 return;
                             }
                             m_storing = false;
                             // A failed write drops the waiting value too; the next change on the
                             // bus starts a new write.
                             if (ec || !m_next) {
                                 m_next.reset();
                                 return;
                             }
                             const bool next = *m_next;
                             m_next.reset();
                             store(next);
                         });
}
