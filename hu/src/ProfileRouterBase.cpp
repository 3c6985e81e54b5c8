/*
 * Keeps m_privacyMode in step with system events from the bus, and turns a call's transport error
 * into a log line and a bool.
 */
#include "hu/src/ProfileRouterBase.h"

#include "util/event/SystemEvent.h"

const char* ProfileRouterBase::toString(ProfileProxyService service) {
    return service == nad ? "nad" : "ph";
}

ProfileRouterBase::ProfileRouterBase(tarn::armi::IoService& io, SystemEventNotifier& notifier)
    : m_ioService(io), m_notifier(notifier) {}

void ProfileRouterBase::onEvent(const util::Event& event) {
    if (event.getClassId() != util::SystemEvent::classId) {
        return;
    }
    // The class id matched above, so null here would mean that id and dynamic type disagree.
    const auto* sysEv = dynamic_cast<const util::SystemEvent*>(&event);
    OSW_ASSERT(sysEv);
    // An event this router itself originated leaves m_privacyMode untouched.
    if (sysEv->getOrigin() == this || sysEv->getSystemEventId() != util::SystemEvents::privacyMode) {
        return;
    }
    const bool mode = sysEv->getParcels().get<bool>("mode");
    OSW_debugOut(1, "ProfileRouterBase::%s() privacy mode changed[%d]", __func__, mode);
    m_privacyMode = mode;
}

bool ProfileRouterBase::ioError(const char* router, const char* function, const tarn::armi::ErrorCode& ec,
                                const char* what) {
    // An unset code means the transport succeeded, so nothing is logged.
    if (!ec) {
        return false;
    }
    OSW_debugOut(1, "%s::%s() %s: %s", router, function, what, ec.message().c_str());
    return true;
}
