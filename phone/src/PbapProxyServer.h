// The phonebook client toward the phone, served as PbapServerInterface. Every method maps onto one
// call of the kit's PBAP client; the kit's events come on its thread and are broadcast from the
// event loop as pbap::PbapEvent and bt::ConnectionEvent. Response bytes are relayed unparsed.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "bluesdk/pbap.h"
#include "bt/BtAddress.h"
#include "hf/pbap/PbapEvent.h"
#include "hf/pbap/PbapRecords.h"
#include "phone/src/Placeholder.h"
#include "proxies/PbapServerServiceBase.h"
#include "util/event/EventEmitter.h"
#include "util/event/EventGroup.h"

class PbapProxyServer : public util::EventEmitter,
                        public PbapServerServiceBase,
                        public ph::SingleInstance<PbapProxyServer> {
public:
    // Units of the buffer a name is converted into for the kit.
    static constexpr std::size_t kNameUnits = 2100;

    PbapProxyServer(tarn::armi::Acceptor& acceptor, asio::io_service& io);
    ~PbapProxyServer() override;

    bool activate();
    bool deactivate();

    void createServiceLink(const std::string& address, Completion<util::Status> done) override;
    void disconnectServiceLink(Completion<util::Status> done) override;
    void getProfileFeatures(Completion<FeaturesResult> done) override;
    void setPhonebook(const SetPhonebookArgs& args, Completion<SetPhonebookResult> done) override;
    void pullPhonebook(const pbap::PullPbParams& params, Completion<util::Status> done) override;
    void pullVcardListing(const pbap::PullVcardListingParams& params, Completion<util::Status> done) override;
    void pullVcardEntry(const VcardEntryArgs& args, Completion<util::Status> done) override;
    void continueOper(Completion<util::Status> done) override;
    void abortOper(Completion<util::Status> done) override;
    void areCalllistsReady(Completion<bool> done) override;
    void isPhonebookReady(Completion<bool> done) override;

    static void staticOnPbapEvent(PbapClientCallbackParms* parms);
    void onPbapEvent(PbapClientCallbackParms* parms);

protected:
    void onConnected(tarn::armi::Transport& transport) override;
    void onConnectionError(tarn::armi::Transport& transport, const tarn::armi::ErrorCode& ec) override;
    void onAcceptError(const tarn::armi::ErrorCode& ec) override;

private:
    struct ClosureResult {
        virtual ~ClosureResult() = default;
    };
    template <class C>
    struct ClosureResultType : ClosureResult {
        explicit ClosureResultType(C c) : closure(std::move(c)) {}
        C closure;
    };
    struct PbapOper {
        unsigned operation;
        std::unique_ptr<ClosureResult> result;
    };

    // Answers the pending folder change, if any, and forgets it.
    void answerSetPhonebook(const SetPhonebookResult& result);
    void onTransportConnected(uint16_t version, uint8_t repositories, uint32_t features);
    void broadcastConnection(int id);
    void broadcastOper(pbap::PbapEvents::EventId id, pbap::OperId oper);
    // Event loop: a pull the kit took (pending) runs until its complete or aborted.
    void pullStarted(unsigned oper, BtStatus status);
    void pullEnded(pbap::PbapEvents::EventId id, unsigned oper);

    asio::io_service& m_io;
    PbapClient m_client{};
    ObexTpAddr m_target{};
    util::EventGroup m_eventGroup;
    std::atomic<bool> m_transportConnected{false};
    uint16_t m_version = 0;
    std::vector<pbap::Phonebook> m_repositories;
    std::vector<pbap::SuppFeature> m_features;
    std::map<unsigned, std::shared_ptr<PbapOper>> m_pendingOpers;
    unsigned m_runningPull = 0;
};
