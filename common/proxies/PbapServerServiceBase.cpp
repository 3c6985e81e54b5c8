#include "PbapServerServiceBase.h"

PbapServerServiceBase::PbapServerServiceBase(tarn::armi::Acceptor& acceptor) : ServiceBase(acceptor) {
    registerMethod(makeFullyQualifiedName("createServiceLink"), &PbapServerInterface::createServiceLink);
    registerMethod(makeFullyQualifiedName("disconnectServiceLink"),
                   &PbapServerInterface::disconnectServiceLink);
    registerMethod(makeFullyQualifiedName("getProfileFeatures"), &PbapServerInterface::getProfileFeatures);
    registerMethod(makeFullyQualifiedName("setPhonebook"), &PbapServerInterface::setPhonebook);
    registerMethod(makeFullyQualifiedName("pullPhonebook"), &PbapServerInterface::pullPhonebook);
    registerMethod(makeFullyQualifiedName("pullVcardListing"), &PbapServerInterface::pullVcardListing);
    registerMethod(makeFullyQualifiedName("pullVcardEntry"), &PbapServerInterface::pullVcardEntry);
    registerMethod(makeFullyQualifiedName("continueOper"), &PbapServerInterface::continueOper);
    registerMethod(makeFullyQualifiedName("abortOper"), &PbapServerInterface::abortOper);
    registerMethod(makeFullyQualifiedName("areCalllistsReady"), &PbapServerInterface::areCalllistsReady);
    registerMethod(makeFullyQualifiedName("isPhonebookReady"), &PbapServerInterface::isPhonebookReady);
}
