#include "SapServerServiceBase.h"

SapServerServiceBase::SapServerServiceBase(tarn::armi::Acceptor& acceptor) : ServiceBase(acceptor) {
    registerMethod(makeFullyQualifiedName("createServiceLink"), &SapServerInterface::createServiceLink);
    registerMethod(makeFullyQualifiedName("disconnectServiceLink"),
                   &SapServerInterface::disconnectServiceLink);
    registerMethod(makeFullyQualifiedName("disableSniffMode"), &SapServerInterface::disableSniffMode);
}
