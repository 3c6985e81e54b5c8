// Local database against the library running on the simulated module: file layout,
// SIM list, call recording and the emulated "ClIf" port's command table.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "nad/gsmlib/common/serial_interface.h"
#include "nad/gsmlib/gsm/gsm_base.h"
#include "nad/gsmlib/gsm/gsm_calls.h"
#include "nad/gsmlib/gsm/gsm_clbook.h"
#include "nad/gsmlib/gsm/gsm_controll.h"
#include "nad/gsmlib/gsm/gsm_network.h"
#include "nad/gsmlib/module/gsm_module.h"
#include "simulator/modem/CallModel.h"
#include "simulator/modem/ModemSim.h"
#include "simulator/modem/NetworkModel.h"
#include "simulator/modem/PhonebookModel.h"
#include "simulator/modem/SmsModel.h"
#include "testing/RunProgram.h"
#include "testing/StepFailure.h"
#include "testing/WaitUntil.h"
#include "util/tarn_time.h"

using namespace std::chrono_literals;

namespace {

// The simulated SIM is expected to report this number. The book's key is the number with an l in
// front, and the database file is named after the key.
const std::string kIccid = "89490200001234567890";
const std::string kDbPath = "./data/l" + kIccid + ".dat";

using testkit::waitUntil;

// A file that cannot be opened reads as an empty string, so a missing database shows up as a wrong
// size.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// lstat does not follow links, so a dangling link still counts as existing.
bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// Copies four bytes in host order, which matches the file on a little-endian machine. memcpy
// allows any alignment; off + 4 must lie within s, so the tests assert the size of a database
// before they read its fields one by one.
int32_t le32(const std::string& s, std::size_t off) {
    int32_t v;
    std::memcpy(&v, s.data() + off, 4);
    return v;
}

// Set by a library callback while the test polls it, so the flag is atomic.
std::atomic<int> g_loaded{0};
void onLoaded(void*) {
    g_loaded = 1;
}
std::atomic<int> g_pbReady{0};
void onPbReady(void*) {
    g_pbReady = 1;
}
std::atomic<int> g_dial{0};
// A dial that goes through reports -1 here, which leaves 0 free to mean that no answer has come
// yet.
void onDial(int error) {
    g_dial = error;
}

// An error from the library becomes an empty string, which is how the tests recognise an empty
// dialled list.
std::string lastDialled() {
    char last[64] = "";
    return gsm_GetLastDialedNumber(last, sizeof(last)) == 0 ? std::string(last) : std::string();
}

// Gives each test a simulated modem and a working directory of its own. SetUp only prepares
// params; the library runs once the test calls start(), so models, feature flags and planted files
// have to be in place before that call.
class ClBookTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Shortens the library's sleeps to a twentieth: 1000 ms take 50 ms.
        tarn_time_set_scale(0.05);
        // The library's files lie under the relative path ./data, so changing into a numbered
        // folder keeps one test's database away from the next.
        std::string dir = std::string(std::getenv("TARN_ROOT")) + "/cwd" + std::to_string(counter++);
        mkdir(dir.c_str(), 0700);
        ASSERT_EQ(chdir(dir.c_str()), 0);
        // A flag left at 1 by the previous test would end the wait in start() at once.
        g_loaded = 0;
        ASSERT_TRUE(modem.start());
        std::memset(&params, 0, sizeof(params));
        std::snprintf(params.if1, sizeof(params.if1), "%s", modem.linkPath().c_str());
        params.features = GSM_FEAT_BASE | GSM_FEAT_LOCALCL;
    }
    // Brings the library up to the point where the book is loaded. The callback is registered
    // before gsm_Init so that an early report is not missed, and the SIM has to be unlocked before
    // the wait for the book begins.
    void start() {
        gsm_RegisterCallBack(31, onLoaded, 0);
        ASSERT_EQ(gsm_Init(&params), 0);
        // A PIN entered in an earlier start of the same test may already have unlocked the SIM.
        ASSERT_TRUE(waitUntil(
            [] { return gsm_GetPinState() == SIM_PIN_REQ || gsm_GetPinState() == SIM_READY; }, 10s));
        if (gsm_GetPinState() == SIM_PIN_REQ) {
            ASSERT_EQ(gsm_EnterPin("1234", nullptr), 0);
        }
        ASSERT_TRUE(waitUntil([] { return g_loaded.load() == 1; }, 10s));
    }
    void TearDown() override {
        // Taken down from the user to the used: first the emulated port, then the library and its
        // thread, and the modem last, so that the engine does not lose its peer while it is still
        // working.
        if (handle != nullptr) {
            clif->close(handle);
            gsm_DestroyInterface(clif);
        }
        if (gsm_GetLibState() == 2) {
            gsm_Close(1);
        }
        pthread_join(Gsm_thread_handle, nullptr);
        modem.stop();
    }
    // A command on the emulated port, answered by the engine thread's book service.
    std::string command(const std::string& cmd) {
        // The port is opened by the first command and kept for later ones, so settings made by one
        // command hold for the next. TearDown closes it.
        if (handle == nullptr) {
            clif = gsm_CreateInterface("ClIf");
            handle = clif->open("ClIf", 0);
        }
        clif->write(handle, cmd.data(), static_cast<int>(cmd.size()));
        std::string reply;
        // A reply may arrive in pieces, so each poll appends what is there until a final result
        // shows. After 3 s without one, the text received so far is returned and the caller's
        // comparison fails on it.
        waitUntil(
            [&] {
                char buf[512];
                int n = clif->read(handle, buf, sizeof(buf));
                // A read result of zero or below appends nothing; a negative count turned into
                // size_t would become a huge length.
                reply.append(buf, static_cast<std::size_t>(n > 0 ? n : 0));
                return reply.size() >= 4 && (reply.find("OK\r\n") != std::string::npos ||
                                             reply.find("ERROR") != std::string::npos);
            },
            3s);
        return reply;
    }
    // Builds a call list from tuples of id, number, state and direction. The id is the index into
    // entries, so it must be within that array. In these tests direction 0 is an outgoing call and
    // 1 an incoming one.
    static cl_calllist_t callList(std::initializer_list<std::tuple<int, const char*, int, int>> calls) {
        cl_calllist_t l{};
        for (auto& e : l.entries) {
            // Unused slots get 6, the state of an ended call. Left at zero they would look like
            // active calls.
            e.state = 6;
        }
        for (const auto& [id, number, state, dir] : calls) {
            std::snprintf(l.entries[id].number, sizeof(l.entries[id].number), "%s", number);
            l.entries[id].state = state;
            l.entries[id].direction = dir;
            l.entries[id].type = 129;
        }
        return l;
    }
    static inline int counter = 0;
    modemsim::ModemSim modem{"/dev/ttyACM0"};
    gsm_params_t params{};
    port* clif = nullptr;
    void* handle = nullptr;
};

TEST_F(ClBookTest, NewSimCreatesTheDatabaseFileAndTheSimList) {
    start();
    std::string db = readFile(kDbPath);
    // 892 bytes of header and three lists of 820 bytes: 892 + 3 * 820 = 3352.
    ASSERT_EQ(db.size(), 3352u);
    // The explicit length keeps the zero bytes: ten characters of name and six of padding. Without
    // it the string would end at the first zero.
    EXPECT_EQ(db.substr(0, 16), std::string("\nSETTINGS:\0\0\0\0\0\0", 16));
    EXPECT_EQ(le32(db, 16), 101035);
    EXPECT_EQ((std::vector<int32_t>{le32(db, 20), le32(db, 24), le32(db, 28), le32(db, 32), le32(db, 36)}),
              (std::vector<int32_t>{1, 0, 1, 1, 0}));
    // The five parameters end at 40, and 40 + 852 reaches the end of the header at 892.
    EXPECT_EQ(db.substr(40, 852), std::string(852, '\0'));
    // Each list starts 820 bytes after the one before: 892, 1712, 2532.
    const std::pair<std::size_t, std::string> lists[] = {
        {892, "\nDIALLED:"}, {1712, "\nMISSED:"}, {2532, "\nRECEIVED:"}};
    for (const auto& [off, name] : lists) {
        EXPECT_EQ(db.substr(off, 16), name + std::string(16 - name.size(), '\0'));
        // The 804 bytes after the name are the count (4) and ten entries of 80 bytes, all zero for
        // a new SIM.
        EXPECT_EQ(db.substr(off + 16, 804), std::string(804, '\0'));
    }
    struct stat st {};
    ASSERT_EQ(stat(kDbPath.c_str(), &st), 0);
    // The database is readable and writable by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string sims = readFile("./data/simlist.dat");
    // A count of 4 bytes and 20 slots of 22 bytes: 4 + 20 * 22 = 444.
    ASSERT_EQ(sims.size(), 444u);
    EXPECT_EQ(le32(sims, 0), 1);
    // The list holds the bare 20 digits, padded to 22 bytes; the key checked below carries the
    // leading l.
    EXPECT_EQ(sims.substr(4, 22), kIccid + std::string(2, '\0'));
    char key[32];
    ASSERT_EQ(gsm_ClGetKey(key, sizeof(key)), 0);
    EXPECT_EQ(std::string(key), "l" + kIccid);
}

// A SIM with no phonebook entries: its copy ends with the first report and the book is ready.
TEST_F(ClBookTest, AnEmptySimPhonebookIsReady) {
    g_pbReady = 0;
    modem.addModel(std::make_shared<modemsim::SmsModel>());
    modem.addModel(std::make_shared<modemsim::PhonebookModel>());
    params.features |= GSM_FEAT_PHBOOK | GSM_FEAT_SMS;
    // Registered before start(), since the ready report may come while start() is still waiting
    // for the book.
    gsm_RegisterCallBack(37, onPbReady, 0);
    start();
    EXPECT_TRUE(waitUntil([] { return g_pbReady.load() == 1; }, 10s));
}

// A partly written or old database is kept aside, never removed, and a fresh one replaces it.
TEST_F(ClBookTest, PartlyWrittenOrOldDatabaseIsKeptAsideAndReplacedByAFreshOne) {
    // The library has not run in this fresh folder yet, so the test makes the data folder for the
    // file it plants.
    mkdir("data", 0700);
    // The first content has the wrong size. The second has the right size, but its version field
    // reads 0 instead of 101035.
    for (const std::string& content : {std::string(1000, 'x'), std::string(3352, '\0')}) {
        {
            // The inner block closes the stream, so the whole content is in the file before the
            // library reads it.
            std::ofstream out(kDbPath, std::ios::binary | std::ios::trunc);
            out << content;
        }
        start();
        std::string db = readFile(kDbPath);
        ASSERT_EQ(db.size(), 3352u);
        EXPECT_EQ(le32(db, 16), 101035);
        // In the second round this name is already taken by the first round's copy; the newer
        // content is expected under it.
        EXPECT_EQ(readFile(kDbPath + TARN_FILE_ASIDE_SUFFIX), content);
        gsm_Close(1);
        pthread_join(Gsm_thread_handle, nullptr);
    }
}

// With no room for the database file no write is answered as stored and none shows in memory;
// asked again with room, each is stored. A call recorded meanwhile is stored with the next report.
TEST_F(ClBookTest, WritesAreAnsweredStoredOnlyOnceTheFileHoldsThem) {
    start();
    uint8_t ext[CL_EXT_SIZE] = {};
    std::memcpy(ext, "00:11:22:33:44:55", 17);
    ext[120] = 5;
    uint8_t apn[CL_APN_SIZE] = {};
    apn[0] = 7;
    std::memcpy(apn + CL_APN_TEXT_OFFSET, "internet", 8);
    const int32_t prov[2] = {26201, 1};
    const char link[] = "AA:BB:CC:DD:EE:FF";
    // Turns a port reply into 0 or -1, so that port commands fit the same table as the library
    // calls.
    auto ok = [](const std::string& reply) { return reply == "\r\nOK\r\n" ? 0 : -1; };
    // One way of storing a value, paired with a check that asks the library for it, not the file.
    // The same table runs first without room and then with it.
    struct Write {
        const char* what;
        std::function<int()> write;
        std::function<bool()> held;  // memory answers the value written
    };
    const Write writes[] = {
        {"device settings", [&] { return gsm_WriteExtSettings(ext); },
         [&] {
             uint8_t b[CL_EXT_SIZE];
             return gsm_ReadExtSettings(b) == 0 && std::memcmp(b, ext, sizeof(b)) == 0;
         }},
        {"linked phone", [&] { return gsm_SetLinkAddress(link); },
         [&] {
             char params[CL_NVPARAMS_SIZE];
             // The buffer starts at file offset 20, just after name and version, so the linked
             // phone at file offset 788 is found at 768.
             return gsm_ReadNvParams(params) == 0 && std::string(params + 788 - 20) == link;
         }},
        {"provider settings", [&] { return gsm_SetProvSettings(prov); },
         [&] {
             int32_t v[2];
             return gsm_GetProvSettings(v) == 0 && v[0] == prov[0] && v[1] == prov[1];
         }},
        {"access point", [&] { return gsm_WriteApn(apn); },
         [&] {
             uint8_t b[CL_APN_SIZE];
             return gsm_ReadApn(b) == 0 && std::memcmp(b, apn, sizeof(b)) == 0;
         }},
        {"dialled number", [] { return gsm_Add2DialledCallList("0301111"); },
         [] { return lastDialled() == "0301111"; }},
        {"integer parameter", [&] { return ok(command("AT+CNVR=0,2,7\r\n")); },
         [&] { return command("AT+CNVR=1,2\r\n") == "+CNVR: 1,2,7\r\nOK\r\n"; }},
        {"string parameter", [&] { return ok(command("AT+CSRC=0,1,hello\r\n")); },
         [&] { return command("AT+CSRC=1,1\r\n") == "+CSRC: hello\r\nOK\r\n"; }},
    };
    // Taken before the failures begin, to show that none of the refused writes changes a byte of
    // the file.
    const std::string before = readFile(kDbPath);
    {
        // No room for any write.
        testkit::StepFailure full(testkit::StepFailure::Steps{{"write", ""}});
        for (const Write& w : writes) {
            EXPECT_NE(w.write(), 0) << w.what;
            EXPECT_FALSE(w.held()) << w.what;
        }
        // Code 20 means memory full in the AT command standard, which sets a failed store apart
        // from a bad index (21).
        EXPECT_EQ(command("AT+CNVR=0,2,7\r\n"), "+CME ERROR: 20\r\n");
        // State 2 is a dialled call. It cannot be stored now, and the file has to stay as it was.
        auto dialling = callList({{1, "+4930999", 2, 0}});
        gsm_CallStateClbk(&dialling);
        EXPECT_EQ(readFile(kDbPath), before);
    }
    // The same call, now active. This report is what brings the number held back above into the
    // file.
    auto active = callList({{1, "+4930999", 0, 0}});
    gsm_CallStateClbk(&active);
    // The first entry of the dialled list follows the header (892), the list's name (16) and its
    // count (4).
    EXPECT_STREQ(readFile(kDbPath).c_str() + 892 + 20, "+4930999");
    for (const Write& w : writes) {
        EXPECT_EQ(w.write(), 0) << w.what;
        EXPECT_TRUE(w.held()) << w.what;
    }
    const std::string db = readFile(kDbPath);
    ASSERT_EQ(db.size(), 3352u);
    // From here the file itself is checked, at fixed offsets, since the table has only shown what
    // memory answers.
    EXPECT_EQ(db.substr(640, CL_EXT_SIZE), std::string(reinterpret_cast<const char*>(ext), CL_EXT_SIZE));
    EXPECT_EQ(std::string(db.c_str() + 788), link);
    EXPECT_EQ(le32(db, 780), prov[0]);
    EXPECT_EQ(db.substr(132, CL_APN_SIZE), std::string(reinterpret_cast<const char*>(apn), CL_APN_SIZE));
    // Parameters are numbered from zero, four bytes each from offset 20: number 2 is at 20 + 2 * 4
    // = 28.
    EXPECT_EQ(le32(db, 28), 7);
    EXPECT_EQ(std::string(db.c_str() + 70), "hello");
    // Two entries: the call reported through the call list and the number added by the table. The
    // attempt made without room left none behind.
    EXPECT_EQ(le32(db, 892 + 16), 2);
    // Newest first: 0301111 was added after +4930999 was recorded, so the older number is one
    // entry, 80 bytes, further on.
    EXPECT_STREQ(db.c_str() + 892 + 20, "0301111");
    EXPECT_STREQ(db.c_str() + 892 + 20 + 80, "+4930999");

    // The linked phone's call lists: not deleted without room, deleted with it.
    {
        // No room for any write.
        testkit::StepFailure full(testkit::StepFailure::Steps{{"write", ""}});
        EXPECT_EQ(gsm_DeleteCallListForLinkAddress(link), -1);
        EXPECT_EQ(lastDialled(), "0301111");
    }
    // The address equals the link stored by the table, so the lists of the SIM in use are the ones
    // emptied.
    EXPECT_EQ(gsm_DeleteCallListForLinkAddress(link), 0);
    EXPECT_EQ(lastDialled(), "");
    EXPECT_EQ(le32(readFile(kDbPath), 892 + 16), 0);
}

TEST_F(ClBookTest, CallsAreRecordedFromCallListSequences) {
    start();
    // Dialled: dialling, alerting, active, ended.
    for (int state : {2, 3, 0}) {
        auto l = callList({{1, "+4930123", state, 0}});
        gsm_CallStateClbk(&l);
    }
    // Answered incoming call.
    for (int state : {4, 0}) {
        // Slot 1 is back in state 6 in these lists, so the first of them also ends the dialled
        // call. In the same way the ringing call below ends this one.
        auto l = callList({{2, "0171555", state, 1}});
        gsm_CallStateClbk(&l);
    }
    // Incoming call that rings and ends unanswered: missed, with the time it came in.
    auto ring = callList({{1, "0800999", 4, 1}});
    gsm_CallStateClbk(&ring);
    // The call goes from ringing (4) to ended (6) without being active (0), which makes it a
    // missed one.
    auto ended = callList({{1, "0800999", 6, 1}});
    gsm_CallStateClbk(&ended);

    std::string db = readFile(kDbPath);
    ASSERT_EQ(db.size(), 3352u);
    EXPECT_EQ(le32(db, 892 + 16), 1);
    EXPECT_STREQ(db.c_str() + 892 + 20, "+4930123");
    EXPECT_EQ(le32(db, 1712 + 16), 1);
    EXPECT_STREQ(db.c_str() + 1712 + 20, "0800999");
    // The time lies 72 bytes into the 80-byte entry. It depends on when the test runs, so it is
    // only required to be set.
    EXPECT_NE(le32(db, 1712 + 20 + 72), 0);
    EXPECT_EQ(le32(db, 2532 + 16), 1);
    EXPECT_STREQ(db.c_str() + 2532 + 20, "0171555");

    // Eleven dialled numbers leave ten, newest first.
    for (int i = 0; i < 11; ++i) {
        // With +4930123 already stored, twelve numbers compete for ten places. The two oldest,
        // +4930123 and 5550, drop out, which leaves 55510 first and 5551 last.
        EXPECT_EQ(gsm_Add2DialledCallList(("555" + std::to_string(i)).c_str()), 0);
    }
    // An empty number is refused and must not push an entry out: the checks below still find ten,
    // with 55510 on top.
    EXPECT_EQ(gsm_Add2DialledCallList(""), -1);
    db = readFile(kDbPath);
    EXPECT_EQ(le32(db, 892 + 16), 10);
    EXPECT_STREQ(db.c_str() + 892 + 20, "55510");
    EXPECT_STREQ(db.c_str() + 892 + 20 + 9 * 80, "5551");
    char last[64];
    ASSERT_EQ(gsm_GetLastDialedNumber(last, sizeof(last)), 0);
    EXPECT_STREQ(last, "55510");
}

TEST_F(ClBookTest, EmulatedPortCommandTable) {
    start();
    // The newest comes first, so 0333 answers as position 1 and +4911 as position 3.
    gsm_Add2DialledCallList("+4911");
    gsm_Add2DialledCallList("0222");
    gsm_Add2DialledCallList("0333");
    struct Case {
        const char* cmd;
        const char* reply;  // exact, or the prefix when it ends in '*'
    };
    // The rows run in order on one open port and build on each other: the list is selected before
    // it is queried, and a parameter is written before it is read back. With three entries stored,
    // a range that starts at 4 is a bad index, as are one that starts at 0 and one that runs
    // backwards.
    const Case cases[] = {
        {"ATE0\r\n", "OK\r\n"},
        {"AT+CSCS=\"UTF8\"\r\n", "OK\r\n"},
        {"AT+CPBS=\"XX\"\r\n", "+CME ERROR: 25\r\n"},
        {"AT+CPBS=\"DC\"\r\n", "\r\nOK\r\n"},
        {"AT+CPBS?\r\n", "+CPBS: \"DC\",3,10\r\nOK\r\n"},
        {"AT+CPBW=?\r\n", "+CPBW: (1-10),40,(129,145),14)\r\nOK\r\n"},
        {"AT+CPBW=1,\"1\",129,\"x\"\r\n", "+CME ERROR: 100\r\n"},
        {"AT+CPBR=0,1\r\n", "+CME ERROR: 21\r\n"},
        {"AT+CPBR=4,5\r\n", "+CME ERROR: 21\r\n"},
        {"AT+CPBR=2,1\r\n", "+CME ERROR: 21\r\n"},
        {"AT+CPBR=1,10\r\n", "+CPBR: 1,\"0333\",129,\"\",\"*"},
        {"AT+CNVR=1,5\r\n", "+CME ERROR: 21\r\n"},
        {"AT+CSRC=1,3\r\n", "+CME ERROR: 21\r\n"},
        {"AT+CNVR=0,2,7\r\n", "\r\nOK\r\n"},
        {"AT+CNVR=1,2\r\n", "+CNVR: 1,2,7\r\nOK\r\n"},
        {"AT+CSRC=0,1,\"hello\"\r\n", "\r\nOK\r\n"},
        {"AT+CSRC=1,1\r\n", "+CSRC: hello\r\nOK\r\n"},
        {"AT+CNVR=2,1\r\n", "+CME ERROR: 21\r\n"},
        {"AT+XYZ\r\n", "+CME ERROR: 100\r\n"},
    };
    for (const auto& c : cases) {
        std::string reply = command(c.cmd);
        std::string want = c.reply;
        // A trailing star is dropped and only the text before it compared. The check for an empty
        // string comes first because back() needs at least one character.
        if (!want.empty() && want.back() == '*') {
            EXPECT_EQ(reply.substr(0, want.size() - 1), want.substr(0, want.size() - 1)) << c.cmd;
        } else {
            EXPECT_EQ(reply, want) << c.cmd;
        }
    }
    // Reading positions 1 to 10 of three entries gives three lines and OK.
    std::string all = command("AT+CPBR=1,10\r\n");
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 4) << all;
    // The written parameter is in the file.
    EXPECT_EQ(le32(readFile(kDbPath), 28), 7);
}

// Deleting a phone's SIM data removes that SIM's databases and message stores with the copies
// kept of them; when one of them cannot be removed, the answer says so.
TEST_F(ClBookTest, DeletingSimDataRemovesTheKeptCopiesAndAnswersWhenItCouldNot) {
    start();
    const std::string address = "AA:BB:CC:DD:EE:FF";
    // Another SIM's files, its database linked to the phone, listed after the SIM in use.
    auto addSim = [&](const std::string& id) {
        // Copying the database of the SIM in use gives a valid file, in which only the linked
        // phone at offset 788 is changed. The SIM in use has no link itself, so the deletion must
        // pass it by.
        std::string db = readFile(kDbPath);
        db.replace(788, address.size(), address);
        const std::string base = "./data/l" + id;
        // The SIM's database and message store, each with a kept copy, and a second, numbered copy
        // of the message store.
        std::vector<std::string> files = {base + ".dat", base + ".dat" TARN_FILE_ASIDE_SUFFIX, base + ".mas",
                                          base + ".mas" TARN_FILE_ASIDE_SUFFIX,
                                          base + ".mas" TARN_FILE_ASIDE_SUFFIX ".1"};
        for (const std::string& f : files) {
            testkit::writeFile(f, f == files[0] ? db : "a copy");
        }
        std::string list = readFile("./data/simlist.dat");
        const int32_t count = le32(list, 0);
        // Slots are counted from zero, so the present count is the index of the first free one:
        // with one SIM listed, the id goes to 4 + 22 = 26. Its 20 digits leave the slot's last two
        // zero bytes in place.
        list.replace(4 + 22 * static_cast<std::size_t>(count), id.size(), id);
        const int32_t more = count + 1;
        list.replace(0, 4, reinterpret_cast<const char*>(&more), 4);
        testkit::writeFile("./data/simlist.dat", list);
        return files;
    };
    const std::vector<std::string> files = addSim("89490200000000000001");
    EXPECT_EQ(gsm_DeleteSimDataForLinkedAddress(address.c_str()), 0);
    for (const std::string& f : files) {
        EXPECT_FALSE(exists(f)) << f;
    }
    // Deleting the data also takes the SIM off the list, which leaves the one in use.
    EXPECT_EQ(le32(readFile("./data/simlist.dat"), 0), 1);

    // A kept copy that is a folder with something in it cannot go.
    addSim("89490200000000000002");
    const std::string stuck = "./data/l89490200000000000002.mas" TARN_FILE_ASIDE_SUFFIX ".2";
    ASSERT_EQ(mkdir(stuck.c_str(), 0700), 0);
    testkit::writeFile(stuck + "/inside", "x");
    EXPECT_EQ(gsm_DeleteSimDataForLinkedAddress(address.c_str()), -1);
    // The folder that stays behind must not keep the SIM's other files from being removed.
    EXPECT_FALSE(exists("./data/l89490200000000000002.dat"));
}

// The calls module hands its own call list to the local call lists: a dialled call, a
// missed call and the redial of an empty number all go through the real list type.
TEST_F(ClBookTest, CallsOfTheCallsModuleAreRecordedAndRedialled) {
    // Kept in a pointer of its own, because the test plays the remote side through it: alerting,
    // answering, hanging up and calling in.
    auto calls = std::make_shared<modemsim::CallModel>(modem);
    modem.addModel(calls);
    modem.addModel(std::make_shared<modemsim::NetworkModel>());
    params.features |= GSM_FEAT_AUDIO | GSM_FEAT_NET | GSM_FEAT_CALLS;
    params.callsOption = 1;
    start();
    // Dialling has to wait until the modem is registered with the network.
    ASSERT_TRUE(waitUntil([] { return gsm_GetNetStat() == 1; }, 20s));

    g_dial = 0;
    ASSERT_EQ(gsm_Dial("0301234567", onDial), 0);
    ASSERT_TRUE(waitUntil([] { return g_dial.load() == -1; }, 10s));
    // No call list is passed in by hand here; the entry has to come from the calls module.
    ASSERT_TRUE(waitUntil([] { return lastDialled() == "0301234567"; }, 10s));
    calls->alert(1);
    calls->answer(1);
    ASSERT_TRUE(waitUntil([] { return gsm_GetFirstCallState() == CALL_ACTIVE; }, 10s));
    calls->remoteEnd(1, "NO CARRIER");
    // The first call must be gone before the next comes in, which is again addressed as call 1.
    ASSERT_TRUE(waitUntil([] { return gsm_GetNumberCalls() == 0; }, 10s));

    calls->incoming("0171999");
    ASSERT_TRUE(waitUntil([] { return gsm_GetFirstCallState() == CALL_INCOMING; }, 10s));
    calls->remoteEnd(1, "NO CARRIER");
    ASSERT_TRUE(waitUntil(
        [] {
            std::string db = readFile(kDbPath);
            // The size is tested first, so a missing or short file makes the poll try again and
            // the offsets are not read beyond its end.
            return db.size() == 3352u && le32(db, 1712 + 16) == 1 &&
                   std::string(db.c_str() + 1712 + 20) == "0171999";
        },
        10s));

    // An empty number dials the last dialled one.
    modem.clearTranscript();
    // With the transcript emptied, the first ATD for the same number cannot satisfy the wait
    // below. The missed call from 0171999 came later, but it is not in the dialled list and must
    // not be redialled.
    g_dial = 0;
    ASSERT_EQ(gsm_Dial("", onDial), 0);
    EXPECT_TRUE(modem.waitForCommand("ATD0301234567;", 10s));
}

}  // namespace
