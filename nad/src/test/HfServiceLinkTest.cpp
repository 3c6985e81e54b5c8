// kelvane's hands-free gateway in the test process, on the modem library and the simulated module:
// the service link (the modem's radio) is answered success only when it is up, and each set-up and
// release gets its own answer, once, whatever ends the set-up: the module's answer, a library
// restart, the library's 150 s guard (moved on through the time seam) or a release asked meanwhile.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "nad/gsmlib/gsm/gsm_base.h"
#include "nad/gsmlib/gsm/gsm_controll.h"
#include "nad/src/HfProxyAudioGw.h"
#include "nad/src/test/KelvaneFixture.h"
#include "proxies/HfAudioGatewayProxy.h"
#include "simulator/modem/ModemSim.h"
#include "simulator/modem/NetworkModel.h"
#include "tarn/armi/AsioLocalSocketAcceptor.h"
#include "util/tarn_time.h"

namespace hfservicelink {
namespace {

using namespace std::chrono_literals;
using LinkStatus = util::Status;

class HfServiceLink : public ::testing::Test {
protected:
    void SetUp() override {
        tarn_time_set_scale(0.25);
        ASSERT_EQ(chdir(nadtest::dataFolder().c_str()), 0);
        modem.addModel(std::make_shared<modemsim::NetworkModel>());
        ASSERT_TRUE(nadtest::startReadyModem(modem, params));
        params.features = GSM_FEAT_BASE | GSM_FEAT_NET;
        ASSERT_TRUE(gateway.initialize());
        ASSERT_TRUE(gateway.start());
        ASSERT_TRUE(client.open());
        ASSERT_EQ(gsm_Init(&params), 0);
        started = true;
        ASSERT_TRUE(libraryReady());
    }

    void TearDown() override {
        if (started) {
            nadtest::closeLibrary();
        }
        gateway.deinitialize();
        modem.stop();
        tarn_time_set_scale(0);
    }

    bool libraryReady() {
        return testkit::runUntil(
            io, [] { return gsm_GetLibState() == 2 && gsm_IsModemFinalconfigured() != 0; }, 30s);
    }

    // Each answer a method got, in order (kept as long as the client may complete the call).
    template <class R>
    struct Answers {
        std::shared_ptr<std::vector<R>> all = std::make_shared<std::vector<R>>();
        std::vector<R>& got = *all;
        auto keep() {
            return [all = all](const R& r, const tarn::armi::ErrorCode& ec) {
                EXPECT_FALSE(ec) << ec.message();
                all->push_back(r);
            };
        }
    };

    // The module received the command (count times), while the loop runs.
    bool received(const std::string& command, int count = 1) {
        return testkit::runUntil(
            io,
            [&] {
                const auto lines = modem.transcript();
                return std::count(lines.begin(), lines.end(), command) >= count;
            },
            10s);
    }

    // Runs the loop until every answer set has one answer; then a little more, in which an answer
    // given twice would come.
    template <class... A>
    bool answeredOnce(A&... answers) {
        const bool all = testkit::runUntil(
            io, [&] { return (!answers.got.empty() && ...); }, 20s);
        testkit::runUntil(
            io, [] { return false; }, 200ms);
        return all && ((answers.got.size() == 1) && ...);
    }

    LinkStatus setUp() {
        Answers<LinkStatus> link;
        client.createServiceLink("", link.keep());
        EXPECT_TRUE(answeredOnce(link));
        return link.got.empty() ? LinkStatus::timeout : link.got[0];
    }

    LinkStatus release() {
        Answers<LinkStatus> link;
        client.disconnectServiceLink(link.keep());
        EXPECT_TRUE(answeredOnce(link));
        return link.got.empty() ? LinkStatus::timeout : link.got[0];
    }

    // Whether the gateway serves a call command (with the link down it answers "no connection").
    bool linkUp() {
        Answers<HfAudioGatewayInterface::IndicatorsResult> indicators;
        client.getGatewayIndicators(indicators.keep());
        EXPECT_TRUE(answeredOnce(indicators));
        return !indicators.got.empty() && indicators.got[0].first == LinkStatus::success;
    }

    tarn::armi::IoService io;
    modemsim::ModemSim modem{"/dev/ttyACM0"};
    gsm_params_t params{};
    bool started = false;
    tarn::armi::AsioLocalSocketAcceptor acceptor{io, HfAudioGatewayInterface::nadServiceSocketPath};
    HfProxyAudioGw gateway{acceptor, io};
    HfAudioGatewayProxy client{io, "HfAudioGateway", HfAudioGatewayInterface::nadServiceSocketPath};
};

// The module does not answer the set-up's AT+CFUN=1 before the library restarts: the set-up fails,
// the link stays down, and a set-up after the restart brings it up.
TEST_F(HfServiceLink, ASetUpCutShortByALibraryRestartFailsAndLeavesTheLinkDown) {
    modem.setFault("AT+CFUN=1", {modemsim::Fault::Kind::NoAnswer, 0, 1});
    Answers<LinkStatus> link;
    client.createServiceLink("", link.keep());
    ASSERT_TRUE(received("AT+CFUN=1"));
    ASSERT_EQ(gsm_Reset(), 0);
    ASSERT_TRUE(answeredOnce(link));
    EXPECT_EQ(link.got[0], LinkStatus::failed);
    EXPECT_FALSE(linkUp());
    ASSERT_TRUE(libraryReady());
    EXPECT_EQ(setUp(), LinkStatus::success);
    EXPECT_TRUE(linkUp());
}

// After a release, the module does not answer the next set-up within the library's guard: the radio
// was last in flight mode, so the set-up fails and the link stays down.
TEST_F(HfServiceLink, ASetUpWhoseGuardEndsBeforeFullFunctionFails) {
    ASSERT_EQ(setUp(), LinkStatus::success);
    ASSERT_EQ(release(), LinkStatus::success);
    modem.setFault("AT+CFUN=1", {modemsim::Fault::Kind::NoAnswer, 0, 1});
    Answers<LinkStatus> link;
    client.createServiceLink("", link.keep());
    ASSERT_TRUE(received("AT+CFUN=1", 2));
    tarn_time_advance_ms(150000);
    ASSERT_TRUE(answeredOnce(link));
    EXPECT_EQ(link.got[0], LinkStatus::failed);
    EXPECT_FALSE(linkUp());
}

// A release asked while the set-up's command waits for the module: the set-up fails (it was
// released), the release succeeds, each answered once, and the link is down.
TEST_F(HfServiceLink, ASetUpThatAReleaseOvertakesFailsAndTheReleaseSucceeds) {
    modem.setFault("AT+CFUN=1", {modemsim::Fault::Kind::Hold, 0, 1});
    Answers<LinkStatus> link;
    Answers<LinkStatus> unlink;
    client.createServiceLink("", link.keep());
    ASSERT_TRUE(testkit::runUntil(
        io, [&] { return modem.held() == 1; }, 10s));
    client.disconnectServiceLink(unlink.keep());
    testkit::runUntil(
        io, [] { return false; }, 100ms);
    modem.releaseHeld();
    ASSERT_TRUE(answeredOnce(link, unlink));
    EXPECT_EQ(link.got[0], LinkStatus::failed);
    EXPECT_EQ(unlink.got[0], LinkStatus::success);
    EXPECT_FALSE(linkUp());
}

}  // namespace
}  // namespace hfservicelink
