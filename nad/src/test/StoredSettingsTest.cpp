// kelvane's adapter service in the test process, on the modem library and the simulated module:
// an operator or an access point the module refuses is not stored (it would be selected, or
// connected with, again at every registration and start), one it takes is, and the answer says
// whether it was stored. What is stored is read from the SIM's database file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "nad/gsmlib/gsm/gsm_base.h"
#include "nad/gsmlib/gsm/gsm_clbook.h"
#include "nad/gsmlib/gsm/gsm_controll.h"
#include "nad/gsmlib/gsm/gsm_network.h"
#include "nad/gsmlib/module/gsm_inet.h"
#include "nad/src/NadAdapterService.h"
#include "nad/src/test/KelvaneFixture.h"
#include "proxies/DiagnosticProxy.h"
#include "proxies/NadAdapterProxy.h"
#include "proxies/NetConfProxy.h"
#include "simulator/modem/CallModel.h"
#include "simulator/modem/ModemSim.h"
#include "simulator/modem/NetworkModel.h"
#include "simulator/modem/PacketModel.h"
#include "tarn/armi/AsioLocalSocketAcceptor.h"
#include "testing/StepFailure.h"
#include "testing/WaitUntil.h"
#include "util/tarn_time.h"

namespace {

using namespace std::chrono_literals;
using Provider = std::array<int32_t, 2>;  // operator, mode (0 automatic, 1 manual)

// Offsets in the SIM's database file: the access-point record and the provider settings.
constexpr std::size_t kApnRecord = 132;
constexpr std::size_t kProviderSettings = 780;

NadAdapterInterface::ProviderConnectionConfiguration accessPointNamed(const std::string& name) {
    NadAdapterInterface::ProviderConnectionConfiguration c;
    c.providerConnectionName = "car";
    c.accessPointName = name;
    c.pdpType = 1;
    return c;
}

class StoredSettings : public ::testing::Test {
protected:
    void SetUp() override {
        tarn_time_set_scale(0.25);
        // The library keeps its local database below the working directory.
        ASSERT_EQ(chdir(nadtest::dataFolder().c_str()), 0);
        modem.addModel(std::make_shared<modemsim::CallModel>(modem));
        modem.addModel(network);
        modem.addModel(std::make_shared<modemsim::PacketModel>(modem));
        ASSERT_TRUE(nadtest::startReadyModem(modem, params));
        params.features =
            GSM_FEAT_BASE | GSM_FEAT_AUDIO | GSM_FEAT_CALLS | GSM_FEAT_NET | GSM_FEAT_LOCALCL | GSM_FEAT_INET;
        ASSERT_TRUE(service.initialize(true));
        ASSERT_TRUE(service.start());
        ASSERT_TRUE(client.open());
        ASSERT_EQ(gsm_Init(&params), 0);
        started = true;
        ASSERT_TRUE(testkit::runUntil(
            io,
            [] {
                int32_t settings[2];
                return gsm_IsModemFinalconfigured() != 0 && gsm_GetNetStat() == 1 &&
                       gsm_GetProvSettings(settings) == 0;
            },
            30s));
    }

    void TearDown() override {
        if (started) {
            nadtest::closeLibrary();
        }
        modem.stop();
        tarn_time_set_scale(0);
    }

    template <class F>
    nad::Status ask(F start) {
        std::optional<nad::Status> status;
        start([&status](const nad::Status& s, const tarn::armi::ErrorCode& ec) {
            EXPECT_FALSE(ec) << ec.message();
            status = s;
        });
        EXPECT_TRUE(testkit::runUntil(
            io, [&] { return status.has_value(); }, 30s));
        return status.value_or(nad::Status::Ok);
    }

    // The bytes of the SIM's database file (key 'l').
    static std::string database() {
        for (const auto& entry : std::filesystem::directory_iterator("data")) {
            const std::string name = entry.path().filename().string();
            if (name[0] == 'l' && entry.path().extension() == ".dat") {
                std::ifstream in(entry.path(), std::ios::binary);
                std::ostringstream bytes;
                bytes << in.rdbuf();
                return bytes.str();
            }
        }
        return {};
    }

    static Provider storedProvider() {
        Provider stored{-1, -1};
        const std::string bytes = database();
        if (bytes.size() >= kProviderSettings + sizeof(stored)) {
            std::memcpy(stored.data(), bytes.data() + kProviderSettings, sizeof(stored));
        }
        return stored;
    }

    static std::string storedAccessPointName() {
        const std::string bytes = database();
        const std::size_t at = kApnRecord + offsetof(gsm_apncfg_t, apn);
        if (bytes.size() < at + sizeof(gsm_apncfg_t::apn)) {
            return "<no database>";
        }
        const std::string field = bytes.substr(at, sizeof(gsm_apncfg_t::apn));
        return field.substr(0, field.find('\0'));
    }

    tarn::armi::IoService io;
    std::shared_ptr<modemsim::NetworkModel> network = std::make_shared<modemsim::NetworkModel>();
    modemsim::ModemSim modem{"/dev/ttyACM0"};
    gsm_params_t params{};
    bool started = false;
    tarn::armi::AsioLocalSocketAcceptor acceptor{io, NadAdapterInterface::socketPath};
    DiagnosticProxy diagnostic{io, "Diagnostic"};
    NetConfProxy netConf{io, "NetConf"};
    NadAdapterService service{acceptor, diagnostic, netConf, io};
    NadAdapterProxy client{io, "NadAdapter"};
};

// A selection the module refuses leaves the stored one; one it takes is stored; one it takes that
// cannot be stored is answered so.
TEST_F(StoredSettings, AnOperatorIsStoredOnceTheModuleTookIt) {
    ASSERT_EQ(storedProvider(), (Provider{0, 0}));
    network->setSelectResult(30, 1);
    EXPECT_NE(ask([&](auto done) { client.setNetworkProvider("26202", done); }), nad::Status::Ok);
    EXPECT_EQ(storedProvider(), (Provider{0, 0}));

    EXPECT_EQ(ask([&](auto done) { client.setNetworkProvider("26202", done); }), nad::Status::Ok);
    EXPECT_EQ(storedProvider(), (Provider{26202, 1}));

    network->setSelectResult(30, 1);
    EXPECT_NE(ask([&](auto done) { client.setNetworkProvider("", done); }), nad::Status::Ok);
    EXPECT_EQ(storedProvider(), (Provider{26202, 1}));

    {
        testkit::StepFailure full(testkit::StepFailure::Steps{{"write", ""}});
        EXPECT_EQ(ask([&](auto done) { client.setNetworkProvider("", done); }), nad::Status::NotSupported);
        EXPECT_GE(full.failed(), 1);
    }
    EXPECT_EQ(storedProvider(), (Provider{26202, 1}));
}

// The same for the access point the module is to connect with.
TEST_F(StoredSettings, AnAccessPointIsStoredOnceTheModuleTookIt) {
    ASSERT_EQ(storedAccessPointName(), "");
    modem.setFault("AT+CGDCONT=", modemsim::Fault{modemsim::Fault::Kind::Cme, 4, -1});
    EXPECT_NE(
        ask([&](auto done) { client.setInternetAccessPoint(accessPointNamed("refused.example"), done); }),
        nad::Status::Ok);
    EXPECT_EQ(storedAccessPointName(), "");
    modem.clearFaults();

    EXPECT_EQ(ask([&](auto done) { client.setInternetAccessPoint(accessPointNamed("taken.example"), done); }),
              nad::Status::Ok);
    EXPECT_EQ(storedAccessPointName(), "taken.example");

    {
        testkit::StepFailure full(testkit::StepFailure::Steps{{"write", ""}});
        EXPECT_EQ(ask([&](auto done) {
                      client.setInternetAccessPoint(accessPointNamed("unstored.example"), done);
                  }),
                  nad::Status::NotSupported);
        EXPECT_GE(full.failed(), 1);
    }
    EXPECT_EQ(storedAccessPointName(), "taken.example");
}

}  // namespace
