// The phonebook server and the modem library in one process (the library on the simulated
// module): the loop resumes a paused load and the library then drops it as the SIM leaves, so
// both threads take the library lock and the server's own lock; under ThreadSanitizer any order
// but the library lock first is reported.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hf/pbap/PbapEvent.h"
#include "nad/gsmlib/gsm/gsm_controll.h"
#include "nad/src/PbapProxyServer.h"
#include "nad/src/test/KelvaneFixture.h"
#include "proxies/PbapServerProxy.h"
#include "simulator/modem/ModemSim.h"
#include "simulator/modem/PhonebookModel.h"
#include "simulator/modem/SmsModel.h"
#include "tarn/armi/AsioLocalSocketAcceptor.h"
#include "util/tarn_time.h"

namespace {

using namespace std::chrono_literals;

class PbapServerInProcess : public ::testing::Test {
protected:
    void SetUp() override {
        tarn_time_set_scale(0.05);
        // The library keeps its local database below the working directory.
        std::string dir = std::string(std::getenv("TARN_ROOT")) + "/pbap" + std::to_string(getpid());
        mkdir(dir.c_str(), 0700);
        ASSERT_EQ(chdir(dir.c_str()), 0);
        auto book = std::make_shared<modemsim::PhonebookModel>();
        book->fill(120);
        modem.addModel(book);
        // The local copy of the SIM's book starts once the SMS service is ready.
        modem.addModel(std::make_shared<modemsim::SmsModel>());
        ASSERT_TRUE(nadtest::startReadyModem(modem, params));
        params.features = GSM_FEAT_BASE | GSM_FEAT_PHBOOK | GSM_FEAT_SMS | GSM_FEAT_LOCALCL;
        ASSERT_TRUE(server.activate());
        ASSERT_TRUE(server.start());
        client.addServiceListener(&events);
        ASSERT_TRUE(client.open());
        ASSERT_EQ(gsm_Init(&params), 0);
        started = true;
    }

    void TearDown() override {
        client.removeServiceListener(&events);
        server.deactivate();
        if (started) {
            nadtest::closeLibrary();
        }
        modem.stop();
        tarn_time_set_scale(0);
    }

    // The books' and the call lists' readiness as the server answers at once.
    std::vector<bool> readyNow() {
        bool books = false;
        bool lists = false;
        server.isPhonebookReady([&](const bool& value, const tarn::armi::ErrorCode&) { books = value; });
        server.areCalllistsReady([&](const bool& value, const tarn::armi::ErrorCode&) { lists = value; });
        return {books, lists};
    }

    int count(int id) const {
        int n = 0;
        for (const auto& e : events.events) {
            n += static_cast<const pbap::PbapEvent&>(*e).getEventId() == id ? 1 : 0;
        }
        return n;
    }

    tarn::armi::IoService io;
    modemsim::ModemSim modem{"/dev/ttyACM0"};
    gsm_params_t params{};
    bool started = false;
    tarn::armi::AsioLocalSocketAcceptor acceptor{io, PbapServerInterface::nadServiceSocketPath};
    PbapProxyServer server{acceptor, io};
    PbapServerProxy client{io, "Pbap", PbapServerInterface::nadServiceSocketPath};
    nadtest::Recorder<PbapServerProxy> events;
};

TEST_F(PbapServerInProcess, ContinuedLoadIsDroppedWhenTheSimLeaves) {
    ASSERT_TRUE(testkit::runUntil(
        io,
        [&] {
            for (const auto& e : events.events) {
                const auto& event = static_cast<const pbap::PbapEvent&>(*e);
                if (event.getEventId() == pbap::PbapEvents::phonebookReady &&
                    event.getParcels().get<bool>("ready")) {
                    return true;
                }
            }
            return false;
        },
        60s));
    pbap::PullVcardListingParams params;
    params.folder = "telecom/pb";
    params.max = 500;
    util::Status pulled = util::Status::failed;
    server.pullVcardListing(params, [&](const util::Status& s, const tarn::armi::ErrorCode&) { pulled = s; });
    ASSERT_EQ(pulled, util::Status::pending);
    ASSERT_TRUE(testkit::runUntil(
        io, [&] { return count(pbap::PbapEvents::continueEv) == 1; }, 30s));
    util::Status continued = util::Status::failed;
    server.continueOper([&](const util::Status& s, const tarn::armi::ErrorCode&) { continued = s; });
    EXPECT_EQ(continued, util::Status::success);
    ASSERT_TRUE(testkit::runUntil(
        io, [&] { return count(pbap::PbapEvents::continueEv) == 2; }, 30s));

    {
        std::lock_guard<std::mutex> lock(modem.mutex());
        modem.sim().present = false;
        modem.sim().state = modemsim::SimCard::State::Absent;
    }
    ASSERT_TRUE(testkit::runUntil(
        io, [&] { return count(pbap::PbapEvents::aborted) == 1; }, 30s));
    for (const auto& e : events.events) {
        const auto& event = static_cast<const pbap::PbapEvent&>(*e);
        if (event.getEventId() == pbap::PbapEvents::aborted) {
            EXPECT_EQ(event.getParcels().get<pbap::OperId>("oper"), pbap::OperId::pullVcardListing);
        }
    }
    EXPECT_EQ(count(pbap::PbapEvents::complete), 0);
}

// A pull answered complete owes nothing more: the SIM leaving afterwards aborts nothing.
TEST_F(PbapServerInProcess, CompletedPullIsNotAnsweredAgainWhenTheSimLeaves) {
    auto readyEvent = [this](int id, bool value) {
        for (const auto& e : events.events) {
            const auto& event = static_cast<const pbap::PbapEvent&>(*e);
            if (event.getEventId() == id && event.getParcels().get<bool>("ready") == value) {
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(testkit::runUntil(
        io, [&] { return readyEvent(pbap::PbapEvents::phonebookReady, true); }, 60s));
    pbap::PullVcardListingParams params;
    params.folder = "telecom/pb";
    params.max = 500;
    util::Status pulled = util::Status::failed;
    server.pullVcardListing(params, [&](const util::Status& s, const tarn::armi::ErrorCode&) { pulled = s; });
    ASSERT_EQ(pulled, util::Status::pending);
    for (int block = 1; block <= 2; ++block) {
        ASSERT_TRUE(testkit::runUntil(
            io, [&] { return count(pbap::PbapEvents::continueEv) == block; }, 30s));
        server.continueOper([](const util::Status&, const tarn::armi::ErrorCode&) {});
    }
    ASSERT_TRUE(testkit::runUntil(
        io, [&] { return count(pbap::PbapEvents::complete) == 1; }, 30s));
    // A continue after the end is harmless.
    server.continueOper([](const util::Status&, const tarn::armi::ErrorCode&) {});

    {
        std::lock_guard<std::mutex> lock(modem.mutex());
        modem.sim().present = false;
        modem.sim().state = modemsim::SimCard::State::Absent;
    }
    // Anything the SIM's leaving posts comes before the books' not-ready event.
    ASSERT_TRUE(testkit::runUntil(
        io, [&] { return readyEvent(pbap::PbapEvents::calllistReady, false); }, 30s));
    EXPECT_EQ(count(pbap::PbapEvents::aborted), 0);
    EXPECT_EQ(count(pbap::PbapEvents::complete), 1);
}

// Each readiness event tells the state it reports, however late the loop sends it: the SIM leaves
// and comes back before the loop runs again.
TEST_F(PbapServerInProcess, ReadinessEventsReportEachChangeEvenWhenTheLoopSendsThemLate) {
    auto readiness = [this](int id) {
        std::vector<bool> values;
        for (const auto& e : events.events) {
            const auto& event = static_cast<const pbap::PbapEvent&>(*e);
            if (event.getEventId() == id) {
                values.push_back(event.getParcels().get<bool>("ready"));
            }
        }
        return values;
    };
    const std::vector<int> ids{pbap::PbapEvents::phonebookReady, pbap::PbapEvents::calllistReady};
    ASSERT_TRUE(testkit::runUntil(
        io,
        [&] {
            return readyNow() == std::vector<bool>{true, true};
        },
        60s));
    std::vector<size_t> before{readiness(ids[0]).size(), readiness(ids[1]).size()};
    {
        std::lock_guard<std::mutex> lock(modem.mutex());
        modem.sim().present = false;
        modem.sim().state = modemsim::SimCard::State::Absent;
    }
    ASSERT_TRUE(testkit::waitUntil([&] { return readyNow() == std::vector<bool>{false, false}; }, 30s));
    {
        std::lock_guard<std::mutex> lock(modem.mutex());
        modem.sim().present = true;
        modem.sim().state = modemsim::SimCard::State::Ready;
    }
    ASSERT_TRUE(testkit::waitUntil([&] { return readyNow() == std::vector<bool>{true, true}; }, 60s));
    // Not ready, then ready (after the first ready report, should the loop not have sent it yet).
    for (size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(ids[i]);
        ASSERT_TRUE(testkit::runUntil(
            io, [&] { return readiness(ids[i]).size() >= before[i] + 2 && readiness(ids[i]).back(); }, 30s));
        auto after = readiness(ids[i]);
        EXPECT_EQ(std::vector<bool>(after.end() - 2, after.end()), (std::vector<bool>{false, true}));
    }
}

}  // namespace
