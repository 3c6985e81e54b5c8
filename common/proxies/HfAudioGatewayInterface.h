// A telephone seen from the hands-free side: call control, gateway state and reports.
// dovrel serves it for the phone, kelvane for the modem.
#pragma once

#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "hf/CallListItem.h"
#include "hf/HfGwIndicatorValue.h"
#include "hf/HfTypes.h"
#include "proxies/SocketPaths.h"
#include "tarn/armi/Completion.h"
#include "tarn/armi/Interface.h"
#include "util/Status.h"
#include "util/event/Event.h"

// The completion type tells how much a caller learns. The two service link calls answer with
// Status alone, the getGateway calls with Status and the data, and the remaining calls add a
// CmeError, so their result holds two codes to look at. responseHold answers with RespHoldResult,
// the same shape as queryResponseHold, and not with a bare CmeResult. sendHfIndicators takes a
// map, so an indicator number occurs at most once, with a bool; reportHfIndicatorStatus takes a
// single number with an unsigned value, for example (2, 80) for value 80 of indicator 2.
#define TARN_HF_AUDIO_GATEWAY_METHODS(M)                                                               \
    M(createServiceLink, (const std::string& address, Completion<Status> done))                        \
    M(disconnectServiceLink, (Completion<Status> done))                                                \
    M(getGatewayFeatures, (Completion<FeaturesResult> done))                                           \
    M(getGatewayIndicators, (Completion<IndicatorsResult> done))                                       \
    M(getGatewayHoldFeatures, (Completion<HoldFeaturesResult> done))                                   \
    M(getGatewayHfIndicators, (Completion<HfIndicatorsResult> done))                                   \
    M(sendHfIndicators, (const HfIndicators& indicators, Completion<CmeResult> done))                  \
    M(reportHfIndicatorStatus,                                                                         \
      (const std::pair<unsigned short, unsigned int>& status, Completion<CmeResult> done))             \
    M(enableExtendedErrors, (Completion<CmeResult> done))                                              \
    M(answerCall, (Completion<CmeResult> done))                                                        \
    M(dialNumber, (const std::string& number, Completion<CmeResult> done))                             \
    M(redial, (Completion<CmeResult> done))                                                            \
    M(memoryDial, (const std::string& location, Completion<CmeResult> done))                           \
    M(hangUp, (Completion<CmeResult> done))                                                            \
    M(listCurrentCalls, (Completion<CallListResult> done))                                             \
    M(enableCallerIdNotification, (bool enable, Completion<CmeResult> done))                           \
    M(enableCallWaitingNotification, (bool enable, Completion<CmeResult> done))                        \
    M(performCallHoldAction, (unsigned char index, hf::HoldAction action, Completion<CmeResult> done)) \
    M(generateDtmf, (unsigned char tone, Completion<CmeResult> done))                                  \
    M(setNetworkOperatorFormat, (Completion<CmeResult> done))                                          \
    M(queryNetworkOperator, (Completion<TextResult> done))                                             \
    M(querySubscriberNumber, (Completion<SubscriberResult> done))                                      \
    M(reportMicrophoneGain, (unsigned char gain, Completion<CmeResult> done))                          \
    M(reportSpeakerValue, (unsigned char volume, Completion<CmeResult> done))                          \
    M(enableVoiceRecognition, (bool enable, Completion<CmeResult> done))                               \
    M(queryResponseHold, (Completion<RespHoldResult> done))                                            \
    M(responseHold, (hf::RespHoldAction action, Completion<RespHoldResult> done))                      \
    M(disableNrec, (Completion<CmeResult> done))                                                       \
    M(getLatVoiceTag, (Completion<TextResult> done))                                                   \
    M(CSCSTest, (Completion<TextResult> done))                                                         \
    M(CSCSRead, (Completion<TextResult> done))                                                         \
    M(CSCSSet, (std::string command, Completion<CmeResult> done))

// The result shapes are pairs and tuples without field names, so position carries the meaning:
// Status comes first, CmeError second where there is one, and the data after that. In a
// SubscriberResult, for example, index 2 is the text, index 3 the byte and index 4 the
// NumberFormat. Inserting or reordering an element shifts these indexes for client and server
// alike, and where neighbouring types convert to each other the compiler may not notice.
class HfAudioGatewayInterface {
public:
    static constexpr const char* interfaceName = "HfAudioGatewayInterface";
    // Two paths stand in place of the single socketPath that interfaces with one service declare,
    // because two services answer the same calls. Whoever opens a connection has to choose one of
    // them, and generic code that reads a member called socketPath does not fit this class.
    static constexpr const char* phoneServiceSocketPath = proxies::kPhoneHfAudioGatewaySocketPath;
    static constexpr const char* nadServiceSocketPath = proxies::kNadHfAudioGatewaySocketPath;

    using Status = util::Status;
    using CmeResult = std::pair<util::Status, hf::CmeError>;
    using HfIndicators = std::map<unsigned short, bool>;
    using FeaturesResult = std::pair<util::Status, std::vector<hf::HfGwFeature>>;
    using IndicatorsResult = std::pair<util::Status, std::vector<hf::HfGwIndicatorValue>>;
    using HoldFeaturesResult = std::pair<util::Status, std::vector<hf::HfGwHoldFeature>>;
    using HfIndicatorsResult = std::pair<util::Status, HfIndicators>;
    using CallListResult = std::tuple<util::Status, hf::CmeError, std::vector<hf::CallListItem>>;
    using TextResult = std::tuple<util::Status, hf::CmeError, std::string>;
    using SubscriberResult =
        std::tuple<util::Status, hf::CmeError, std::string, unsigned char, hf::NumberFormat>;
    using RespHoldResult = std::tuple<util::Status, hf::CmeError, hf::RespHoldAction>;

    // Shortens the entries of the list. It takes exactly one result type and offers no default.
    template <class R>
    using Completion = tarn::armi::Completion<R>;

    // The list is expanded inside the class, where Status, CmeResult and the other aliases can be
    // used unqualified, so they have to be declared above. A function-like macro passed by its
    // bare name stays unexpanded until the receiving macro applies it to an M.
    TARN_ARMI_INTERFACE(HfAudioGatewayInterface, TARN_HF_AUDIO_GATEWAY_METHODS)
};
