// Minimal fake services of the Bluetooth telephony interfaces for tests: every method
// is recorded by name and answered at once with the default result; a test overrides
// the methods whose results it checks.
#pragma once

#include <string>
#include <vector>

#include "tarn/armi/Completion.h"

#include "HfAudioGatewayServiceBase.h"
#include "MapServerServiceBase.h"
#include "PbapServerServiceBase.h"
#include "PhoneAdapterServiceBase.h"
#include "PhoneAudioServiceBase.h"
#include "SapServerServiceBase.h"

namespace bttest {

// Answers a completion with the default result and no error.
template <class F>
void answer(F& done) {
    using Traits = tarn::armi::detail::CompletionTraits<F>;
    if constexpr (Traits::HasResult) {
        done(typename Traits::Result{}, tarn::armi::ErrorCode());
    } else {
        done(tarn::armi::ErrorCode());
    }
}

class FakeHfAudioGateway : public HfAudioGatewayServiceBase {
public:
    using HfAudioGatewayServiceBase::HfAudioGatewayServiceBase;

    void createServiceLink(const std::string&, Completion<Status> done) override {
        calls.push_back("createServiceLink");
        answer(done);
    }
    void disconnectServiceLink(Completion<Status> done) override {
        calls.push_back("disconnectServiceLink");
        answer(done);
    }
    void getGatewayFeatures(Completion<FeaturesResult> done) override {
        calls.push_back("getGatewayFeatures");
        answer(done);
    }
    void getGatewayIndicators(Completion<IndicatorsResult> done) override {
        calls.push_back("getGatewayIndicators");
        answer(done);
    }
    void getGatewayHoldFeatures(Completion<HoldFeaturesResult> done) override {
        calls.push_back("getGatewayHoldFeatures");
        answer(done);
    }
    void getGatewayHfIndicators(Completion<HfIndicatorsResult> done) override {
        calls.push_back("getGatewayHfIndicators");
        answer(done);
    }
    void sendHfIndicators(const HfIndicators&, Completion<CmeResult> done) override {
        calls.push_back("sendHfIndicators");
        answer(done);
    }
    void reportHfIndicatorStatus(const std::pair<unsigned short, unsigned int>&,
                                 Completion<CmeResult> done) override {
        calls.push_back("reportHfIndicatorStatus");
        answer(done);
    }
    void enableExtendedErrors(Completion<CmeResult> done) override {
        calls.push_back("enableExtendedErrors");
        answer(done);
    }
    void answerCall(Completion<CmeResult> done) override {
        calls.push_back("answerCall");
        answer(done);
    }
    void dialNumber(const std::string&, Completion<CmeResult> done) override {
        calls.push_back("dialNumber");
        answer(done);
    }
    void redial(Completion<CmeResult> done) override {
        calls.push_back("redial");
        answer(done);
    }
    void memoryDial(const std::string&, Completion<CmeResult> done) override {
        calls.push_back("memoryDial");
        answer(done);
    }
    void hangUp(Completion<CmeResult> done) override {
        calls.push_back("hangUp");
        answer(done);
    }
    void listCurrentCalls(Completion<CallListResult> done) override {
        calls.push_back("listCurrentCalls");
        answer(done);
    }
    void enableCallerIdNotification(bool, Completion<CmeResult> done) override {
        calls.push_back("enableCallerIdNotification");
        answer(done);
    }
    void enableCallWaitingNotification(bool, Completion<CmeResult> done) override {
        calls.push_back("enableCallWaitingNotification");
        answer(done);
    }
    void performCallHoldAction(unsigned char, hf::HoldAction, Completion<CmeResult> done) override {
        calls.push_back("performCallHoldAction");
        answer(done);
    }
    void generateDtmf(unsigned char, Completion<CmeResult> done) override {
        calls.push_back("generateDtmf");
        answer(done);
    }
    void setNetworkOperatorFormat(Completion<CmeResult> done) override {
        calls.push_back("setNetworkOperatorFormat");
        answer(done);
    }
    void queryNetworkOperator(Completion<TextResult> done) override {
        calls.push_back("queryNetworkOperator");
        answer(done);
    }
    void querySubscriberNumber(Completion<SubscriberResult> done) override {
        calls.push_back("querySubscriberNumber");
        answer(done);
    }
    void reportMicrophoneGain(unsigned char, Completion<CmeResult> done) override {
        calls.push_back("reportMicrophoneGain");
        answer(done);
    }
    void reportSpeakerValue(unsigned char, Completion<CmeResult> done) override {
        calls.push_back("reportSpeakerValue");
        answer(done);
    }
    void enableVoiceRecognition(bool, Completion<CmeResult> done) override {
        calls.push_back("enableVoiceRecognition");
        answer(done);
    }
    void queryResponseHold(Completion<RespHoldResult> done) override {
        calls.push_back("queryResponseHold");
        answer(done);
    }
    void responseHold(hf::RespHoldAction, Completion<RespHoldResult> done) override {
        calls.push_back("responseHold");
        answer(done);
    }
    void disableNrec(Completion<CmeResult> done) override {
        calls.push_back("disableNrec");
        answer(done);
    }
    void getLatVoiceTag(Completion<TextResult> done) override {
        calls.push_back("getLatVoiceTag");
        answer(done);
    }
    void CSCSTest(Completion<TextResult> done) override {
        calls.push_back("CSCSTest");
        answer(done);
    }
    void CSCSRead(Completion<TextResult> done) override {
        calls.push_back("CSCSRead");
        answer(done);
    }
    void CSCSSet(std::string, Completion<CmeResult> done) override {
        calls.push_back("CSCSSet");
        answer(done);
    }

    std::vector<std::string> calls;
};

class FakePhoneAdapter : public PhoneAdapterServiceBase {
public:
    using PhoneAdapterServiceBase::PhoneAdapterServiceBase;

    void getLocalDeviceAddress(Completion<bt::BtAddress> done) override {
        calls.push_back("getLocalDeviceAddress");
        answer(done);
    }
    void getLocalDeviceName(Completion<std::string> done) override {
        calls.push_back("getLocalDeviceName");
        answer(done);
    }
    void setLocalDeviceName(const std::string&, Completion<bool> done) override {
        calls.push_back("setLocalDeviceName");
        answer(done);
    }
    void setDeviceAccessibility(bt::AccessibilityMode, Completion<BtStatus> done) override {
        calls.push_back("setDeviceAccessibility");
        answer(done);
    }
    void getDeviceAccessibility(Completion<bt::AccessibilityMode> done) override {
        calls.push_back("getDeviceAccessibility");
        answer(done);
    }
    void switchDeviceRadio(bool, Completion<BtStatus> done) override {
        calls.push_back("switchDeviceRadio");
        answer(done);
    }
    void isDeviceRadioOn(Completion<bool> done) override {
        calls.push_back("isDeviceRadioOn");
        answer(done);
    }
    void startInquiry(unsigned int, Completion<BtStatus> done) override {
        calls.push_back("startInquiry");
        answer(done);
    }
    void cancelInquiry(Completion<BtStatus> done) override {
        calls.push_back("cancelInquiry");
        answer(done);
    }
    void connectDevice(const bt::BtAddress&, Completion<BtStatus> done) override {
        calls.push_back("connectDevice");
        answer(done);
    }
    void disconnectDevice(const bt::BtAddress&, Completion<BtStatus> done) override {
        calls.push_back("disconnectDevice");
        answer(done);
    }
    void forceDeviceDisconnecton(const bt::BtAddress&, Completion<BtStatus> done) override {
        calls.push_back("forceDeviceDisconnecton");
        answer(done);
    }
    void searchServices(const bt::BtAddress&, const std::vector<bt::SdpServiceClass>&,
                        Completion<ServicesResult> done) override {
        calls.push_back("searchServices");
        answer(done);
    }
    void confirmPairing(const bt::BtAddress&, bt::AuthenticationType, bool, const std::string&,
                        Completion<BtStatus> done) override {
        calls.push_back("confirmPairing");
        answer(done);
    }
    void cancelPairing(const bt::BtAddress&, Completion<BtStatus> done) override {
        calls.push_back("cancelPairing");
        answer(done);
    }
    void unpairDevice(const bt::BtAddress&, Completion<BtStatus> done) override {
        calls.push_back("unpairDevice");
        answer(done);
    }
    void getRemoteDevices(bt::RemoteDeviceMask, Completion<DevicesResult> done) override {
        calls.push_back("getRemoteDevices");
        answer(done);
    }
    void removeAllPairedDevices(Completion<BtStatus> done) override {
        calls.push_back("removeAllPairedDevices");
        answer(done);
    }
    void enablePairingAutoConfirmation(bool, Completion<BtStatus> done) override {
        calls.push_back("enablePairingAutoConfirmation");
        answer(done);
    }
    void setDeviceSetting(const std::string&, rdp::DeviceSetting, int,
                          Completion<util::Status> done) override {
        calls.push_back("setDeviceSetting");
        answer(done);
    }
    void getDeviceSetting(const std::string&, rdp::DeviceSetting, Completion<SettingResult> done) override {
        calls.push_back("getDeviceSetting");
        answer(done);
    }
    void resetDevicesSettings(Completion<bool> done) override {
        calls.push_back("resetDevicesSettings");
        answer(done);
    }
    void getDeviceSettings(const std::string&, Completion<SettingsResult> done) override {
        calls.push_back("getDeviceSettings");
        answer(done);
    }
    void setDeviceLinkedSimId(const std::string&, const std::string&,
                              Completion<util::Status> done) override {
        calls.push_back("setDeviceLinkedSimId");
        answer(done);
    }
    void getPairedDevicesQuantity(Completion<unsigned short> done) override {
        calls.push_back("getPairedDevicesQuantity");
        answer(done);
    }
    void getRssiAndLinkQuality(const bt::BtAddress&, Completion<RssiResult> done) override {
        calls.push_back("getRssiAndLinkQuality");
        answer(done);
    }
    void findPhoneLinkedWithSimId(const std::string&, Completion<bt::BtAddress> done) override {
        calls.push_back("findPhoneLinkedWithSimId");
        answer(done);
    }
    void disableSniff(bool, const bt::BtAddress&, Completion<BtStatus> done) override {
        calls.push_back("disableSniff");
        answer(done);
    }

    std::vector<std::string> calls;
};

class FakePhoneAudio : public PhoneAudioServiceBase {
public:
    using PhoneAudioServiceBase::PhoneAudioServiceBase;

    void connectAudio(const bt::BtAddress&, VoiceType, Completion<BtStatus> done) override {
        calls.push_back("connectAudio");
        answer(done);
    }
    void disconnectAudio(const bt::BtAddress&, Completion<BtStatus> done) override {
        calls.push_back("disconnectAudio");
        answer(done);
    }
    void acceptAudio(const bt::BtAddress&, VoiceType, Completion<> done) override {
        calls.push_back("acceptAudio");
        answer(done);
    }
    void rejectAudio(const bt::BtAddress&, unsigned char, Completion<> done) override {
        calls.push_back("rejectAudio");
        answer(done);
    }
    void confirmCodec(VoiceType, Completion<> done) override {
        calls.push_back("confirmCodec");
        answer(done);
    }
    void fadeOut(bool, Completion<> done) override {
        calls.push_back("fadeOut");
        answer(done);
    }

    std::vector<std::string> calls;
};

class FakeSapServer : public SapServerServiceBase {
public:
    using SapServerServiceBase::SapServerServiceBase;

    void createServiceLink(const std::string&, Completion<util::Status> done) override {
        calls.push_back("createServiceLink");
        answer(done);
    }
    void disconnectServiceLink(Completion<util::Status> done) override {
        calls.push_back("disconnectServiceLink");
        answer(done);
    }
    void disableSniffMode(bool, Completion<util::Status> done) override {
        calls.push_back("disableSniffMode");
        answer(done);
    }

    std::vector<std::string> calls;
};

class FakePbapServer : public PbapServerServiceBase {
public:
    using PbapServerServiceBase::PbapServerServiceBase;

    void createServiceLink(const std::string&, Completion<util::Status> done) override {
        calls.push_back("createServiceLink");
        answer(done);
    }
    void disconnectServiceLink(Completion<util::Status> done) override {
        calls.push_back("disconnectServiceLink");
        answer(done);
    }
    void getProfileFeatures(Completion<FeaturesResult> done) override {
        calls.push_back("getProfileFeatures");
        answer(done);
    }
    void setPhonebook(const SetPhonebookArgs&, Completion<SetPhonebookResult> done) override {
        calls.push_back("setPhonebook");
        answer(done);
    }
    void pullPhonebook(const pbap::PullPbParams&, Completion<util::Status> done) override {
        calls.push_back("pullPhonebook");
        answer(done);
    }
    void pullVcardListing(const pbap::PullVcardListingParams&, Completion<util::Status> done) override {
        calls.push_back("pullVcardListing");
        answer(done);
    }
    void pullVcardEntry(const VcardEntryArgs&, Completion<util::Status> done) override {
        calls.push_back("pullVcardEntry");
        answer(done);
    }
    void continueOper(Completion<util::Status> done) override {
        calls.push_back("continueOper");
        answer(done);
    }
    void abortOper(Completion<util::Status> done) override {
        calls.push_back("abortOper");
        answer(done);
    }
    void areCalllistsReady(Completion<bool> done) override {
        calls.push_back("areCalllistsReady");
        answer(done);
    }
    void isPhonebookReady(Completion<bool> done) override {
        calls.push_back("isPhonebookReady");
        answer(done);
    }

    std::vector<std::string> calls;
};

class FakeMapServer : public MapServerServiceBase {
public:
    using MapServerServiceBase::MapServerServiceBase;

    void createServiceLink(const std::string&, Completion<util::Status> done) override {
        calls.push_back("createServiceLink");
        answer(done);
    }
    void disconnectServiceLink(Completion<util::Status> done) override {
        calls.push_back("disconnectServiceLink");
        answer(done);
    }
    void getMessage(const GetMessageArgs&, Completion<util::Status> done) override {
        calls.push_back("getMessage");
        answer(done);
    }
    void setFolder(const SetFolderArgs&, Completion<SetFolderResult> done) override {
        calls.push_back("setFolder");
        answer(done);
    }
    void getFolderListing(const FolderListingArgs&, Completion<util::Status> done) override {
        calls.push_back("getFolderListing");
        answer(done);
    }
    void getMessagesListing(const map::GetMsgListingParams&, Completion<util::Status> done) override {
        calls.push_back("getMessagesListing");
        answer(done);
    }
    void updateInbox(Completion<util::Status> done) override {
        calls.push_back("updateInbox");
        answer(done);
    }
    void pushMessage(const map::PushMsgParams&, Completion<util::Status> done) override {
        calls.push_back("pushMessage");
        answer(done);
    }
    void pushMessageData(const MessageDataArgs&, Completion<util::Status> done) override {
        calls.push_back("pushMessageData");
        answer(done);
    }
    void registerNotification(bool, Completion<util::Status> done) override {
        calls.push_back("registerNotification");
        answer(done);
    }
    void setMessageStatus(const MessageStatusArgs&, Completion<util::Status> done) override {
        calls.push_back("setMessageStatus");
        answer(done);
    }
    void getMasInstanceInfo(std::uint8_t, Completion<util::Status> done) override {
        calls.push_back("getMasInstanceInfo");
        answer(done);
    }
    void continueOper(Completion<util::Status> done) override {
        calls.push_back("continueOper");
        answer(done);
    }
    void abortOper(Completion<util::Status> done) override {
        calls.push_back("abortOper");
        answer(done);
    }
    void isReady(Completion<bool> done) override {
        calls.push_back("isReady");
        answer(done);
    }

    std::vector<std::string> calls;
};

}  // namespace bttest
