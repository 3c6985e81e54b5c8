// The SIM leaves while the SMS module reloads the SIM's messages or the phonebook module reads the
// SIM's book: the modules close while their commands are queued or in flight on their own port,
// and the module's answer comes before the close, while the modules close, or once they started
// again.
// Nothing may crash, no answer may reach a closed or a new context, and what was owed is answered
// once. The SMS and phonebook port is a module of its own, so that its answers can be held while
// the base port reports the SIM gone.
#include <tuple>

#include "nad/gsmlib/gsm/gsm_engine.h"
#include "nad/gsmlib/gsm/gsm_phonebook.h"
#include "nad/gsmlib/test/SmsFixture.h"

namespace {

using namespace smstest;

enum class Timing { early, onTime, late };

struct Hold {
    const char* what;    // reload or book
    const char* prefix;  // the command whose answer is held
};

std::atomic<int> s_reloads{0};
std::atomic<int> s_masReady{-1};
std::atomic<int> s_masClosed{0};
std::atomic<int> s_pbReady{0};
std::atomic<int> s_bookFinals{0};
std::atomic<int> s_bookReportsAfterClose{0};
std::atomic<bool> s_sentinel{false};
// Set for answers that come while the modules close (released from the store's close).
std::atomic<modemsim::ModemSim*> s_releaseOnClose{nullptr};

void onReloaded(int) {
    ++s_reloads;
}

void onBook(pb_storage_t* rec) {
    if (s_masClosed.load() > 0) {
        ++s_bookReportsAfterClose;
    }
    if (rec->flags & (PB_END | PB_ERROR)) {
        ++s_bookFinals;
        return;
    }
    if (rec->flags & (PB_INFO | PB_ENTRY)) {
        gsm_GetNextPbEntry(rec);
    }
}

int32_t onSentinel(io_data_t* io) {
    if (io->CurrentCmd != nullptr && io->CurrentCmd->state >= CMD_OK) {
        s_sentinel = true;
    }
    return 2;
}

class SimRemovalTest : public ::testing::TestWithParam<std::tuple<Hold, Timing>> {
protected:
    void SetUp() override {
        tarn_time_set_scale(0.05);
        std::string dir = std::string(std::getenv("TARN_ROOT")) + "/simout" + std::to_string(getpid()) + "_" +
                          std::to_string(counter++);
        mkdir(dir.c_str(), 0700);
        ASSERT_EQ(chdir(dir.c_str()), 0);
        s_reloads = 0;
        s_masReady = -1;
        s_masClosed = 0;
        s_pbReady = 0;
        s_bookFinals = 0;
        s_bookReportsAfterClose = 0;
        s_sentinel = false;
        s_releaseOnClose = nullptr;
        base.addModel(std::make_shared<modemsim::NetworkModel>());
        {
            std::lock_guard<std::mutex> lock(base.mutex());
            base.sim().state = modemsim::SimCard::State::Ready;
            base.sim().scLock = false;
        }
        auto book = std::make_shared<modemsim::PhonebookModel>();
        book->fill(3);
        port.addModel(sms);
        port.addModel(book);
        for (int i = 0; i < 3; ++i) {
            sms->storage[301 + i] = {0, i == 0 ? kDeliver : i == 1 ? kDeliver2 : kDeliver3};
        }
        ASSERT_TRUE(base.start());
        ASSERT_TRUE(port.start());
        gsm_AutoEnableNewSmsReporting(1);
        std::snprintf(params.if1, sizeof(params.if1), "%s", base.linkPath().c_str());
        std::snprintf(params.if2, sizeof(params.if2), "%s", port.linkPath().c_str());
        params.features = GSM_FEAT_BASE | GSM_FEAT_LOCALCL | GSM_FEAT_PHBOOK | GSM_FEAT_SMS | GSM_FEAT_NET;
        gsm_RegisterCallBack(
            35,
            [](void* data) {
                int ready = data != nullptr ? *static_cast<int*>(data) : 0;
                s_masReady = ready;
                modemsim::ModemSim* port = s_releaseOnClose.exchange(nullptr);
                if (ready == 0 && port != nullptr) {
                    port->releaseHeld();
                }
                if (ready == 0) {
                    ++s_masClosed;
                }
            },
            0);
        gsm_RegisterCallBack(
            37, [](void* data) { s_pbReady = data != nullptr ? *static_cast<int*>(data) : 0; }, 0);
        ASSERT_EQ(gsm_Init(&params), 0);
        started = true;
        ASSERT_TRUE(waitUntil([] { return s_masReady.load() == 1 && s_pbReady.load() == 1; }, 30s))
            << s_masReady.load() << " " << s_pbReady.load() << " " << [this] {
                   std::string t;
                   for (const auto& l : port.transcript()) {
                       t += l + "|";
                   }
                   return t;
               }();
    }

    void TearDown() override {
        s_releaseOnClose = nullptr;
        port.releaseHeld();
        if (started) {
            EXPECT_TRUE(waitUntil([] { return gsm_GetLibState() == 2; }, 20s));
            gsm_Close(1);
            pthread_join(Gsm_thread_handle, nullptr);
        }
        gsm_UnregisterCallBack(35);
        gsm_UnregisterCallBack(37);
        port.stop();
        base.stop();
        tarn_time_set_scale(0);
    }

    void removeSim() {
        std::lock_guard<std::mutex> lock(base.mutex());
        base.sim().present = false;
        base.sim().state = modemsim::SimCard::State::Absent;
    }

    // Every answer the port gave before is handled once a command queued now is answered.
    bool portDrained() {
        {
            OswLibLock lock;
            io_data_t* io = eng_GetIOInterfaceForDesc(eng_GetEngineInstance(), params.if2);
            if (io == nullptr || gsm_SendAtCommand(io, "AT\r\n", 20000, 1, onSentinel, nullptr) <= 0) {
                return false;
            }
        }
        return waitUntil([] { return s_sentinel.load(); }, 20s);
    }

    static inline int counter = 0;
    std::shared_ptr<modemsim::SmsModel> sms = std::make_shared<modemsim::SmsModel>();
    modemsim::ModemSim base{"/dev/ttyACM0"};
    modemsim::ModemSim port{"/dev/ttyACM1"};
    gsm_params_t params{};
    bool started = false;
};

TEST_P(SimRemovalTest, ClosedModulesLetGoOfTheirCommands) {
    const Hold hold = std::get<0>(GetParam());
    const Timing timing = std::get<1>(GetParam());
    const bool reload = std::strcmp(hold.what, "reload") == 0;
    port.setFault(hold.prefix, modemsim::Fault{modemsim::Fault::Kind::Hold, 0, 1});
    {
        OswLibLock lock;
        if (reload) {
            ASSERT_EQ(gsm_BoxReLoad(gsm_GetBox("inbox"), onReloaded), 0);
        } else {
            ASSERT_EQ(gsm_PbLoad(0, onBook), 0);
        }
    }
    ASSERT_TRUE(waitUntil([this] { return port.held() == 1; }, 20s)) << hold.prefix;
    if (timing == Timing::early) {
        port.releaseHeld();
        if (reload) {
            ASSERT_TRUE(waitUntil([] { return s_reloads.load() == 1; }, 20s));
        } else {
            ASSERT_TRUE(waitUntil([] { return s_bookFinals.load() == 1; }, 20s));
        }
    }
    if (timing == Timing::onTime) {
        s_releaseOnClose = &port;
    }
    removeSim();
    ASSERT_TRUE(waitUntil([] { return s_masClosed.load() == 1; }, 20s));
    if (timing == Timing::late) {
        // The answer reaches the port once the modules have started again, with new contexts.
        ASSERT_TRUE(waitUntil([] { return gsm_GetInternalState() == 3; }, 20s));
        port.releaseHeld();
    }
    ASSERT_TRUE(portDrained());
    if (reload) {
        EXPECT_EQ(s_reloads.load(), 1);
    } else {
        EXPECT_LE(s_bookFinals.load(), 1);
        EXPECT_EQ(s_bookReportsAfterClose.load(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    EachStep, SimRemovalTest,
    ::testing::Combine(::testing::Values(Hold{"reload", "AT+CPMS?"}, Hold{"reload", "AT+UCMGP=301"},
                                         Hold{"reload", "AT+UCMGP=303"}, Hold{"book", "AT+CPBS=\"SM\""},
                                         Hold{"book", "AT+CPBR=1,1"}, Hold{"book", "AT+CPBR=3,3"}),
                       ::testing::Values(Timing::early, Timing::onTime, Timing::late)),
    [](const auto& info) {
        std::string name = std::string(std::get<0>(info.param).what) + "_" + std::get<0>(info.param).prefix +
                           "_" +
                           (std::get<1>(info.param) == Timing::early    ? "early"
                            : std::get<1>(info.param) == Timing::onTime ? "onTime"
                                                                        : "late");
        for (char& c : name) {
            if (std::isalnum(static_cast<unsigned char>(c)) == 0) {
                c = '_';
            }
        }
        return name;
    });

}  // namespace
