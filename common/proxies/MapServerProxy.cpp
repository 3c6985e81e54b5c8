#include "MapServerProxy.h"

void MapServerProxy::createServiceLink(const std::string& address, Completion<util::Status> done) {
    sendMethodCall("createServiceLink", std::move(done), address);
}

void MapServerProxy::disconnectServiceLink(Completion<util::Status> done) {
    sendMethodCall("disconnectServiceLink", std::move(done));
}

void MapServerProxy::getMessage(const GetMessageArgs& args, Completion<util::Status> done) {
    sendMethodCall("getMessage", std::move(done), args);
}

void MapServerProxy::setFolder(const SetFolderArgs& args, Completion<SetFolderResult> done) {
    sendMethodCall("setFolder", std::move(done), args);
}

void MapServerProxy::getFolderListing(const FolderListingArgs& args, Completion<util::Status> done) {
    sendMethodCall("getFolderListing", std::move(done), args);
}

void MapServerProxy::getMessagesListing(const map::GetMsgListingParams& params,
                                        Completion<util::Status> done) {
    sendMethodCall("getMessagesListing", std::move(done), params);
}

void MapServerProxy::updateInbox(Completion<util::Status> done) {
    sendMethodCall("updateInbox", std::move(done));
}

void MapServerProxy::pushMessage(const map::PushMsgParams& params, Completion<util::Status> done) {
    sendMethodCall("pushMessage", std::move(done), params);
}

void MapServerProxy::pushMessageData(const MessageDataArgs& args, Completion<util::Status> done) {
    sendMethodCall("pushMessageData", std::move(done), args);
}

void MapServerProxy::registerNotification(bool enable, Completion<util::Status> done) {
    sendMethodCall("registerNotification", std::move(done), enable);
}

void MapServerProxy::setMessageStatus(const MessageStatusArgs& args, Completion<util::Status> done) {
    sendMethodCall("setMessageStatus", std::move(done), args);
}

void MapServerProxy::getMasInstanceInfo(std::uint8_t instanceId, Completion<util::Status> done) {
    sendMethodCall("getMasInstanceInfo", std::move(done), instanceId);
}

void MapServerProxy::continueOper(Completion<util::Status> done) {
    sendMethodCall("continueOper", std::move(done));
}

void MapServerProxy::abortOper(Completion<util::Status> done) {
    sendMethodCall("abortOper", std::move(done));
}

void MapServerProxy::isReady(Completion<bool> done) {
    sendMethodCall("isReady", std::move(done));
}
