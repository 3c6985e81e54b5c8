// wickmor as a process: start-up messages, requests and replies, the supervisor's road to
// the vehicle, shutdown and reset through the platform boundary, and framing on the device.
#include <signal.h>

#include <algorithm>
#include <fstream>

#include "icc/src/test/WickmorFixture.h"
#include "testing/TestRoot.h"
#include "util/SysPath.h"

namespace icctest {
namespace {

TEST_F(Wickmor, ActivationSendsAliveVersionSignalNetworkAndAddressesInOrder) {
    // The version files are read from the working directory.
    std::string dir = testkit::prepare("/data/icc/x");
    // Cuts off the last component x, which leaves the directory for both files and for --datapath.
    dir = dir.substr(0, dir.rfind('/'));
    // Ten characters, of which message 26 is expected to carry only the first six, R12345.
    std::ofstream(dir + "/release") << "R123456789";
    // The part number has 13 characters and the message carries the first ten, 1234567890.
    std::ofstream(dir + "/version") << "name\nversion:  010203\nswpartno VEXO55: 1234567890ABC\n";
    ASSERT_NO_FATAL_FAILURE(start({"--debug", "--datapath=" + dir}));
    ASSERT_NO_FATAL_FAILURE(activate());
    auto frames = vehicle.received();
    // Exactly five: activate has waited for id 11, the last of them, and the loop below relies on
    // nothing else having been sent.
    ASSERT_EQ(frames.size(), 5u);
    std::vector<uint16_t> ids;
    for (size_t i = 0; i < frames.size(); ++i) {
        ids.push_back(frames[i].header.id);
        // Numbering starts at 0 and rises by one per frame; rSeq and rStatus stay 0 because these
        // messages answer no request.
        EXPECT_EQ(frames[i].header.seq, i);
        EXPECT_EQ(frames[i].header.rSeq, 0);
        EXPECT_EQ(frames[i].header.rStatus, 0);
    }
    EXPECT_EQ(ids, (std::vector<uint16_t>{2, 26, 12, 10, 11}));
    EXPECT_TRUE(frames[0].payload.empty());
    // Expected layout of 22 bytes: release text at 0 to 5, part number at 8 to 17, and the version
    // 010203 split into pairs as 1, 2, 3 at 19 to 21. Bytes 6 and 18 stay 0.
    Payload version(22, 0);
    std::string release = "R12345", part = "1234567890";
    std::copy(release.begin(), release.end(), version.begin());
    version[7] = 1;
    std::copy(part.begin(), part.end(), version.begin() + 8);
    version[19] = 1;
    version[20] = 2;
    version[21] = 3;
    EXPECT_EQ(frames[1].payload, version);
    EXPECT_EQ(frames[2].payload, (Payload{255, 255, 0x81}));
    Payload network(35, 0);
    network[0] = network[1] = 255;
    EXPECT_EQ(frames[3].payload, network);
    EXPECT_EQ(frames[4].payload, Payload(21, 0));
    EXPECT_EQ(wickmor.stop(SIGTERM), 0) << wickmor.output();
}

// One request and its reply for every id with a handler (and some without).
struct RequestCase {
    uint16_t id;
    Payload payload;
    // Compared with the reply's rStatus. Requests without a handler or with too short a payload
    // expect 2 and an empty reply.
    uint16_t status;
    Payload reply;
};

TEST_F(Wickmor, EveryRequestIsAnsweredAsItsPeerAnswers) {
    hu.on("startHuDevicePairing").reply(true);
    // Wider than a byte on purpose of the check: the reply to id 13 holds only the low byte, 0xff.
    hu.on("bthGetChargingState").reply(int(0x1ff));
    hu.on("getNumberOfPairedDevices").reply(uint8_t(3));
    hu.on("getPairedDeviceInformation")
        .reply(HuAdapterInterface::PairedDeviceInformation{2, bt::BtAddress("0A:1B:2C:3D:4E:5F"), "Head unit",
                                                           0x200404, 1, 1});
    hu.on("deletePairingWithHU").reply(int(1));
    hu.on("deletePairingWithMobilePhones").reply(int(0));
    hu.on("bthStartAudioTest").reply(int(-1));
    hu.on("bthKeypadTest").reply(int(7));
    hu.on("bthIlluminationTest").reply(int(3));
    hu.on("bthStopAllTests").reply(int(5));
    hu.on("setIlluminationData").replyDone();
    HuAdapterInterface::RssiAndLinkQuality radio;
    // The three values come back under id 36 as 32-bit numbers, low byte first: -40 is 0xffffffd8
    // and so d8 ff ff ff, 65535 is ff ff 00 00, and 2 is 02 00 00 00.
    radio.huRssi = -40;
    radio.headsetRssi = 65535;
    radio.phoneRssi = 2;
    hu.on("getRssiAndLinkQuality").reply(radio);
    hu.on("bthIsAudioTestActive").reply(true);
    hu.on("getBthPresence").reply(true);
    hu.on("resetUserData").reply(false);
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(activate());

    // The order of the rows matters to the checks after the loop, which pick recorded calls of the
    // fake service by index.
    const std::vector<RequestCase> cases = {
        {5, {}, 0, {}},
        {13, {}, 0, {0xff}},
        {18, {}, 0, {3}},
        {21, {}, 0, {}},
        {22, {}, 0, {}},
        {23, {}, 4, {}},
        {25, {}, 4, {}},
        {30, {1}, 0, {7}},
        {31, {1, 2, 3}, 2, {}},
        {32, {}, 0, {}},
        {33, {9, 9, 1, 2, 3, 4}, 0, {}},
        {36, {}, 0, {0xd8, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0, 2, 0, 0, 0}},
        {37, {}, 0, {1}},
        {38, {}, 0, {1}},
        {39, {1}, 0, {}},
        {34, {26, 3, 1, 12, 0, 0}, 0, {}},
        // Without a handler, or shorter than the handler reads.
        {6, {}, 2, {}},
        {40, {}, 2, {}},
        {0, {}, 2, {}},
        {20, {}, 2, {}},
        {30, {}, 2, {}},
        {33, {1, 2, 3}, 2, {}},
        {34, {1}, 2, {}},
        {27, Payload(134, 0), 2, {}},
        {28, Payload(21, 0), 2, {}},
    };
    // One request at a time, each waiting for its reply. A missing reply ends the test, while a
    // wrong status or payload is noted and the remaining cases still run.
    for (const auto& c : cases) {
        auto reply = request(c.id, c.payload);
        ASSERT_TRUE(reply) << "id " << c.id << "\n" << wickmor.output();
        EXPECT_EQ(reply->header.rStatus, c.status) << "id " << c.id;
        EXPECT_EQ(reply->payload, c.reply) << "id " << c.id;
    }
    // The table sends id 20 without a payload and gets status 2; with its one byte it succeeds,
    // and the long reply is checked field by field.
    auto reply = request(20, {2});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header.rStatus, 0);
    // Must stop the test on a mismatch, since the checks below index into the payload as far as
    // byte 49.
    ASSERT_EQ(reply->payload.size(), 53u);
    // The address bytes in the order the service sends them (the text's last group first).
    EXPECT_EQ(Payload(reply->payload.begin() + 1, reply->payload.begin() + 7),
              (Payload{0x5f, 0x4e, 0x3d, 0x2c, 0x1b, 0x0a}));
    // The name follows the address at byte 7 and is read up to its terminating zero.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&reply->payload[7])), "Head unit");
    // 0x200404 lies low byte first from byte 47, which puts its 0x20 at byte 49.
    EXPECT_EQ(reply->payload[47], 0x04);
    EXPECT_EQ(reply->payload[49], 0x20);
    // Arguments as the head-unit service received them.
    EXPECT_EQ((hu.calls("setIlluminationData")[0].args<uint8_t, uint8_t, uint8_t, uint8_t>()),
              std::make_tuple(uint8_t(1), uint8_t(2), uint8_t(3), uint8_t(4)));
    // The second recorded call, so the table has to lead to at least two calls of this method.
    EXPECT_EQ(hu.calls("bthStartAudioTest")[1].arg<bool>(), true);
    // The clock is set through the platform boundary only.
    auto record = platformRecord();
    // Matched by prefix because the rest of the line varies with the time set; the whole table
    // must leave one such line.
    EXPECT_EQ(std::count_if(record.begin(), record.end(),
                            [](const std::string& l) { return l.rfind("set-clock ", 0) == 0; }),
              1);
    EXPECT_EQ(wickmor.stop(SIGTERM), 0) << wickmor.output();
    // Read again after the process has exited: a plain SIGTERM, with no shutdown requested by the
    // vehicle, must not halt the platform.
    EXPECT_EQ(countLines(platformRecord(), "halt "), 0u);
}

}  // namespace
}  // namespace icctest
