// The SMS tests' simulated module and library start, shared by their files.
#pragma once

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nad/gsmlib/gsm/gsm_base.h"
#include "nad/gsmlib/gsm/gsm_controll.h"
#include "nad/gsmlib/gsm/gsm_ext.h"
#include "nad/gsmlib/gsm/gsm_mas.h"
#include "nad/gsmlib/gsm/gsm_sms.h"
#include "nad/gsmlib/module/gsm_module.h"
#include "nad/gsmlib/platform/os_wrapp.h"
#include "simulator/modem/ModemSim.h"
#include "simulator/modem/NetworkModel.h"
#include "simulator/modem/PhonebookModel.h"
#include "simulator/modem/SmsModel.h"
#include "testing/WaitUntil.h"
#include "util/tarn_time.h"

using namespace std::chrono_literals;

namespace smstest {

inline const std::string kDeliver =
    "07917283010010F5040BC87238880900F10000993092516195800AE8329BFD4697D9EC37";
// Same sender, text "hellohellp".
inline const std::string kDeliver2 =
    "07917283010010F5040BC87238880900F10000993092516195800AE8329BFD4697D9EC38";
inline const std::string kDeliver3 =
    "07917283010010F5040BC87238880900F10000993092516195800AE8329BFD4697D9EC39";
inline const char* const kStore = "./data/l89490200001234567890.mas";
inline const int kNewSmsSlot = 11;  // callback slot raised per +CMTI indication

using testkit::waitUntil;

inline std::mutex g_mutex;
inline std::vector<std::pair<int, uint32_t>> g_notes;
inline std::vector<uint32_t> g_listing;  // flags, entries as 8
inline std::vector<uint32_t> g_loadFlags;

// The boxes are the library's: read under its lock while its thread runs.
inline int boxCount(const char* name) {
    OswLibLock lock;
    return gsm_GetBox(name)->count;
}

inline void onNote(ma_notification_t* n) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_notes.emplace_back(n->kind, n->uid != nullptr ? *n->uid : 0xFFFFFFFFu);
}

inline void onListing(ma_listing_t* rec) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_listing.push_back(rec->flags == MA_EV_INFO ? 1000u + rec->count : rec->flags);
}

inline void onLoad(gsm_smsload_t* rec) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_loadFlags.push_back(rec->flags);
}

inline bool noted(int kind) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return std::any_of(g_notes.begin(), g_notes.end(), [kind](const auto& n) { return n.first == kind; });
}

inline std::vector<uint32_t> notedUids(int kind) {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<uint32_t> uids;
    for (const auto& n : g_notes) {
        if (n.first == kind) {
            uids.push_back(n.second);
        }
    }
    return uids;
}

// A part of a long message (UCS2, 8-bit concatenation reference) from sender, as an SMS-DELIVER
// PDU without service-centre address.
inline std::string longPart(const std::string& sender, int ref, int parts, int seq, const std::string& text) {
    char buf[8];
    auto hex = [&buf](unsigned v) {
        std::snprintf(buf, sizeof(buf), "%02X", v & 0xFFu);
        return std::string(buf);
    };
    std::string pdu = "00" + hex(0x44) + hex(static_cast<unsigned>(sender.size())) + "91";
    for (std::size_t i = 0; i < sender.size(); i += 2) {
        pdu += i + 1 < sender.size() ? sender[i + 1] : 'F';
        pdu += sender[i];
    }
    pdu += "0008" + std::string("62211261542380");
    pdu += hex(static_cast<unsigned>(6 + 2 * text.size())) + "050003" + hex(static_cast<unsigned>(ref)) +
           hex(static_cast<unsigned>(parts)) + hex(static_cast<unsigned>(seq));
    for (unsigned char c : text) {
        pdu += "00" + hex(c);
    }
    return pdu;
}

// The entry of a received PDU as the SMS module decodes it, dated now.
inline gsm_smsentry_t receivedEntry(const std::string& pdu) {
    gsm_smsentry_t e{};
    gsm_SmsDecodeEntry(&e, pdu.c_str(), 0);
    e.flags |= SMS_F_UNREAD | SMS_F_NEW;
    e.date = static_cast<uint32_t>(time(nullptr));
    return e;
}

inline long fileSize(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

class SmsTest : public ::testing::Test {
protected:
    void SetUp() override {
        tarn_time_set_scale(0.05);
        std::string dir = std::string(std::getenv("TARN_ROOT")) + "/sms" + std::to_string(getpid()) + "_" +
                          std::to_string(counter++);
        mkdir(dir.c_str(), 0700);
        ASSERT_EQ(chdir(dir.c_str()), 0);
        g_notes.clear();
        g_listing.clear();
        g_loadFlags.clear();
        modem.addModel(sms);
        modem.addModel(std::make_shared<modemsim::PhonebookModel>());
        modem.addModel(std::make_shared<modemsim::NetworkModel>());
    }
    // autoReporting: indications switched on at the SMS module's start, as after a restart.
    // notes: register the notification function once the store is ready, as a head unit does.
    void start(bool autoReporting = true, bool notes = true) {
        gsm_AutoEnableNewSmsReporting(autoReporting ? 1 : 0);
        if (!modemStarted) {
            ASSERT_TRUE(modem.start());
            modemStarted = true;
        }
        std::memset(&params, 0, sizeof(params));
        std::snprintf(params.if1, sizeof(params.if1), "%s", modem.linkPath().c_str());
        params.features = GSM_FEAT_BASE | GSM_FEAT_LOCALCL | GSM_FEAT_PHBOOK | GSM_FEAT_SMS | GSM_FEAT_NET;
        ASSERT_EQ(gsm_Init(&params), 0);
        ASSERT_TRUE(waitUntil([] { return gsm_GetPinState() == SIM_PIN_REQ; }, 10s));
        ASSERT_EQ(gsm_EnterPin("1234", nullptr), 0);
        ASSERT_TRUE(waitUntil([] { return gsm_IsAdapterReady() != 0; }, 20s));
        // The store switches indications on once it is ready (again after an automatic start).
        ASSERT_TRUE(modem.waitForCommand("AT+CNMI=1,2", 5s, ++indicationsOn + (autoReporting ? 1 : 0)));
        indicationsOn += autoReporting ? 1 : 0;
        if (notes) {
            gsm_RegisterMapNotification(onNote);
        }
    }
    // Closes the library and starts it again on the same module and SIM.
    void restart(bool notes = true) {
        gsm_Close(1);
        pthread_join(Gsm_thread_handle, nullptr);
        {
            std::lock_guard<std::mutex> lock(modem.mutex());
            modem.sim().state = modemsim::SimCard::State::Pin;
        }
        start(true, notes);
    }
    void TearDown() override {
        if (gsm_GetLibState() == 2) {
            gsm_Close(1);
        }
        pthread_join(Gsm_thread_handle, nullptr);
        modem.stop();
    }
    void store(int index, const std::string& pdu, int status = 0) {
        std::lock_guard<std::mutex> lock(modem.mutex());
        sms->storage[index] = {status, pdu};
    }
    int count(const std::string& cmd) {
        auto t = modem.transcript();
        return static_cast<int>(std::count(t.begin(), t.end(), cmd));
    }
    bool modemStarted = false;
    int indicationsOn = 0;  // AT+CNMI=1,2 seen so far
    static inline int counter = 0;
    std::shared_ptr<modemsim::SmsModel> sms = std::make_shared<modemsim::SmsModel>();
    modemsim::ModemSim modem{"/dev/ttyACM0"};
    gsm_params_t params{};
};

}  // namespace smstest
