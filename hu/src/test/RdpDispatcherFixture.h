// A simulated head unit on the RDP dispatcher's serial-port link, with fake adapter and
// diagnostic services behind the dispatcher.
#pragma once

#include "hu/src/test/RdpRig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <string>
#include <vector>

#include "testing/WaitUntil.h"

namespace rdptest {

class RdpDispatcherTest : public ::testing::Test, public RdpRig {
protected:
    void SetUp() override { ASSERT_TRUE(start(allowedModes())); }
    void TearDown() override { stop(); }
    // The sides the dispatcher is activated for.
    virtual util::ConnectionMode allowedModes() const { return util::ConnectionMode::phoneAndNad; }
    void connectHeadUnit() {
        const std::size_t reports = diagnostic.calls("updateBtHuStatus").size();
        ASSERT_TRUE(btkit::sppPeerConnect(kService, kHeadUnit));
        ASSERT_TRUE(spin([&] { return diagnostic.calls("updateBtHuStatus").size() > reports; }));
        mark = btkit::sppPeerReceived(kService).size();
    }
    void handshake(const std::string& line = kInit12, const std::string& version = "v1.2") {
        connectHeadUnit();
        say(line);
        ASSERT_TRUE(heard("\r\n+I:\"Vexo55 Accessory Phone Device TelSG Unit QXsys\",\"TSG\",\"" + version +
                          "\"\r\n" + kOk));
        ASSERT_TRUE(rdp.isRdpInitialized());
    }
    void say(const std::string& line) {
        mark = btkit::sppPeerReceived(kService).size();
        btkit::sppPeerSend(kService, line + "\r");
    }
    std::string since() {
        const std::string all = btkit::sppPeerReceived(kService);
        return all.substr(std::min(mark, all.size()));
    }
    // The head unit has read exactly this since the last say().
    testing::AssertionResult heard(const std::string& text) {
        spin([&] { return since().size() >= text.size(); });
        spin([] { return false; }, 30ms);  // nothing further
        if (since() == text) {
            return testing::AssertionSuccess();
        }
        return testing::AssertionFailure() << "heard [" << since() << "] wanted [" << text << "]";
    }

    std::size_t mark = 0;
};

}  // namespace rdptest
