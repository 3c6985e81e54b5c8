// SMS service and message store against the simulated module: loading the SIM storage,
// indications, direct delivery, sending in parts, failures, deletion, listings, the store file.
#include "nad/gsmlib/test/SmsFixture.h"

namespace {

using namespace smstest;

TEST_F(SmsTest, LoadSkipsEmptyLocationsAndMergesIntoAStoreFile) {
    store(301, kDeliver);
    store(304, kDeliver2, 1);
    store(310, kDeliver3);
    start();
    for (int i = 301; i <= 310; ++i) {
        EXPECT_EQ(count("AT+UCMGP=" + std::to_string(i)), 1) << i;
    }
    EXPECT_EQ(count("AT+UCMGP=311"), 0);
    {
        OswLibLock lock;
        ma_box_t* inbox = gsm_GetBox("inbox");
        ASSERT_NE(inbox, nullptr);
        ASSERT_EQ(inbox->count, 3);
        auto* e = static_cast<gsm_smsentry_t*>(inbox->entries);
        EXPECT_STREQ(e[0].number, "27838890001");
        EXPECT_STREQ(e[0].text, "hellohello");
        EXPECT_EQ(e[0].index, 301);
        EXPECT_EQ(e[0].flags & SMS_F_UNREAD, SMS_F_UNREAD);
        EXPECT_EQ(e[1].flags & SMS_F_UNREAD, 0);
        EXPECT_NE(e[0].uid, e[1].uid);
    }
    EXPECT_EQ(fileSize(kStore), 132 + 3 * 3892);
    EXPECT_TRUE(modem.waitForCommand("AT+CNMI=1,2", 5s));

    // A second load reports information, the three entries and the end.
    ASSERT_EQ(gsm_SmsLoad(0, onLoad), 0);
    ASSERT_TRUE(waitUntil(
        [] {
            std::lock_guard<std::mutex> lock(g_mutex);
            return !g_loadFlags.empty() && g_loadFlags.back() == SMS_EV_END;
        },
        10s));
    std::lock_guard<std::mutex> lock(g_mutex);
    EXPECT_EQ(g_loadFlags,
              (std::vector<uint32_t>{SMS_EV_INFO, SMS_EV_ENTRY, SMS_EV_ENTRY, SMS_EV_ENTRY, SMS_EV_END}));
}

TEST_F(SmsTest, LoadStopsAtTheStorageCapacity) {
    {
        std::lock_guard<std::mutex> lock(modem.mutex());
        sms->total = 5;
        sms->phantom = 2;
    }
    store(301, kDeliver);
    start();
    EXPECT_EQ(count("AT+UCMGP=305"), 1);
    EXPECT_EQ(count("AT+UCMGP=306"), 0);
    EXPECT_EQ(boxCount("inbox"), 1);
}

TEST_F(SmsTest, IndicationsAndDirectDelivery) {
    start();
    store(305, kDeliver);
    store(306, kDeliver2);
    modem.clearTranscript();
    static std::atomic<int> s_announced{0};
    s_announced = 0;
    gsm_RegisterCallBack(
        kNewSmsSlot, [](void*) { ++s_announced; }, 0);
    modem.inject("+CMTI: \"SM\",305");
    modem.inject("+CMTI: \"SM\",306");
    ASSERT_TRUE(waitUntil([] { return s_announced.load() == 2; }, 5s));
    ASSERT_EQ(gsm_SmsLoad(7, onLoad), 0);
    ASSERT_TRUE(modem.waitForCommand("AT+UCMGP=306", 5s));
    ASSERT_TRUE(waitUntil(
        [] {
            std::lock_guard<std::mutex> lock(g_mutex);
            return !g_loadFlags.empty() && g_loadFlags.back() == SMS_EV_END;
        },
        5s));
    // Every announced index is read, the oldest first (a long message comes as several).
    auto t = modem.transcript();
    auto first = std::find(t.begin(), t.end(), "AT+UCMGP=305");
    EXPECT_EQ(count("AT+UCMGP=305"), 1);
    EXPECT_LT(first - t.begin(), std::find(t.begin(), t.end(), "AT+UCMGP=306") - t.begin());
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        EXPECT_EQ(std::count(g_loadFlags.begin(), g_loadFlags.end(), SMS_EV_ENTRY), 2);
    }

    modem.injectRaw("\r\n+CMT: ,23\r\n" + kDeliver3 + "\r\n");
    ASSERT_TRUE(waitUntil([] { return noted(MA_NEW); }, 5s));
    // Taken into the store: acknowledged to the network.
    EXPECT_TRUE(waitUntil(
        [this] {
            std::lock_guard<std::mutex> lock(modem.mutex());
            return sms->acknowledgements == std::vector<std::string>{"ack"};
        },
        5s));
    OswLibLock lock;
    ma_box_t* inbox = gsm_GetBox("inbox");
    ASSERT_EQ(inbox->count, 1);
    auto* e = static_cast<gsm_smsentry_t*>(inbox->entries);
    EXPECT_STREQ(e[0].text, "hellohells");
    EXPECT_EQ(e[0].flags, SMS_F_UNREAD | SMS_F_NEW);
}

// What the new-message reader reports is filed in the store, as kelvane's message server does.
void fileNews(gsm_smsload_t* rec) {
    if ((rec->flags & SMS_EV_ENTRY) != 0) {
        gsm_StoreReceivedSms(&rec->entry);
    }
    onLoad(rec);
}

// A message like kDeliver with its own last character.
std::string numbered(int i) {
    char tail[3];
    std::snprintf(tail, sizeof(tail), "%02X", 0x40 + i);
    return kDeliver.substr(0, kDeliver.size() - 2) + tail;
}

// Announced messages that are left unread (beyond the 20 indexes kept for reading, or their read
// failed) are found by a read of the whole storage after the announced ones, and reach the store
// and its listener. Each cause gives one storage read, also when every read fails.
TEST_F(SmsTest, AnnouncedMessagesLeftUnreadAreFoundInTheStorage) {
    {
        std::lock_guard<std::mutex> lock(modem.mutex());
        sms->total = 30;
    }
    start();
    static std::atomic<int> s_announced{0};
    s_announced = 0;
    gsm_RegisterCallBack(
        kNewSmsSlot, [](void*) { ++s_announced; }, 0);
    auto announce = [this](int i) {
        store(301 + i, numbered(i));
        modem.inject("+CMTI: \"SM\"," + std::to_string(301 + i));
    };
    auto readNews = [] {
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_loadFlags.clear();
        }
        ASSERT_EQ(gsm_SmsLoad(7, fileNews), 0);
        ASSERT_TRUE(waitUntil(
            [] {
                std::lock_guard<std::mutex> lock(g_mutex);
                return !g_loadFlags.empty() && g_loadFlags.back() == SMS_EV_END;
            },
            20s));
    };
    // 25 announced before the reader runs: 5 of them beyond the list.
    for (int i = 0; i < 25; ++i) {
        announce(i);
    }
    ASSERT_TRUE(waitUntil([] { return s_announced.load() == 25; }, 5s));
    ASSERT_NO_FATAL_FAILURE(readNews());
    EXPECT_EQ(boxCount("inbox"), 25);
    EXPECT_EQ(notedUids(MA_NEW).size(), 25u);

    // An announced message whose read fails.
    {
        std::lock_guard<std::mutex> lock(modem.mutex());
        sms->failReads = 1;
    }
    announce(25);
    ASSERT_TRUE(waitUntil([] { return s_announced.load() == 26; }, 5s));
    ASSERT_NO_FATAL_FAILURE(readNews());
    EXPECT_EQ(boxCount("inbox"), 26);
    EXPECT_EQ(notedUids(MA_NEW).size(), 26u);

    // Every read fails: the announced index, then the storage once, and the reader ends.
    {
        std::lock_guard<std::mutex> lock(modem.mutex());
        sms->failReads = 1000;
    }
    modem.clearTranscript();
    announce(26);
    ASSERT_TRUE(waitUntil([] { return s_announced.load() == 27; }, 5s));
    ASSERT_NO_FATAL_FAILURE(readNews());
    EXPECT_EQ(count("AT+UCMGP=327"), 2);
    EXPECT_EQ(count("AT+UCMGP=301"), 1);
    EXPECT_EQ(boxCount("inbox"), 26);
    {
        std::lock_guard<std::mutex> lock(modem.mutex());
        sms->failReads = 0;
    }
}

// At a first start the store switches indications on once it is loaded; from then on a message
// stored on the SIM and announced by +CMTI is indicated as well as one routed by +CMT.
TEST_F(SmsTest, StoreSwitchesOnBothIndicationsAtAFirstStart) {
    start(false);
    ASSERT_TRUE(modem.waitForCommand("AT+CNMI=1,2", 5s));
    static std::atomic<int> s_announced{0};
    s_announced = 0;
    gsm_RegisterCallBack(
        kNewSmsSlot, [](void*) { ++s_announced; }, 0);
    store(302, kDeliver);
    modem.inject("+CMTI: \"SM\",302");
    ASSERT_TRUE(waitUntil([] { return s_announced.load() == 1; }, 5s));

    // Each announced index is read once, also when the second comes while the first is read.
    ASSERT_EQ(gsm_SmsLoad(7, onLoad), 0);
    store(303, kDeliver2);
    modem.inject("+CMTI: \"SM\",303");
    ASSERT_TRUE(waitUntil([] { return s_announced.load() == 2; }, 5s));
    ASSERT_EQ(gsm_SmsLoad(7, onLoad), 0);
    ASSERT_TRUE(modem.waitForCommand("AT+UCMGP=303", 5s));
    EXPECT_EQ(count("AT+UCMGP=302"), 1);

    modem.injectRaw("\r\n+CMT: ,23\r\n" + kDeliver3 + "\r\n");
    ASSERT_TRUE(waitUntil([] { return noted(MA_NEW); }, 5s));
}

// A received message is filed in the inbox once: the same message again is not stored twice.
TEST_F(SmsTest, ReceivedMessageIsStoredOnceAndNotified) {
    start();
    gsm_smsentry_t entry{};
    gsm_SmsDecodeEntry(&entry, kDeliver.c_str(), 0);
    entry.index = 302;
    EXPECT_EQ(gsm_StoreReceivedSms(&entry), 0);
    EXPECT_EQ(gsm_StoreReceivedSms(&entry), -1);
    EXPECT_EQ(boxCount("inbox"), 1);
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<uint32_t> announced;
    for (const auto& note : g_notes) {
        if (note.first == MA_NEW) {
            announced.push_back(note.second);
        }
    }
    EXPECT_EQ(announced, std::vector<uint32_t>{entry.uid});
}

TEST_F(SmsTest, LongTextIsSentInTwoPartsAndFiledAsSent) {
    start();
    std::string text(200, 'x');
    uint32_t uid = gsm_PushMsg("+46708251358", text.c_str(), "outbox");
    ASSERT_NE(uid, 0u);
    ASSERT_TRUE(waitUntil([] { return noted(MA_SENT); }, 15s));
    std::lock_guard<std::mutex> lock(modem.mutex());
    ASSERT_EQ(sms->submitted.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const std::string& pdu = sms->submitted[i];
        EXPECT_EQ(static_cast<int>(pdu.size() / 2 - 1), sms->announcedLengths[i]);
        EXPECT_EQ(pdu.substr(0, 4), "0055");
        EXPECT_NE(pdu.find("050003"), std::string::npos);
    }
    std::size_t h0 = sms->submitted[0].find("050003"), h1 = sms->submitted[1].find("050003");
    EXPECT_EQ(sms->submitted[0].substr(h0, 10), sms->submitted[1].substr(h1, 10));  // reference, total 2
    EXPECT_EQ(sms->submitted[0].substr(h0 + 8, 4), "0201");
    EXPECT_EQ(sms->submitted[1].substr(h1 + 8, 4), "0202");
    EXPECT_EQ(boxCount("outbox"), 0);
    EXPECT_EQ(boxCount("sent"), 1);
}

TEST_F(SmsTest, FailedSendMovesTheMessageToTheInboxAsUnread) {
    {
        std::lock_guard<std::mutex> lock(modem.mutex());
        sms->failSubmits = 1;
    }
    start();
    uint32_t uid = gsm_PushMsg("+46708251358", "hi", "outbox");
    ASSERT_TRUE(waitUntil([] { return noted(MA_SEND_FAILED); }, 15s));
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        ASSERT_GE(g_notes.size(), 2u);
        auto it = std::find_if(g_notes.begin(), g_notes.end(),
                               [](const auto& n) { return n.first == MA_TO_INBOX; });
        ASSERT_NE(it, g_notes.end());
        EXPECT_EQ(it->second, uid);
        EXPECT_EQ((it + 1)->first, MA_SEND_FAILED);
    }
    OswLibLock lock;
    gsm_smsentry_t* e = gsm_GetEntryByUID(uid);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->flags, SMS_F_UNREAD);
    EXPECT_EQ(boxCount("outbox"), 0);
}

// A module that writes its answers byte by byte: the "> " prompt still reaches the sender.
TEST_F(SmsTest, PromptWrittenInPiecesIsAnswered) {
    start();
    modem.setSplitWrites(1);
    gsm_PushMsg("+46708251358", "hi", "outbox");
    ASSERT_TRUE(waitUntil([] { return noted(MA_SENT); }, 15s));
    std::lock_guard<std::mutex> lock(modem.mutex());
    EXPECT_EQ(sms->submitted.size(), 1u);
}

// A prompt that never arrives: ESC takes the module out of its data input, so the
// commands after the failed send are answered.
TEST_F(SmsTest, EscapeFollowsAPromptTimeout) {
    start();
    modem.setFault("AT+CMGS", modemsim::Fault{modemsim::Fault::Kind::NoAnswer, 0, 1});
    gsm_PushMsg("+46708251358", "hi", "outbox");
    ASSERT_TRUE(waitUntil([] { return noted(MA_SEND_FAILED); }, 30s));
    // The ESC is written before the failure is noted, but the module reads it on its own thread.
    auto escapeAfterSubmit = [this] {
        auto t = modem.transcript();
        auto cmgs = std::find_if(t.begin(), t.end(),
                                 [](const std::string& l) { return l.rfind("AT+CMGS=", 0) == 0; });
        return cmgs != t.end() && std::find(cmgs, t.end(), "<ESC>") != t.end();
    };
    EXPECT_TRUE(waitUntil(escapeAfterSubmit, 5s));
}

TEST_F(SmsTest, DeletingASimMessageRetriesWhileTheSimIsBusy) {
    store(301, kDeliver);
    {
        std::lock_guard<std::mutex> lock(modem.mutex());
        sms->busyDeletes = 1;
    }
    start();
    uint32_t uid = 0;
    {
        OswLibLock lock;
        uid = static_cast<gsm_smsentry_t*>(gsm_GetBox("inbox")->entries)[0].uid;
    }
    ASSERT_EQ(gsm_DeleteMessage(uid), 0);
    EXPECT_EQ(boxCount("inbox"), 0);
    ASSERT_TRUE(modem.waitForCommand("AT+CMGD=301", 10s, 2));
    ASSERT_TRUE(waitUntil([] { return boxCount("deleted") == 0; }, 5s));
    std::lock_guard<std::mutex> lock(modem.mutex());
    EXPECT_EQ(sms->storage.count(301), 0u);
}

TEST_F(SmsTest, ListingInBlocksAndPushRules) {
    start();
    EXPECT_EQ(gsm_PushMsg("", "hi", "outbox"), 0u);
    EXPECT_EQ(gsm_PushMsg("12a", "hi", "outbox"), 0u);
    EXPECT_EQ(gsm_PushMsg("123", std::string(1101, 'a').c_str(), "draft"), 0u);
    EXPECT_EQ(gsm_PushMsg("123", "", "draft"), 0u);
    EXPECT_EQ(gsm_PushMsg("123", "hi", "inbox"), 0u);
    uint32_t a = gsm_PushMsg("", "draft one", "draft");
    uint32_t b = gsm_PushMsg("", "draft two", "draft");
    EXPECT_NE(a, 0u);
    EXPECT_NE(b, 0u);
    EXPECT_NE(a, b);

    gsm_smsentry_t e;
    std::memset(&e, 0, sizeof(e));
    e.parts = e.seq = 1;
    e.ref = SMS_NOT_CONCATENATED;
    for (uint32_t i = 0; i < 45; ++i) {
        e.uid = 0x1000 + i;
        ASSERT_EQ(gsm_AddEntry2BoxList(gsm_GetBox("inbox"), &e), 0);
    }
    ASSERT_EQ(gsm_BoxLoad(gsm_GetBox("inbox"), 0, 20, onListing), 0);
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(waitUntil(
            [] {
                std::lock_guard<std::mutex> lock(g_mutex);
                return !g_listing.empty() && g_listing.back() == MA_EV_CONTINUE;
            },
            5s));
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_listing.push_back(0);  // marks the continue request
        }
        gsm_BoxSyncContinue();
    }
    ASSERT_TRUE(waitUntil(
        [] {
            std::lock_guard<std::mutex> lock(g_mutex);
            return !g_listing.empty() && g_listing.back() == MA_EV_END;
        },
        5s));
    std::vector<uint32_t> expected{1045};
    for (int block : {20, 20, 5}) {
        expected.insert(expected.end(), static_cast<std::size_t>(block), MA_EV_ENTRY);
        expected.push_back(block == 5 ? MA_EV_END : MA_EV_CONTINUE);
        if (block != 5) {
            expected.push_back(0);
        }
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    EXPECT_EQ(g_listing, expected);
}

TEST_F(SmsTest, StoreWithAnotherVersionIsRebuilt) {
    mkdir("data", 0700);
    {
        std::ofstream f(kStore, std::ios::binary);
        char header[20] = "settings";
        uint32_t version = 100005;
        std::memcpy(header + 16, &version, 4);
        f.write(header, sizeof(header));
        f.write(std::string(200, 'x').data(), 200);
    }
    start();
    EXPECT_EQ(fileSize(kStore), 132);
    std::ifstream f(kStore, std::ios::binary);
    char header[20];
    f.read(header, sizeof(header));
    uint32_t version;
    std::memcpy(&version, header + 16, 4);
    EXPECT_EQ(version, 100006u);
}

}  // namespace
