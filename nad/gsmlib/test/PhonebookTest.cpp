// SIM phonebook read and written through the library against the simulated module.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nad/gsmlib/gsm/gsm_base.h"
#include "nad/gsmlib/gsm/gsm_controll.h"
#include "nad/gsmlib/gsm/gsm_phonebook.h"
#include "simulator/modem/ModemSim.h"
#include "simulator/modem/PhonebookModel.h"
#include "testing/WaitUntil.h"
#include "util/tarn_time.h"

using namespace std::chrono_literals;

namespace {

using testkit::waitUntil;

// Runs the library's phonebook calls against a simulated modem whose SIM storage holds three
// entries. Results arrive through callbacks that gather names under a mutex and flags in atomics,
// while the test body polls them with a time limit. Before each test the fixture resets the load
// results, starts the modem, opens the library and enters the PIN, and it goes on only when the
// SIM is ready.
std::mutex g_mutex;
std::vector<std::string> g_names;
std::atomic<uint32_t> g_flags{0};

void onReport(pb_storage_t* rec) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (rec->flags & PB_ENTRY) {
            g_names.push_back(std::string(rec->name) + "=" + rec->number);
        }
    }
    // Set after the name is stored, so a test that sees the end flag finds the list complete.
    g_flags |= rec->flags;
    // The load moves on only when the next entry is asked for, after the info record too; end and
    // error records need no request. The mutex is already released, so a callback made from inside
    // this call could still take it.
    if (rec->flags & (PB_INFO | PB_ENTRY)) {
        gsm_GetNextPbEntry(rec);
    }
}

std::atomic<int> g_saved{0};
void onSaved(int cme, void*, int) {
    g_saved = cme;
}

class PhonebookTest : public ::testing::Test {
protected:
    void SetUp() override {
        tarn_time_set_scale(0.05);
        std::string dir = std::string(std::getenv("TARN_ROOT")) + "/pb" + std::to_string(counter++);
        mkdir(dir.c_str(), 0700);
        ASSERT_EQ(chdir(dir.c_str()), 0);
        g_names.clear();
        g_flags = 0;
        model = std::make_shared<modemsim::PhonebookModel>();
        auto& sm = model->storage("SM");
        // Names are UCS2 in hex, four digits per character: 0041 is A. Type 145 marks a number
        // with a plus sign, 129 one without. The gaps between 1, 7 and 9 make the reader pass
        // empty locations.
        sm[1] = {"+491111", 145, "0041006E006E0061"};  // Anna
        sm[7] = {"0222", 129, "0042006F0062"};         // Bob
        sm[9] = {"0333", 129, "0043"};                 // C
        modem.addModel(model);
        ASSERT_TRUE(modem.start());
        std::memset(&params, 0, sizeof(params));
        std::snprintf(params.if1, sizeof(params.if1), "%s", modem.linkPath().c_str());
        params.features = GSM_FEAT_BASE | GSM_FEAT_LOCALCL | GSM_FEAT_PHBOOK;
        ASSERT_EQ(gsm_Init(&params), 0);
        // The PIN can be entered only once the module has asked for it.
        ASSERT_TRUE(waitUntil([] { return gsm_GetPinState() == SIM_PIN_REQ; }, 10s));
        ASSERT_EQ(gsm_EnterPin("1234", nullptr), 0);
        ASSERT_TRUE(waitUntil([] { return gsm_SIMisReady() != 0; }, 15s));
    }
    void TearDown() override {
        if (gsm_GetLibState() == 2) {
            gsm_Close(1);
        }
        // The library thread is joined before the modem stops, so its port has a live other end
        // until the thread is done.
        pthread_join(Gsm_thread_handle, nullptr);
        modem.stop();
    }
    static inline int counter = 0;
    std::shared_ptr<modemsim::PhonebookModel> model;
    modemsim::ModemSim modem{"/dev/ttyACM0"};
    gsm_params_t params{};
};

TEST_F(PhonebookTest, BlockOfOneReadsLocationByLocationUntilAllUsedArrived) {
    // Storages 1 and 7 are refused with 3 and only 0 is loaded.
    EXPECT_EQ(gsm_PbLoad(1, onReport), 3);
    EXPECT_EQ(gsm_PbLoad(7, onReport), 3);
    ASSERT_EQ(gsm_PbLoad(0, onReport), 0);
    // Waiting for the error flag as well ends a failed load at once instead of after 20 seconds.
    ASSERT_TRUE(waitUntil([] { return (g_flags.load() & (PB_END | PB_ERROR)) != 0; }, 20s));
    EXPECT_EQ(g_flags.load() & PB_ERROR, 0u);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        EXPECT_EQ(g_names, (std::vector<std::string>{"Anna=+491111", "Bob=0222", "C=0333"}));
    }
    auto t = modem.transcript();
    EXPECT_NE(std::find(t.begin(), t.end(), "AT+CSCS=\"UCS2\""), t.end());
    for (int i = 1; i <= 9; ++i) {
        std::string cmd = "AT+CPBR=" + std::to_string(i) + "," + std::to_string(i);
        EXPECT_NE(std::find(t.begin(), t.end(), cmd), t.end()) << cmd;
    }
    // The third used entry is found at location 9, so the reader has all of them and does not ask
    // for 10.
    EXPECT_EQ(std::find(t.begin(), t.end(), "AT+CPBR=10,10"), t.end());
}

TEST_F(PhonebookTest, WritesAreCheckedBeforeAnythingIsSent) {
    EXPECT_EQ(gsm_PbSave(0, 3, "Zed", "", 0, onSaved), -1);
    EXPECT_EQ(gsm_PbSave(0, 3, "Zed", std::string(41, '1').c_str(), 0, onSaved), -1);
    // A quote would end the quoted name early in the AT command.
    EXPECT_EQ(gsm_PbSave(0, 3, "Z\"ed", "0444", 0, onSaved), -1);
    EXPECT_EQ(gsm_PbSave(3, 3, "Zed", "0444", 0, onSaved), 3);
    // Success is reported as -1, so starting from 0 makes sure the wait below sees this save's own
    // completion.
    g_saved = 0;
    ASSERT_EQ(gsm_PbSave(0, 3, "Zed", "+0444", 0, onSaved), 0);
    ASSERT_TRUE(waitUntil([] { return g_saved.load() == -1; }, 10s));
    EXPECT_TRUE(modem.waitForCommand("AT+CPBW=3,\"+0444\",145,\"Zed\"", 1s));
}

TEST_F(PhonebookTest, BusySimIsRetriedThreeTimesThenReportedAsError) {
    {
        // The simulator uses the model too, so the change is made under its mutex.
        std::lock_guard<std::mutex> lock(modem.mutex());
        model->busySelections = 10;
    }
    ASSERT_EQ(gsm_PbLoad(0, onReport), 0);
    ASSERT_TRUE(waitUntil([] { return (g_flags.load() & PB_ERROR) != 0; }, 20s));
    auto t = modem.transcript();
    // The first attempt plus three retries. Ten busy answers outlast them all, so no attempt can
    // succeed.
    EXPECT_EQ(std::count(t.begin(), t.end(), "AT+CPBS=\"SM\""), 4);
}

}  // namespace
