// The RDP dispatcher and the modem's own SIM against the fake modem adapter: PIN entry, the SIM
// presence and identity events and the SIM-state and PIN-state indicators they send.
#include "hu/src/test/RdpConnectedFixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace rdptest;
using nad::SimPresence;
using nad::SimState;

const std::string kRerr99 = "\r\n+RERR:99\r\n";

std::string riev(int index, int value) {
    return "\r\n+RIEV: " + std::to_string(index) + "," + std::to_string(value) + "\r\n";
}

class RdpSimTest : public RdpConnectedTest {
protected:
    // The own SIM known before the head unit comes; remote SIM ready.
    void simKnown() {
        simId(kSimId);
        ASSERT_TRUE(logged("local SIM id[" + kSimId + "]"));
        nad.broadcast(simEvent(nad::ConnectionEvents::EventIdRsapReady));
        ASSERT_TRUE(logged("nad event received id[11]"));
    }
    // The head unit identified and reading indicators.
    void headUnitReading(const std::string& indicators) {
        handshake();
        ASSERT_TRUE(logged("sim refreshed"));
        mark = btkit::sppPeerReceived(kService).size();
        probe.readIndicators();
        ASSERT_TRUE(heard(indicators));
    }
};

TEST_F(RdpSimTest, PinEntry) {
    simKnown();
    headUnitReading("\r\n+RIND: 0,4,1,0\r\n" + kOk + riev(1, 1) + riev(2, 4));
    connect(simAddress());
    EXPECT_EQ(manager.getRconConnectionType(), RdpParam::nadOnly);
    mark = btkit::sppPeerReceived(kService).size();
    simState(SimState::PinRequest);
    ASSERT_TRUE(heard(riev(2, 1)));

    struct Case {
        std::string line, answer, pin;  // pin: what reaches the modem, empty for nothing
    };
    const std::vector<Case> cases = {
        {"AT+RPIN=\"7395\"", kOk, "7395"},
        {"AT+RPIN=\"73952468\"", kOk, "73952468"},
        {"AT+RPIN=7395", kOk, "7395"},
        {"AT+RPIN=\"739\"", kRerr99, ""},
        {"AT+RPIN=\"739524681\"", kRerr99, ""},
        {"AT+RPIN=\"\"", kRerr99, ""},
        {"AT+RPIN=\"73a5\"", kRerr99, ""},
        {"AT+RPIN=\" 7395\"", kRerr99, ""},
        {"AT+RPIN=\"7395\\\";+CFUN=0\"", kRerr99, ""},
        // Text after the quoted PIN never reaches the modem.
        {"AT+RPIN=\"7395\";+CFUN=0", kOk, "7395"},
        {"AT+RPIN=\"7395\"\";ATD112;\"", kOk, "7395"},
        {"AT+RPIN=\"7395\x1a\"", kRerr99, ""},
    };
    for (const auto& c : cases) {
        const std::size_t before = nad.count("enterSimPin");
        say(c.line);
        EXPECT_TRUE(heard(c.answer)) << c.line;
        if (c.pin.empty()) {
            EXPECT_EQ(nad.count("enterSimPin"), before) << c.line;
        } else {
            ASSERT_TRUE(nad.waitFor("enterSimPin", before + 1)) << c.line;
            EXPECT_EQ(nad.calls("enterSimPin").back().arg<std::string>(), c.pin) << c.line;
        }
    }
    // A carriage return ends the line: neither half reaches the modem.
    const std::size_t before = nad.count("enterSimPin");
    say("AT+RPIN=\"73\r95\"");
    EXPECT_TRUE(heard(kRerr99 + kError));
    EXPECT_EQ(nad.count("enterSimPin"), before);

    // The PIN accepted: no PIN is taken any more. A PUK never is.
    mark = btkit::sppPeerReceived(kService).size();
    simState(SimState::PinOk);
    ASSERT_TRUE(heard(riev(2, 0)));
    ASSERT_TRUE(nad.waitFor("linkSimIdWithBtAddress", 1));
    EXPECT_EQ(nad.calls("linkSimIdWithBtAddress")[0].arg<std::string>(), simAddress().toString());
    say("AT+RPIN=\"7395\"");
    EXPECT_TRUE(heard(kRerr99));
    say("AT+RPUK=\"12345678\",\"7395\"");
    EXPECT_TRUE(heard(kError));
    EXPECT_EQ(nad.count("enterSimPin"), before);
    EXPECT_FALSE(log.contains("7395"));
    EXPECT_FALSE(log.contains("73952468"));
}

TEST_F(RdpSimTest, PinEntryBeforeTheHandshakeOrWithoutPinRequest) {
    simKnown();
    connectHeadUnit();
    say("AT+RPIN=\"7395\"");
    EXPECT_TRUE(heard(kError));
    say(kInit12);
    ASSERT_TRUE(logged("sim refreshed - local SIM id already known"));
    say("AT+RPIN=\"7395\"");  // no SIM connected: no PIN asked for
    EXPECT_TRUE(heard(kRerr99));
    EXPECT_EQ(nad.count("enterSimPin"), 0u);
    EXPECT_FALSE(log.contains("7395"));
}

}  // namespace
