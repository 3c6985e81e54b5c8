// The head unit's device search, pairing (SSP and legacy with its 30 s wait), de-authorization,
// external authorization and cancelling, against the fake phone adapter service.
#include "hu/src/test/RdpPhoneFixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "debug/OSW_debugTest.h"
#include "util/RequestScope.h"
#include "util/tarn_time.h"

namespace {

using namespace rdptest;
using namespace std::chrono_literals;

TEST_F(RdpPhoneTest, SearchEndsAsThePhoneSideReports) {
    struct Case {
        bt::BtInquiryEvents::EventId end;
        std::string status;
    };
    const std::vector<Case> cases = {
        {bt::BtInquiryEvents::Success, "finished"},
        {bt::BtInquiryEvents::Full, "full"},
        {bt::BtInquiryEvents::Error, "failed"},
        {bt::BtInquiryEvents::Cancelled, "failed"},
    };
    for (const auto& c : cases) {
        const std::size_t started = phone.count("startInquiry");
        say("AT+RINR");
        ASSERT_TRUE(heard(kOk)) << c.status;
        ASSERT_TRUE(phone.waitFor("startInquiry", started + 1));
        EXPECT_EQ(phone.calls("startInquiry").back().arg<unsigned int>(), 0x400200u);
        // A second search while one runs is refused.
        say("AT+RINR");
        EXPECT_TRUE(heard(rerr(50))) << c.status;
        phone.broadcast(found(kPhoneA, "", bt::BtInquiryEvents::RemoteDevice));
        EXPECT_TRUE(
            after([&] { phone.broadcast(bt::BtInquiryEvent(c.end)); }, "\r\n+RINR:\"" + c.status + "\"\r\n"))
            << c.status;
    }
}

TEST_F(RdpPhoneTest, SearchRefusalsAndFailures) {
    std::vector<bt::RemoteDevice> full;
    for (int i = 0; i < 14; ++i) {
        full.push_back(paired(bt::BtAddress::fromString("00:22:00:00:00:" + std::to_string(10 + i)), "P"));
    }
    phone.clearRules("getRemoteDevices");
    phone.on("getRemoteDevices").reply(PhoneAdapterInterface::DevicesResult{kStackOk, full});
    say("AT+RINR");
    EXPECT_TRUE(heard(rerr(51)));
    EXPECT_EQ(phone.count("startInquiry"), 0u);

    // Thirteen paired phones still allow a search; the phone side refuses to start it.
    full.pop_back();
    phone.clearRules("getRemoteDevices");
    phone.on("getRemoteDevices").reply(PhoneAdapterInterface::DevicesResult{kStackOk, full});
    phone.on("startInquiry").reply(kStackFailed).once();
    say("AT+RINR");
    EXPECT_TRUE(heard(kOk + "\r\n+RINR:\"failed\"\r\n"));

    // Cancelling a running search; its end comes with the phone side's event.
    say("AT+RINR");
    ASSERT_TRUE(heard(kOk));
    say("AT+RBRK");
    EXPECT_TRUE(heard(kOk));
    EXPECT_TRUE(phone.waitFor("cancelInquiry", 1));
    EXPECT_TRUE(after([&] { phone.broadcast(bt::BtInquiryEvent(bt::BtInquiryEvents::Cancelled)); },
                      "\r\n+RINR:\"failed\"\r\n"));
    // Nothing left to cancel.
    say("AT+RBRK");
    EXPECT_TRUE(heard(rerr(60)));
}

// The head unit leaves during a search whose Cancelled does not come within the bound: the search's
// session ends there. A Cancelled that comes later ends nothing of the next search, unless the head
// unit cancelled that one itself.
TEST_F(RdpPhoneTest, ACancelledThatComesAfterTheBoundEndsOnlyASearchThatAskedForIt) {
    struct Case {
        const char* name;
        std::function<void()> next;  // with the next search running
        std::string heard;           // what the head unit reads of it
    };
    const auto cancelled = [this] { phone.broadcast(bt::BtInquiryEvent(bt::BtInquiryEvents::Cancelled)); };
    const std::vector<Case> cases = {
        {"the next search runs on",
         [&] {
             EXPECT_TRUE(after(cancelled, ""));
             phone.broadcast(bt::BtInquiryEvent(bt::BtInquiryEvents::Success));
         },
         "\r\n+RINR:\"finished\"\r\n"},
        {"the head unit cancels the next search",
         [&] {
             const std::size_t cancels = phone.count("cancelInquiry");
             say("AT+RBRK");
             EXPECT_TRUE(heard(kOk));
             ASSERT_TRUE(phone.waitFor("cancelInquiry", cancels + 1));
             mark = btkit::sppPeerReceived(kService).size();
             cancelled();
         },
         "\r\n+RINR:\"failed\"\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(searchGivenUp());
        const std::size_t started = phone.count("startInquiry");
        say("AT+RINR");
        ASSERT_TRUE(heard(kOk));
        ASSERT_TRUE(phone.waitFor("startInquiry", started + 1));
        ASSERT_NO_FATAL_FAILURE(c.next());
        EXPECT_TRUE(heard(c.heard));
    }
}

// What the phone side still finds for a search given up names nothing to the next head unit,
// whether it comes before the next search's start is answered or while that search runs; the next
// search's own finds after the late Cancelled do.
TEST_F(RdpPhoneTest, DevicesFoundForASearchGivenUpReachNoLaterSearch) {
    const bt::BtAddress kCut("00:11:22:33:44:77");
    for (const bool startAnswered : {false, true}) {
        SCOPED_TRACE(startAnswered ? "found while the next search runs"
                                   : "found before its start is answered");
        ASSERT_NO_FATAL_FAILURE(searchGivenUp());
        const std::size_t started = phone.count("startInquiry");
        if (!startAnswered) {
            phone.on("startInquiry").never().once();
        }
        say("AT+RINR");
        ASSERT_TRUE(spin([&] { return phone.count("startInquiry") == started + 1; }));
        if (startAnswered) {
            ASSERT_TRUE(heard(kOk));
        }
        phone.broadcast(found(kCut, "Cut"));
        if (!startAnswered) {
            ASSERT_TRUE(phone.release("startInquiry", testkit::FakeReply::value(kStackPending)));
            ASSERT_TRUE(heard(kOk));
        }
        phone.broadcast(bt::BtInquiryEvent(bt::BtInquiryEvents::Cancelled));
        ASSERT_TRUE(spin([&] { return log.contains("end of a search given up - dropped"); }));
        phone.broadcast(found(kPhoneB, "Phone B"));
        EXPECT_TRUE(after([&] { phone.broadcast(bt::BtInquiryEvent(bt::BtInquiryEvents::Success)); },
                          "\r\n+RINR:\"finished\"\r\n"));
        EXPECT_TRUE(after([&] { listener().onDeviceConnecting(kCut, false, true); }, rcon(kCut, "", 5)));
        EXPECT_TRUE(
            after([&] { listener().onDeviceConnecting(kPhoneB, false, true); }, rcon(kPhoneB, "Phone B", 5)));
    }
}

// A search given up whose Cancelled never comes: the next search, which cannot tell its own finds
// from the cut one's, lists none of them; once it ended, searches find devices again.
TEST_F(RdpPhoneTest, ALostCancelledHoldsBackOnlyTheNextSearch) {
    ASSERT_NO_FATAL_FAILURE(searchGivenUp());
    const std::vector<std::pair<bt::BtAddress, std::string>> searches = {{kPhoneA, ""}, {kPhoneB, "Phone"}};
    for (const auto& [address, listed] : searches) {
        say("AT+RINR");
        ASSERT_TRUE(heard(kOk));
        phone.broadcast(found(address, "Phone"));
        EXPECT_TRUE(after([&] { phone.broadcast(bt::BtInquiryEvent(bt::BtInquiryEvents::Success)); },
                          "\r\n+RINR:\"finished\"\r\n"));
        EXPECT_TRUE(
            after([&] { listener().onDeviceConnecting(address, false, true); }, rcon(address, listed, 5)));
    }
}

// A search given up that the phone side ends otherwise than with Cancelled (Success after the
// name requests it still ran, Full, Error) while no search runs: that end is the one owed, and the
// next search lists what it finds. So does a search after one the head unit cancelled itself.
TEST_F(RdpPhoneTest, AnyEndOfASearchGivenUpSettlesItsEnd) {
    struct Case {
        const char* name;
        std::function<void()> end;  // with no search running
    };
    const auto ends = [this](bt::BtInquiryEvents::EventId id) {
        return [this, id] { phone.broadcast(bt::BtInquiryEvent(id)); };
    };
    const std::vector<Case> cases = {
        {"Success", ends(bt::BtInquiryEvents::Success)},
        {"Full", ends(bt::BtInquiryEvents::Full)},
        {"Error", ends(bt::BtInquiryEvents::Error)},
        {"the head unit cancels the next search",
         [this] {
             say("AT+RINR");
             ASSERT_TRUE(heard(kOk));
             say("AT+RBRK");
             ASSERT_TRUE(heard(kOk));
             EXPECT_TRUE(after([&] { phone.broadcast(bt::BtInquiryEvent(bt::BtInquiryEvents::Cancelled)); },
                               "\r\n+RINR:\"failed\"\r\n"));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(searchGivenUp());
        ASSERT_NO_FATAL_FAILURE(c.end());
        say("AT+RINR");
        ASSERT_TRUE(heard(kOk));
        phone.broadcast(found(kPhoneB, "Phone B"));
        EXPECT_TRUE(after([&] { phone.broadcast(bt::BtInquiryEvent(bt::BtInquiryEvents::Success)); },
                          "\r\n+RINR:\"finished\"\r\n"));
        EXPECT_TRUE(
            after([&] { listener().onDeviceConnecting(kPhoneB, false, true); }, rcon(kPhoneB, "Phone B", 5)));
    }
}

TEST_F(RdpPhoneTest, FoundDevicesWithoutNameAreNotListed) {
    say("AT+RINR");
    ASSERT_TRUE(heard(kOk));
    phone.broadcast(found(kPhoneA, ""));
    phone.broadcast(found(kPhoneB, "Phone B"));
    phone.broadcast(bt::BtInquiryEvent(bt::BtInquiryEvents::Success));
    ASSERT_TRUE(heard(kOk + "\r\n+RINR:\"finished\"\r\n"));
    // The connecting notifications name the devices from the list.
    EXPECT_TRUE(
        after([&] { listener().onDeviceConnecting(kPhoneB, false, true); }, rcon(kPhoneB, "Phone B", 5)));
    EXPECT_TRUE(after([&] { listener().onDeviceConnecting(kPhoneA, false, true); }, rcon(kPhoneA, "", 5)));
}

TEST_F(RdpPhoneTest, SecureSimplePairing) {
    say("AT+RAUT=\"00:11:22:33:44:55\",2,\"004711\"");
    EXPECT_TRUE(heard(rerr(50)));  // no pairing asked for

    struct Case {
        unsigned long confirmation;
        std::string answer;
    };
    const std::vector<Case> cases = {{kStackPending, kOk}, {kStackFailed, kRautFailed}};
    for (const auto& c : cases) {
        EXPECT_TRUE(after(
            [&] { phone.broadcast(pairingRequest(bt::PairingReqEvents::SspPairingReq, kPhoneA, 4711)); },
            "\r\n+RAUT:\"00:11:22:33:44:55\",2,\"004711\"\r\n"));
        phone.on("confirmPairing").reply(c.confirmation).once();
        say("AT+RAUT=\"00:11:22:33:44:55\",2,\"004711\"");
        EXPECT_TRUE(heard(c.answer));
        const auto args = phone.calls("confirmPairing")
                              .back()
                              .args<bt::BtAddress, bt::AuthenticationType, bool, std::string>();
        EXPECT_EQ(args, std::make_tuple(kPhoneA, bt::AuthenticationType::SecureSimplePairing, true,
                                        std::string("004711")));
    }
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.second.find("4711"), std::string::npos) << line.second;
    }
}

TEST_F(RdpPhoneTest, LegacyPairingReconnectsWithThePin) {
    EXPECT_TRUE(
        after([&] { phone.broadcast(pairingRequest(bt::PairingReqEvents::LegacyPairingReq, kPhoneA)); },
              "\r\n+RAUT:\"00:11:22:33:44:55\",1\r\n"));
    // The head unit gives the PIN: the unit connects the phone again.
    say("AT+RAUT=\"00:11:22:33:44:55\",1,\"9182\"");
    EXPECT_TRUE(heard(kSearching + kOk));
    ASSERT_TRUE(spin([&] { return manager.isAutoConnectActive(); }));
    // The phone asks again: the PIN is confirmed without asking the head unit.
    phone.on("confirmPairing").reply(kStackPending);
    EXPECT_TRUE(
        after([&] { phone.broadcast(pairingRequest(bt::PairingReqEvents::LegacyPairingReq, kPhoneA)); }, ""));
    ASSERT_TRUE(phone.waitFor("confirmPairing", 1));
    const auto args =
        phone.calls("confirmPairing")[0].args<bt::BtAddress, bt::AuthenticationType, bool, std::string>();
    EXPECT_EQ(args,
              std::make_tuple(kPhoneA, bt::AuthenticationType::PasskeyEntry, true, std::string("9182")));
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.second.find("9182"), std::string::npos) << line.second;
    }
}

TEST_F(RdpPhoneTest, LegacyPairingEndsWithFailure) {
    const std::string ended = kRautFailed + kRconFailed;
    const auto request = [&] {
        EXPECT_TRUE(
            after([&] { phone.broadcast(pairingRequest(bt::PairingReqEvents::LegacyPairingReq, kPhoneA)); },
                  "\r\n+RAUT:\"00:11:22:33:44:55\",1\r\n"));
        mark = btkit::sppPeerReceived(kService).size();
    };
    // The head unit does not answer within 30 s (scaled).
    request();
    EXPECT_TRUE(spin([&] { return since() == ended; }, 10s)) << since();
    // It cancels.
    request();
    say("AT+RBRK");
    EXPECT_TRUE(heard(kOk + ended));
    // It answers for another phone.
    request();
    say("AT+RAUT=\"00:11:22:33:44:66\",1,\"1234\"");
    EXPECT_TRUE(heard(rerr(99) + ended));
    // A search ends it too.
    request();
    say("AT+RINR");
    EXPECT_TRUE(heard(ended + kOk));
    phone.broadcast(bt::BtInquiryEvent(bt::BtInquiryEvents::Success));
    EXPECT_TRUE(heard(ended + kOk + "\r\n+RINR:\"finished\"\r\n"));
    // Nothing further: the timer was stopped with each ending.
    mark = btkit::sppPeerReceived(kService).size();
    EXPECT_FALSE(spin([&] { return !since().empty(); }, 600ms)) << since();
}

TEST_F(RdpPhoneTest, DeauthorizationIsAnsweredWhateverTheUnpairStatus) {
    struct Case {
        unsigned long status;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {kStackOk, kOk}, {kStackFailed, rerr(1)}, {5, rerr(50)}, {11, kError}, {19, kError},
    };
    for (const auto& c : cases) {
        phone.on("unpairDevice").reply(c.status).once();
        say("AT+RAUT=\"00:11:22:33:44:55\",none");
        EXPECT_TRUE(heard(c.answer)) << c.status;
        EXPECT_EQ(phone.calls("unpairDevice").back().arg<bt::BtAddress>(), kPhoneA);
    }
    // The SIM pseudo device is no phone.
    bt::BtAddress sim;
    ASSERT_TRUE(sim.setFromSimId("123456"));
    const std::size_t unpaired = phone.count("unpairDevice");
    say("AT+RAUT=\"" + sim.toString() + "\",none");
    EXPECT_TRUE(heard(rerr(99)));
    // Not while a search runs.
    say("AT+RINR");
    ASSERT_TRUE(heard(kOk));
    say("AT+RAUT=\"00:11:22:33:44:55\",none");
    EXPECT_TRUE(heard(rerr(50)));
    EXPECT_EQ(phone.count("unpairDevice"), unpaired);
}

TEST_F(RdpPhoneTest, DeauthorizingThePhoneBeingConnected) {
    searchWith({paired(kPhoneA, "Phone A")});
    phone.on("unpairDevice").reply(kStackOk);
    // Nothing of the phone is up yet: stopping the attempt ends it, and the phone is unpaired.
    say("AT+RCON=\"00:11:22:33:44:55\"");
    ASSERT_TRUE(heard(kSearching + kOk));
    ASSERT_TRUE(
        spin([&] { return manager.getDeviceConnectionState() == util::ConnectionState::connecting; }));
    say("AT+RAUT=\"00:11:22:33:44:55\",none");
    EXPECT_TRUE(heard(kOk));
    EXPECT_TRUE(phone.waitFor("unpairDevice", 1));
    EXPECT_FALSE(manager.isAutoConnectActive());

    // The phone's link is up: it is taken down first, and the phone is unpaired when the
    // connection has failed.
    // The first attempt's answer comes late and is ignored.
    ASSERT_TRUE(phone.release("getDeviceSettings",
                              testkit::FakeReply::value(PhoneAdapterInterface::SettingsResult(
                                  kPhoneA.toString(), bt::BtDeviceSettings(), util::Status::success))));
    connectWithLink();
    // "Preparing" was sent for the first attempt; now the phone is found.
    EXPECT_TRUE(heard(kOk + rcon(kPhoneA, "Phone A", 5)));
    say("AT+RAUT=\"00:11:22:33:44:55\",none");
    EXPECT_TRUE(heard(kOk));
    EXPECT_EQ(phone.count("unpairDevice"), 1u);
    EXPECT_TRUE(after(
        [&] {
            listener().onDeviceConnected(util::Status::failed, true, kPhoneA, {}, RdpParam::noHandsFree, 0);
        },
        kRconFailed));
    EXPECT_TRUE(phone.waitFor("unpairDevice", 2));
    EXPECT_EQ(phone.calls("unpairDevice")[1].arg<bt::BtAddress>(), kPhoneA);
}

TEST_F(RdpPhoneTest, ExternalAuthorizationOpensThePhoneSide) {
    const auto opened = [&] {
        std::size_t n = 0;
        for (const auto& call : phone.calls("setDeviceAccessibility")) {
            n += call.arg<bt::AccessibilityMode>() == bt::AccessibilityMode::SingleAccessible ? 1 : 0;
        }
        return n;
    };
    say("AT+RAUT=external");
    EXPECT_TRUE(heard(kOk));
    EXPECT_TRUE(spin([&] { return opened() == 1; }));

    // With a phone on the link: it goes first, and the phone side opens when it has gone.
    connectWithLink();
    say("AT+RAUT=external");
    EXPECT_TRUE(heard(kOk));
    say("AT+RAUT=external");
    EXPECT_TRUE(heard(kOk));
    EXPECT_EQ(opened(), 1u);
    listener().onDeviceDisconnected(util::Status::success, kPhoneA, 0x16);
    EXPECT_TRUE(spin([&] { return opened() == 2; }));
}

}  // namespace
