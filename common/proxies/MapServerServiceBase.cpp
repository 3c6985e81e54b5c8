#include "MapServerServiceBase.h"

MapServerServiceBase::MapServerServiceBase(tarn::armi::Acceptor& acceptor) : ServiceBase(acceptor) {
    registerMethod(makeFullyQualifiedName("createServiceLink"), &MapServerInterface::createServiceLink);
    registerMethod(makeFullyQualifiedName("disconnectServiceLink"),
                   &MapServerInterface::disconnectServiceLink);
    registerMethod(makeFullyQualifiedName("getMessage"), &MapServerInterface::getMessage);
    registerMethod(makeFullyQualifiedName("setFolder"), &MapServerInterface::setFolder);
    registerMethod(makeFullyQualifiedName("getFolderListing"), &MapServerInterface::getFolderListing);
    registerMethod(makeFullyQualifiedName("getMessagesListing"), &MapServerInterface::getMessagesListing);
    registerMethod(makeFullyQualifiedName("updateInbox"), &MapServerInterface::updateInbox);
    registerMethod(makeFullyQualifiedName("pushMessage"), &MapServerInterface::pushMessage);
    registerMethod(makeFullyQualifiedName("pushMessageData"), &MapServerInterface::pushMessageData);
    registerMethod(makeFullyQualifiedName("registerNotification"), &MapServerInterface::registerNotification);
    registerMethod(makeFullyQualifiedName("setMessageStatus"), &MapServerInterface::setMessageStatus);
    registerMethod(makeFullyQualifiedName("getMasInstanceInfo"), &MapServerInterface::getMasInstanceInfo);
    registerMethod(makeFullyQualifiedName("continueOper"), &MapServerInterface::continueOper);
    registerMethod(makeFullyQualifiedName("abortOper"), &MapServerInterface::abortOper);
    registerMethod(makeFullyQualifiedName("isReady"), &MapServerInterface::isReady);
}
