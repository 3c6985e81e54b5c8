// The message store's keeping of messages: parts of long messages told apart by sender, deletions
// carried out on the SIM, a bad message in the outbox, a full store, parts that never come and
// no room for the store's file.
#include <iterator>

#include "nad/gsmlib/test/SmsFixture.h"
#include "testing/StepFailure.h"

namespace {

using namespace smstest;

uint32_t inboxUid(int i) {
    OswLibLock lock;
    return static_cast<gsm_smsentry_t*>(gsm_GetBox("inbox")->entries)[i].uid;
}

std::vector<std::string> inboxTexts() {
    OswLibLock lock;
    ma_box_t* inbox = gsm_GetBox("inbox");
    std::vector<std::string> texts;
    for (int i = 0; i < inbox->count; ++i) {
        texts.emplace_back(static_cast<gsm_smsentry_t*>(inbox->entries)[i].text);
    }
    return texts;
}

class SmsStoreTest : public SmsTest {
protected:
    void cmt(const std::string& pdu) {
        modem.injectRaw("\r\n+CMT: ," + std::to_string(pdu.size() / 2 - 1) + "\r\n" + pdu + "\r\n");
    }
    std::vector<std::string> acknowledgements() {
        std::lock_guard<std::mutex> lock(modem.mutex());
        return sms->acknowledgements;
    }
};

// Two senders' long messages with the same reference: each is its own message.
TEST_F(SmsStoreTest, PartsAreMatchedOnSenderReferenceAndPartCount) {
    start();
    const std::string a1 = longPart("4670000001", 7, 2, 1, "alpha "),
                      a2 = longPart("4670000001", 7, 2, 2, "one");
    const std::string b1 = longPart("4670000002", 7, 2, 1, "bravo ");
    int sent = 0;
    for (const std::string* pdu : {&a1, &a2, &b1}) {
        cmt(*pdu);
        ++sent;
        ASSERT_TRUE(waitUntil([sent] { return boxCount("inbox") == sent; }, 10s));
    }
    ASSERT_EQ(boxCount("inbox"), 3);
    uint32_t uidA1 = inboxUid(0), uidA2 = inboxUid(1), uidB1 = inboxUid(2);
    // A is announced once, by its first part; B is still waiting for its second part.
    EXPECT_EQ(notedUids(MA_NEW), std::vector<uint32_t>{uidA1});
    {
        OswLibLock lock;
        gsm_smsentry_t* partA1 = gsm_GetEntryByUID(uidA1);
        gsm_smsentry_t* partB1 = gsm_GetEntryByUID(uidB1);
        ASSERT_NE(gsm_GetMessagePart(partA1, 2), nullptr);
        EXPECT_EQ(gsm_GetMessagePart(partA1, 2)->uid, uidA2);
        EXPECT_EQ(gsm_GetMessagePart(partB1, 2), nullptr);
    }
    // Deleting B takes B's part and nothing of A.
    ASSERT_EQ(gsm_DeleteMessage(uidB1), 0);
    EXPECT_EQ(inboxTexts(), (std::vector<std::string>{"alpha ", "one"}));
    ASSERT_TRUE(waitUntil([uidB1] { return notedUids(MA_DELETED) == std::vector<uint32_t>{uidB1}; }, 5s));
    // Deleting A by its second part's id takes both of its parts.
    ASSERT_EQ(gsm_DeleteMessage(uidA2), 0);
    EXPECT_EQ(boxCount("inbox"), 0);
}

// A text that cannot be sent is refused when it is pushed; one that got into the outbox anyway
// fails alone and the next message goes out.
TEST_F(SmsStoreTest, BadTextNeverBlocksTheOutbox) {
    start();
    const char* bad = "x\xF8\x88\x80\x80\x80";
    EXPECT_EQ(gsm_PushMsg("+46708251358", bad, "outbox"), 0u);
    gsm_smsentry_t e{};
    std::snprintf(e.number, sizeof(e.number), "%s", "+46708251358");
    std::snprintf(e.text, sizeof(e.text), "%s", bad);
    e.ref = SMS_NOT_CONCATENATED;
    e.parts = e.seq = 1;
    e.uid = 0x1234;
    {
        OswLibLock lock;
        ASSERT_EQ(gsm_AddEntry2BoxList(gsm_GetBox("outbox"), &e), 0);
    }
    uint32_t hello = gsm_PushMsg("+46708251358", "hello", "outbox");
    ASSERT_NE(hello, 0u);
    ASSERT_TRUE(waitUntil([hello] { return notedUids(MA_SENT) == std::vector<uint32_t>{hello}; }, 15s));
    EXPECT_EQ(notedUids(MA_SEND_FAILED), std::vector<uint32_t>{0x1234u});
    EXPECT_EQ(notedUids(MA_TO_INBOX), std::vector<uint32_t>{0x1234u});
    EXPECT_EQ(boxCount("outbox"), 0);

    // AT+CMGS answered OK without its prompt: that message failed, the next one is sent.
    modem.setFault("AT+CMGS", modemsim::Fault{modemsim::Fault::Kind::Ok, 0, 1});
    uint32_t lost = gsm_PushMsg("+46708251358", "first", "outbox");
    uint32_t next = gsm_PushMsg("+46708251359", "second", "outbox");
    ASSERT_TRUE(
        waitUntil([next] { return notedUids(MA_SENT).size() == 2 && notedUids(MA_SENT)[1] == next; }, 15s));
    EXPECT_EQ(notedUids(MA_SEND_FAILED), (std::vector<uint32_t>{0x1234u, lost}));
}

// A burst of SIM deletions: every message goes from the SIM and each deletion is announced when
// done; a failed one is tried again; those still owed survive a restart.
TEST_F(SmsStoreTest, SimDeletionsAreNeverDroppedAndAnnouncedWhenDone) {
    {
        std::lock_guard<std::mutex> lock(modem.mutex());
        sms->total = 30;
        sms->failDeletes = 2;
    }
    for (int i = 0; i < 25; ++i) {
        std::string pdu = kDeliver.substr(0, kDeliver.size() - 2);
        char tail[3];
        std::snprintf(tail, sizeof(tail), "%02X", 0x40 + i);
        store(301 + i, pdu + tail);
    }
    start();
    ASSERT_EQ(boxCount("inbox"), 25);
    std::vector<uint32_t> uids;
    for (int i = 0; i < 25; ++i) {
        uids.push_back(inboxUid(i));
    }
    for (uint32_t uid : uids) {
        ASSERT_EQ(gsm_DeleteMessage(uid), 0);
    }
    EXPECT_EQ(boxCount("inbox"), 0);
    // The failed deletion waits before it is tried again: move the time on.
    auto done = [this] {
        tarn_time_advance_ms(11000);
        std::lock_guard<std::mutex> lock(modem.mutex());
        return sms->storage.empty();
    };
    ASSERT_TRUE(waitUntil(done, 30s));
    ASSERT_TRUE(waitUntil([] { return notedUids(MA_DELETED).size() == 25; }, 10s));
    auto announced = notedUids(MA_DELETED);
    std::sort(announced.begin(), announced.end());
    std::sort(uids.begin(), uids.end());
    EXPECT_EQ(announced, uids);
    EXPECT_EQ(boxCount("deleted"), 0);
}

TEST_F(SmsStoreTest, DeletionStillOwedToTheSimSurvivesARestart) {
    store(301, kDeliver);
    store(302, kDeliver2);
    {
        std::lock_guard<std::mutex> lock(modem.mutex());
        sms->failDeletes = 1000;
    }
    start();
    uint32_t first = inboxUid(0);
    ASSERT_EQ(gsm_DeleteMessage(first), 0);
    ASSERT_TRUE(modem.waitForCommand("AT+CMGD=301", 10s));
    restart();
    EXPECT_EQ(boxCount("inbox"), 1);
    EXPECT_NE(inboxUid(0), first);
    {
        std::lock_guard<std::mutex> lock(modem.mutex());
        sms->failDeletes = 0;
    }
    auto gone = [this] {
        tarn_time_advance_ms(11000);
        std::lock_guard<std::mutex> lock(modem.mutex());
        return sms->storage.count(301) == 0;
    };
    ASSERT_TRUE(waitUntil(gone, 30s));
    restart();
    EXPECT_EQ(boxCount("inbox"), 1);
    // The file keeps the done deletion until the client that registered at the restart heard it.
    EXPECT_TRUE(waitUntil([] { return fileSize(kStore) == 132 + 3892; }, 10s)) << fileSize(kStore);
}

// Deletions asked for that the SIM carried out without the store hearing of it, of a message and
// of the first part of a long one whose second part is still owed: a restart finds the first done
// and keeps the second back. Both are in the store's file, so a second restart before any client
// registers loses neither: the client that registers hears the first deleted, and the second once
// its other part is gone, each once.
TEST_F(SmsStoreTest, DeletionsFoundDoneOrKeptBackAtARestartOutliveTheNextOne) {
    store(301, kDeliver);
    store(302, kDeliver2);
    store(303, longPart("4670000001", 7, 2, 1, "alpha "));
    store(304, longPart("4670000001", 7, 2, 2, "one"));
    {
        std::lock_guard<std::mutex> lock(modem.mutex());
        sms->failDeletes = 1000;
    }
    start();
    ASSERT_EQ(boxCount("inbox"), 4);
    const uint32_t single = inboxUid(0);
    const uint32_t firstPart = inboxUid(2);
    ASSERT_EQ(gsm_DeleteMessage(single), 0);
    ASSERT_EQ(gsm_DeleteMessage(firstPart), 0);
    ASSERT_TRUE(modem.waitForCommand("AT+CMGD=301", 10s));
    {
        std::lock_guard<std::mutex> lock(modem.mutex());
        sms->storage.erase(301);
        sms->storage.erase(303);
    }
    restart(false);
    restart(false);
    EXPECT_EQ(boxCount("inbox"), 1);
    EXPECT_TRUE(notedUids(MA_DELETED).empty());
    ASSERT_EQ(gsm_RegisterMapNotification(onNote), 0);
    // The failed removal of the second part makes the remover wait: move the time on.
    auto heard = [single] {
        tarn_time_advance_ms(11000);
        return notedUids(MA_DELETED) == std::vector<uint32_t>{single};
    };
    ASSERT_TRUE(waitUntil(heard, 30s));
    {
        std::lock_guard<std::mutex> lock(modem.mutex());
        sms->failDeletes = 0;
    }
    auto done = [single, firstPart] {
        tarn_time_advance_ms(11000);
        return notedUids(MA_DELETED) == std::vector<uint32_t>{single, firstPart};
    };
    ASSERT_TRUE(waitUntil(done, 30s));
    EXPECT_EQ(boxCount("deleted"), 0);
    std::lock_guard<std::mutex> lock(modem.mutex());
    EXPECT_EQ(sms->storage.count(304), 0u);
}

// With the inbox full and no head unit registered the module keeps new messages, a message that
// arrives anyway is refused to the network, and a head unit registering later hears it is full.
TEST_F(SmsStoreTest, FullStoreKeepsMessagesWithTheModuleAndIsReported) {
    start(true, false);
    gsm_smsentry_t e{};
    e.ref = SMS_NOT_CONCATENATED;
    e.parts = e.seq = 1;
    for (uint32_t i = 0; i < 200; ++i) {
        e.uid = 0x1000 + i;
        OswLibLock lock;
        ASSERT_EQ(gsm_AddEntry2BoxList(gsm_GetBox("inbox"), &e), 0);
    }
    ASSERT_TRUE(modem.waitForCommand("AT+CNMI=0,0", 5s));
    cmt(kDeliver);
    ASSERT_TRUE(waitUntil([this] { return acknowledgements() == std::vector<std::string>{"nack"}; }, 5s));
    EXPECT_EQ(boxCount("inbox"), 200);
    // A part of a new long message counts as a message of its own.
    gsm_smsentry_t part = receivedEntry(longPart("4670000001", 9, 2, 1, "part "));
    EXPECT_EQ(gsm_StoreReceivedSms(&part), -1);
    gsm_RegisterMapNotification(onNote);
    EXPECT_TRUE(waitUntil([] { return noted(MA_MEMFULL); }, 5s));
}

// Messages per box in the store's file: a header of 20 bytes, then for inbox, outbox, draft and
// sent a record of 28 bytes (name, count, capacity) and its entries.
std::vector<uint32_t> filedCounts() {
    std::ifstream in(kStore, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<uint32_t> counts;
    for (std::size_t at = 20; counts.size() < 4 && at + 28 <= bytes.size();) {
        uint32_t count;
        std::memcpy(&count, bytes.data() + at + 16, 4);
        counts.push_back(count);
        at += 28 + static_cast<std::size_t>(count) * sizeof(gsm_smsentry_t);
    }
    return counts;
}

// With no room for the store's file nothing is answered as done: a message from the network is
// refused to it (so that it offers the message again), a pushed message gets no id, a deletion and
// a read mark fail and leave the message as it was, and the file is as it was. With room, the
// same requests are stored.
TEST_F(SmsStoreTest, NothingIsAnsweredAsDoneThatTheStoreCouldNotSave) {
    store(301, kDeliver);
    start();
    ASSERT_EQ(boxCount("inbox"), 1);
    const uint32_t uid = inboxUid(0);
    const std::vector<uint32_t> before = filedCounts();
    ASSERT_EQ(before, (std::vector<uint32_t>{1, 0, 0, 0}));
    {
        // No room for any write.
        testkit::StepFailure full(testkit::StepFailure::Steps{{"write", ""}});
        EXPECT_EQ(gsm_PushMsg("", "a draft", "draft"), 0u);
        EXPECT_EQ(gsm_SetReadStatus(uid, 1), -1);
        EXPECT_EQ(gsm_DeleteMessage(uid), -1);
        cmt(kDeliver2);
        ASSERT_TRUE(waitUntil([this] { return acknowledgements() == std::vector<std::string>{"nack"}; }, 5s));
        EXPECT_EQ(boxCount("inbox"), 1);
        EXPECT_EQ(boxCount("draft"), 0);
        EXPECT_EQ(boxCount("deleted"), 0);
        OswLibLock lock;
        ASSERT_NE(gsm_GetEntryByUID(uid), nullptr);
        EXPECT_NE(gsm_GetEntryByUID(uid)->flags & SMS_F_UNREAD, 0);
    }
    EXPECT_EQ(filedCounts(), before);
    EXPECT_TRUE(notedUids(MA_NEW).empty());

    cmt(kDeliver2);
    ASSERT_TRUE(waitUntil(
        [this] {
            return acknowledgements() == std::vector<std::string>{"nack", "ack"};
        },
        5s));
    EXPECT_NE(gsm_PushMsg("", "a draft", "draft"), 0u);
    EXPECT_EQ(gsm_SetReadStatus(uid, 1), 0);
    EXPECT_EQ(gsm_DeleteMessage(uid), 0);
    EXPECT_EQ(boxCount("inbox"), 1);
    EXPECT_EQ(filedCounts(), (std::vector<uint32_t>{1, 0, 1, 0}));
}

// A message the network took is never sent again. The store of its move to the sent box fails
// (the unit could as well lose its power then): the file holds it in the outbox, marked as being
// sent, and a start that finds it so takes it for failed (unread in the inbox) instead of sending it
// a second time.
TEST_F(SmsStoreTest, AMessageTheNetworkTookIsNeverSentAgain) {
    start();
    modem.setFault("AT+CMGS", modemsim::Fault{modemsim::Fault::Kind::Hold, 0, 1});
    const uint32_t uid = gsm_PushMsg("+46708251358", "hello", "outbox");
    ASSERT_NE(uid, 0u);
    ASSERT_TRUE(waitUntil([this] { return modem.held() == 1; }, 10s));
    {
        // No room for any write from the time the module has the message.
        testkit::StepFailure full(testkit::StepFailure::Steps{{"write", ""}});
        modem.releaseHeld();
        ASSERT_TRUE(waitUntil([uid] { return notedUids(MA_SENT) == std::vector<uint32_t>{uid}; }, 15s));
        EXPECT_GE(full.failed(), 1);
    }
    EXPECT_EQ(filedCounts(), (std::vector<uint32_t>{0, 1, 0, 0}));
    restart();
    ASSERT_TRUE(waitUntil([] { return boxCount("outbox") == 0; }, 15s));
    EXPECT_EQ(boxCount("sent"), 0);
    EXPECT_EQ(boxCount("inbox"), 1);
    {
        OswLibLock lock;
        const gsm_smsentry_t* e = gsm_GetEntryByUID(uid);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(std::string(e->text), "hello");
        EXPECT_NE(e->flags & SMS_F_UNREAD, 0);
    }
    EXPECT_EQ(filedCounts(), (std::vector<uint32_t>{1, 0, 0, 0}));
    std::lock_guard<std::mutex> lock(modem.mutex());
    EXPECT_EQ(sms->submitted.size(), 1u);
}

// A send whose start cannot be stored does not begin, and is not tried again at once: the next
// try comes after ten seconds, and sends it.
TEST_F(SmsStoreTest, ASendWhoseStartCannotBeStoredWaits) {
    start();
    gsm_smsentry_t e{};
    std::snprintf(e.number, sizeof(e.number), "%s", "+46708251358");
    std::snprintf(e.text, sizeof(e.text), "%s", "hello");
    e.ref = SMS_NOT_CONCATENATED;
    e.parts = e.seq = 1;
    e.uid = 0x4321;
    {
        testkit::StepFailure full(testkit::StepFailure::Steps{{"write", ""}});
        {
            OswLibLock lock;
            ASSERT_EQ(gsm_AddEntry2BoxList(gsm_GetBox("outbox"), &e), 0);
        }
        ASSERT_TRUE(waitUntil([&full] { return full.failed() >= 1; }, 10s));
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(full.failed(), 1);
    }
    const auto transcript = modem.transcript();
    EXPECT_EQ(std::count_if(transcript.begin(), transcript.end(),
                            [](const std::string& line) { return line.rfind("AT+CMGS=", 0) == 0; }),
              0);
    auto sent = [] {
        tarn_time_advance_ms(11000);
        return notedUids(MA_SENT) == std::vector<uint32_t>{0x4321u};
    };
    ASSERT_TRUE(waitUntil(sent, 30s));
    EXPECT_EQ(boxCount("sent"), 1);
}

// A long message whose other parts never come is announced after a day, standing without them.
TEST_F(SmsStoreTest, PartsThatNeverComeExpire) {
    start();
    gsm_smsentry_t part = receivedEntry(longPart("4670000001", 11, 3, 2, "middle "));
    ASSERT_EQ(gsm_StoreReceivedSms(&part), 0);
    EXPECT_FALSE(noted(MA_NEW));
    auto announced = [&part] {
        tarn_time_advance_ms(3600 * 1000);
        return notedUids(MA_NEW) == std::vector<uint32_t>{part.uid};
    };
    ASSERT_TRUE(waitUntil(announced, 30s));
    auto partial = [&part] {
        OswLibLock lock;
        gsm_smsentry_t* stored = gsm_GetEntryByUID(part.uid);
        return stored != nullptr && (stored->flags & SMS_F_PARTIAL) != 0;
    };
    EXPECT_TRUE(partial());
    // The missing parts come late; the last one cannot be saved: the message stays as it stood.
    gsm_smsentry_t first = receivedEntry(longPart("4670000001", 11, 3, 1, "start "));
    gsm_smsentry_t last = receivedEntry(longPart("4670000001", 11, 3, 3, "end"));
    ASSERT_EQ(gsm_StoreReceivedSms(&first), 0);
    {
        // No room for any write.
        testkit::StepFailure full(testkit::StepFailure::Steps{{"write", ""}});
        EXPECT_EQ(gsm_StoreReceivedSms(&last), -1);
    }
    EXPECT_TRUE(partial());
    EXPECT_EQ(boxCount("inbox"), 2);
    ASSERT_EQ(gsm_StoreReceivedSms(&last), 0);
    EXPECT_FALSE(partial());
}

}  // namespace
