#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "bluesdk-linux/bluesdk_port.h"
#include "bt/DeviceDatabaseSweep.h"
#include "bt/HuDeviceDb.h"
#include "debug/OSW_debugTest.h"
#include "simulator/btkit/BtKitControl.h"
#include "testing/DaemonProcess.h"
#include "testing/StepFailure.h"
#include "testing/SyncFailure.h"
#include "util/SysPath.h"
#include "util/tarn_file.h"

namespace {

using Bytes = std::vector<unsigned char>;

BD_ADDR addr(uint8_t last) {
    return btkit::makeAddress(0x00, 0x11, 0x22, 0x33, 0x44, last);
}

BtDeviceRecord makeRecord(uint8_t last, uint8_t crlType = 1, uint8_t fill = 0xA0) {
    BtDeviceRecord r{};
    auto* bytes = reinterpret_cast<uint8_t*>(&r);
    for (std::size_t i = 0; i < sizeof r; ++i)
        bytes[i] = static_cast<uint8_t>(fill + i);
    r.bdAddr = addr(last);
    r.addrType = 0;
    r.crlType = crlType;
    return r;
}

Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A file image with count records addressed 1..count; the CRC is made valid.
Bytes image(unsigned count) {
    Bytes out(6, 0);
    out[4] = 2;
    out[5] = static_cast<unsigned char>(count);
    for (unsigned i = 0; i < count; ++i) {
        BtDeviceRecord r = makeRecord(static_cast<uint8_t>(i + 1));
        const auto* b = reinterpret_cast<const unsigned char*>(&r);
        out.insert(out.end(), b, b + sizeof r);
        out.push_back(static_cast<unsigned char>(bt::RemoteDeviceType::headunit));
    }
    uint32_t crc = util::Crc32::calculateExt(&out[4], out.size() - 4, 0);
    for (int i = 0; i < 4; ++i)
        out[static_cast<std::size_t>(i)] = static_cast<unsigned char>(crc >> (8 * i));
    return out;
}

struct Counter : util::EventEmitter::EventListener {
    void onEvent(const util::Event&) override { ++events; }
    int events = 0;
};

class DeviceDatabaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        btkit::reset();
        mkdir(util::sysPath("/var").c_str(), 0700);
        mkdir(util::sysPath("/var/btdb").c_str(), 0700);
        unlink(path().c_str());
        m_db.setDbFilePrefix("btdb_hu_");
        m_db.connect(&m_counter, "test");
    }
    void TearDown() override { m_db.disconnect(&m_counter); }

    std::string path() const { return util::sysPath("/var/btdb/btdb_hu_0a1b2c3d4e5f"); }
    void open() { ASSERT_EQ(DDB_Open(&m_local), BT_STATUS_SUCCESS); }
    void runLoop() {
        m_io.restart();
        m_io.run();
    }

    BD_ADDR m_local = btkit::makeAddress(0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F);
    asio::io_service m_io;
    HuDeviceDb m_db{m_io, "/var/btdb/"};
    Counter m_counter;
};

TEST_F(DeviceDatabaseTest, EmptyDatabaseFileIsExactlySixBytes) {
    Bytes bytes;
    HuDeviceDb::Container().serialize(bytes);
    EXPECT_EQ(bytes, (Bytes{0x7D, 0x9D, 0xC9, 0xCD, 0x02, 0x00}));

    open();
    BtDeviceRecord r = makeRecord(1);
    ASSERT_EQ(DDB_AddRecord(&r), BT_STATUS_SUCCESS);
    runLoop();
    EXPECT_EQ(readFile(path()).size(), 6u + 77u);
    EXPECT_EQ(m_db.deleteAllDevices(), BT_STATUS_SUCCESS);
    EXPECT_EQ(readFile(path()), (Bytes{0x7D, 0x9D, 0xC9, 0xCD, 0x02, 0x00}));
    struct stat st;
    ASSERT_EQ(stat(path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The first start: no file is an empty database, not a failure to report.
TEST_F(DeviceDatabaseTest, MissingFileOpensEmptyAndWritesNothing) {
    oswtest::LogCapture log;
    open();
    EXPECT_EQ(m_db.getPairedDevicesQuantity(), 0);
    EXPECT_EQ(DDB_Flush(), BT_STATUS_FAILED);
    runLoop();
    EXPECT_NE(access(path().c_str(), F_OK), 0);
    EXPECT_TRUE(log.contains("DeviceDatabase::ddbOpen() No file yet - empty database"));
    EXPECT_FALSE(log.contains("Exception"));
}

TEST_F(DeviceDatabaseTest, FileShorterThanItsHeaderIsReportedAndOpensEmpty) {
    writeFile(path(), Bytes{0x7D, 0x9D, 0xC9});
    oswtest::LogCapture log;
    open();
    EXPECT_EQ(m_db.getPairedDevicesQuantity(), 0);
    EXPECT_TRUE(log.contains("DeviceDatabase::ddbOpen() Exception["))
        << ::testing::PrintToString(log.texts());
    EXPECT_FALSE(log.contains("No file yet"));
}

TEST_F(DeviceDatabaseTest, RoundTripKeepsRecordsAndTypes) {
    writeFile(path(), image(3));
    open();
    ASSERT_EQ(m_db.getPairedDevicesQuantity(), 3);
    bt::RemoteDeviceType type{};
    ASSERT_EQ(m_db.getRemoteDeviceType(addr(2), type), BT_STATUS_SUCCESS);
    EXPECT_EQ(type, bt::RemoteDeviceType::headunit);
    BtDeviceRecord out{};
    BtDevAddr key{addr(3), 0};
    ASSERT_EQ(DDB_FindRecord(&key, 1, &out), BT_STATUS_SUCCESS);
    BtDeviceRecord expected = makeRecord(3);
    EXPECT_EQ(0, std::memcmp(&out, &expected, sizeof out));
    EXPECT_EQ(DDB_FindRecordEx(&key, 2, nullptr), BT_STATUS_FAILED);
}

TEST_F(DeviceDatabaseTest, TamperedCrcOpensEmptyAndIsRewrittenValid) {
    Bytes bytes = image(2);
    bytes[0] ^= 0xFF;
    writeFile(path(), bytes);
    open();
    EXPECT_EQ(m_db.getPairedDevicesQuantity(), 0);
    BtDeviceRecord r = makeRecord(9);
    ASSERT_EQ(DDB_AddRecord(&r), BT_STATUS_SUCCESS);
    runLoop();
    Bytes written = readFile(path());
    ASSERT_EQ(written.size(), 6u + 77u);
    uint32_t crc = util::Crc32::calculateExt(&written[4], written.size() - 4, 0);
    EXPECT_EQ(written[0], crc & 0xFF);
    EXPECT_EQ(written[3], crc >> 24);
    EXPECT_EQ(m_counter.events, 1);
}

// A file with a valid checksum in a shape its writer never writes (more records than a database
// holds, a byte after the last record) is read as far as a database goes, and kept aside first:
// the next write stores only what was read, the copy holds the rest.
TEST_F(DeviceDatabaseTest, AShapeTheWriterNeverWritesIsReadAsFarAsADatabaseGoesAndKeptAside) {
    Bytes trailing = image(3);
    trailing.push_back(0x00);
    struct Case {
        const char* what;
        Bytes bytes;
        unsigned short read;
    } cases[] = {{"twelve records", image(12), 10}, {"a byte after the last record", trailing, 3}};
    const std::string aside = path() + TARN_FILE_ASIDE_SUFFIX;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(aside.c_str());
        writeFile(path(), c.bytes);
        oswtest::LogCapture log;
        open();
        EXPECT_EQ(m_db.getPairedDevicesQuantity(), c.read);
        EXPECT_EQ(readFile(aside), c.bytes);
        EXPECT_TRUE(log.contains(path() + " is damaged", OSW_DEBUG_KIND_ERROR))
            << ::testing::PrintToString(log.texts());
        EXPECT_EQ(DDB_EnumDeviceRecords(c.read, nullptr, nullptr), 0xFFFFu);
        BtDeviceRecord eleventh = makeRecord(0x77);
        EXPECT_EQ(DDB_AddRecord(&eleventh), c.read < 10 ? BT_STATUS_SUCCESS : BT_STATUS_FAILED);
        BtDeviceRecord update = makeRecord(1, 1, 0x10);
        EXPECT_EQ(DDB_AddRecord(&update), BT_STATUS_SUCCESS);
        runLoop();
        const unsigned stored = c.read < 10 ? c.read + 1u : 10u;
        Bytes written = readFile(path());
        ASSERT_EQ(written.size(), 6u + 77u * stored);
        EXPECT_EQ(written[5], stored);
        // The update took the new bytes 8..47 and kept the stored type byte.
        EXPECT_EQ(written[6 + 8], static_cast<unsigned char>(0x10 + 8));
        EXPECT_EQ(written[6 + 76], static_cast<unsigned char>(bt::RemoteDeviceType::headunit));
        EXPECT_EQ(readFile(aside), c.bytes);
        EXPECT_EQ(DDB_Close(), BT_STATUS_FAILED);
    }
}

// A file whose bytes cannot be read (EIO, EACCES, EMFILE), or that is larger than any database
// (not read at all): the database opens empty and the file is kept aside before anything replaces
// it, so its pairings stay in the copy. The error line says what happened.
TEST_F(DeviceDatabaseTest, FileThatCannotBeReadIsKeptAsideBeforeAnyChangeReplacesIt) {
    const Bytes large(HuDeviceDb::Container::largestFile + 1, 0x55);
    struct Case {
        const char* what;
        int error;
        Bytes bytes;
        std::string line;
    } cases[] = {
        {"EIO", EIO, image(2),
         " could not be read (" + std::string(std::strerror(EIO)) + "), opened empty; kept"},
        {"EACCES", EACCES, image(2), " could not be read (" + std::string(std::strerror(EACCES)) + ")"},
        {"EMFILE", EMFILE, image(2), " could not be read (" + std::string(std::strerror(EMFILE)) + ")"},
        {"larger than any database", 0, large, " is damaged (larger than any database), opened empty; kept"},
    };
    const std::string aside = path() + TARN_FILE_ASIDE_SUFFIX;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(aside.c_str());
        writeFile(path(), c.bytes);
        oswtest::LogCapture log;
        {
            testkit::StepFailure failing(c.error != 0 ? testkit::StepFailure::Steps{{"read", path(), c.error}}
                                                      : testkit::StepFailure::Steps{});
            open();
        }
        EXPECT_EQ(m_db.getPairedDevicesQuantity(), 0);
        EXPECT_TRUE(log.contains(path() + c.line, OSW_DEBUG_KIND_ERROR))
            << ::testing::PrintToString(log.texts());
        BtDeviceRecord r = makeRecord(5);
        ASSERT_EQ(DDB_AddRecord(&r), BT_STATUS_SUCCESS);
        runLoop();
        EXPECT_EQ(readFile(path()).size(), 6u + 77u);
        EXPECT_EQ(readFile(aside), c.bytes);
        EXPECT_EQ(DDB_Close(), BT_STATUS_FAILED);
    }
}

// A file that cannot be read and of which no copy can be kept (no link either): no change
// replaces it, and the error line says so; once a copy can be kept, the next write keeps it first.
TEST_F(DeviceDatabaseTest, FileThatCannotBeReadOrKeptIsNotReplaced) {
    const std::string aside = path() + TARN_FILE_ASIDE_SUFFIX;
    writeFile(path(), image(2));
    oswtest::LogCapture log;
    {
        testkit::StepFailure failing({{"read", path(), EIO}, {"link", aside}});
        open();
        EXPECT_TRUE(log.contains(path() + " could not be read (" + std::strerror(EIO) +
                                     "), opened empty; no copy kept (" + std::strerror(ENOSPC) +
                                     "), so no change is stored until one is",
                                 OSW_DEBUG_KIND_ERROR))
            << ::testing::PrintToString(log.texts());
        BtDeviceRecord r = makeRecord(5);
        ASSERT_EQ(DDB_AddRecord(&r), BT_STATUS_SUCCESS);
        runLoop();
        EXPECT_EQ(readFile(path()), image(2));
        EXPECT_EQ(m_db.flush(), BT_STATUS_FAILED);
        EXPECT_EQ(readFile(path()), image(2));
        EXPECT_EQ(m_counter.events, 0);
    }
    EXPECT_EQ(m_db.flush(), BT_STATUS_SUCCESS);
    EXPECT_EQ(readFile(aside), image(2));
    EXPECT_EQ(readFile(path()).size(), 6u + 77u);
}

// A deletion whose write fails is answered as failed (the pairing is still in the file); the
// deletion stays for the next write.
TEST_F(DeviceDatabaseTest, DeletionWhoseWriteFailsIsAnsweredFailed) {
    writeFile(path(), image(2));
    open();
    {
        testkit::StepFailure failing({{"write", path()}});
        EXPECT_EQ(m_db.deleteDevice(addr(1), false), BT_STATUS_FAILED);
    }
    EXPECT_EQ(readFile(path()), image(2));
    EXPECT_EQ(m_counter.events, 0);
    EXPECT_EQ(m_db.flush(), BT_STATUS_SUCCESS);
    EXPECT_EQ(readFile(path()).size(), 6u + 77u);
}

TEST_F(DeviceDatabaseTest, MergeRulesByRecordKind) {
    writeFile(path(), image(1));
    open();
    // Per kind: which bytes from 8 on come from the new record, are zeroed, or are kept.
    enum Rule { Taken, Zero, Kept };
    struct Case {
        uint8_t crlType;
        Rule (*rule)(std::size_t);
    };
    const Case cases[] = {
        {1, [](std::size_t i) { return i < 48 ? Taken : Kept; }},
        {0xEF, [](std::size_t i) { return i < 48 ? Taken : Kept; }},
        {0x33, [](std::size_t) { return Kept; }},
        {0, [](std::size_t i) { return i <= 30                ? Taken
                                       : (i >= 32 && i <= 35) ? Zero
                                                              : Kept; }},
    };
    BtDevAddr key{addr(1), 0};
    for (const auto& c : cases) {
        BtDeviceRecord kind = makeRecord(1, c.crlType, 0x40);
        ASSERT_EQ(DDB_AddRecord(&kind), BT_STATUS_SUCCESS);
        BtDeviceRecord was{};
        ASSERT_EQ(DDB_FindRecord(&key, c.crlType, &was), BT_STATUS_SUCCESS);
        BtDeviceRecord incoming = makeRecord(1, c.crlType, 0x10);
        ASSERT_EQ(DDB_AddRecord(&incoming), BT_STATUS_SUCCESS);
        BtDeviceRecord out{};
        ASSERT_EQ(DDB_FindRecord(&key, c.crlType, &out), BT_STATUS_SUCCESS);
        const auto* o = reinterpret_cast<const uint8_t*>(&out);
        const auto* in = reinterpret_cast<const uint8_t*>(&incoming);
        const auto* w = reinterpret_cast<const uint8_t*>(&was);
        for (std::size_t i = 8; i < sizeof out; ++i) {
            Rule r = c.rule(i);
            uint8_t expected = r == Taken ? in[i] : r == Zero ? 0 : w[i];
            EXPECT_EQ(o[i], expected) << "crlType " << int(c.crlType) << " byte " << i;
        }
    }
    EXPECT_EQ(m_db.getPairedDevicesQuantity(), 1);
}

TEST_F(DeviceDatabaseTest, DeleteRecordRemovesExactlyThatIndex) {
    writeFile(path(), image(3));
    for (uint8_t i = 1; i <= 3; ++i) {
        btkit::RemoteDesc desc;
        desc.address = addr(i);
        btkit::addDevice(desc);
    }
    open();
    EXPECT_EQ(DDB_DeleteRecord(0x10001ul), BT_STATUS_FAILED);
    EXPECT_EQ(DDB_DeleteRecord(3), BT_STATUS_FAILED);
    ASSERT_EQ(DDB_DeleteRecord(1), BT_STATUS_SUCCESS);
    BD_ADDR a1 = addr(1), a2 = addr(2), a3 = addr(3);
    EXPECT_NE(DS_FindDevice(&a1), nullptr);
    EXPECT_EQ(DS_FindDevice(&a2), nullptr);
    EXPECT_NE(DS_FindDevice(&a3), nullptr);
    BtDeviceRecord out{};
    ASSERT_EQ(DDB_EnumDeviceRecords(1, &out, nullptr), 1u);
    EXPECT_EQ(0, std::memcmp(out.bdAddr.addr, a3.addr, 6));
    BtDevAddr filter{a3, 0};
    EXPECT_EQ(DDB_EnumDeviceRecords(0, nullptr, &filter), 1u);
}

TEST_F(DeviceDatabaseTest, DeleteConnectedDeviceNeedsForce) {
    writeFile(path(), image(2));
    btkit::RemoteDesc desc;
    desc.address = addr(1);
    desc.state = BDS_CONNECTED;
    btkit::addDevice(desc);
    open();
    EXPECT_EQ(m_db.deleteDevice(addr(1), false), BT_STATUS_IN_USE);
    EXPECT_EQ(m_db.getPairedDevicesQuantity(), 2);
    EXPECT_EQ(m_db.deleteDevice(addr(1), true), BT_STATUS_SUCCESS);
    EXPECT_EQ(m_db.getPairedDevicesQuantity(), 1);
    EXPECT_EQ(readFile(path()).size(), 6u + 77u);
    EXPECT_EQ(m_counter.events, 1);
    EXPECT_EQ(m_db.deleteDevice(addr(0x55), false), BT_STATUS_FAILED);
}

TEST_F(DeviceDatabaseTest, TypeChangeOnlyMarksRealChanges) {
    writeFile(path(), image(1));
    open();
    EXPECT_EQ(m_db.setRemoteDeviceType(addr(1), bt::RemoteDeviceType::headunit), BT_STATUS_SUCCESS);
    EXPECT_EQ(DDB_Flush(), BT_STATUS_FAILED);
    EXPECT_EQ(m_db.setRemoteDeviceType(addr(1), bt::RemoteDeviceType::headset), BT_STATUS_SUCCESS);
    EXPECT_EQ(DDB_Flush(), BT_STATUS_SUCCESS);
    EXPECT_EQ(m_db.setRemoteDeviceType(addr(9), bt::RemoteDeviceType::headset), BT_STATUS_DEVICE_NOT_FOUND);
    HuDeviceDb::Device device;
    EXPECT_EQ(m_db.getDevice(addr(9), device), BT_STATUS_DEVICE_NOT_FOUND);
    ASSERT_EQ(m_db.getDevice(addr(1), device), BT_STATUS_SUCCESS);
    EXPECT_EQ(device.type(), bt::RemoteDeviceType::headset);
    EXPECT_EQ(device.toString().find("a"), device.toString().find("addr"));
    EXPECT_NE(device.toString().find("link_key[********"), std::string::npos);
}

TEST_F(DeviceDatabaseTest, FailedWriteKeepsTheChangeForTheNextFlush) {
    open();
    rmdir(util::sysPath("/var/btdb").c_str());
    BtDeviceRecord r = makeRecord(1);
    ASSERT_EQ(DDB_AddRecord(&r), BT_STATUS_SUCCESS);
    runLoop();
    EXPECT_EQ(m_counter.events, 0);
    mkdir(util::sysPath("/var/btdb").c_str(), 0700);
    EXPECT_EQ(m_db.flush(), BT_STATUS_SUCCESS);
    EXPECT_EQ(readFile(path()).size(), 6u + 77u);
    EXPECT_EQ(DDB_Close(), BT_STATUS_FAILED);
    EXPECT_EQ(m_db.getPairedDevicesQuantity(), 0);
    EXPECT_EQ(DDB_AddRecord(&r), BT_STATUS_FAILED);
}

// Holds the first writer whose temporary file is complete (just before its rename) until
// released; later writers pass.
class RenameGate {
public:
    static int hook(const char* step, const char*, void* arg) {
        auto* gate = static_cast<RenameGate*>(arg);
        std::unique_lock<std::mutex> lock(gate->m_mutex);
        if (std::string(step) != "write") {
            return 0;
        }
        if (gate->m_calls++ > 0) {
            return 0;
        }
        gate->m_held = true;
        gate->m_changed.notify_all();
        gate->m_changed.wait_for(lock, std::chrono::seconds(20), [gate] { return gate->m_released; });
        return 0;
    }
    bool waitHeld() {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(20), [this] { return m_held; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_calls = 0;
    bool m_held = false;
    bool m_released = false;
};

// The event loop's queued write took its image and waits at the rename while the stack thread
// adds a pairing and closes the database: the close waits for that write and then puts its newer
// image in place.
TEST_F(DeviceDatabaseTest, AnOlderImageNeverReplacesANewerOneAtTheRename) {
    open();
    BtDeviceRecord first = makeRecord(1);
    ASSERT_EQ(DDB_AddRecord(&first), BT_STATUS_SUCCESS);
    RenameGate gate;
    tarn_file_set_step_hook(&RenameGate::hook, &gate);
    oswtest::LogCapture log;
    // Only the queued write: the close writes the second pairing itself.
    std::thread loop([this] {
        m_io.restart();
        m_io.run_one();
    });
    bool held = gate.waitHeld();
    EXPECT_TRUE(held);
    std::thread stack([] {
        BtDeviceRecord second = makeRecord(2);
        EXPECT_EQ(DDB_AddRecord(&second), BT_STATUS_SUCCESS);
        EXPECT_EQ(DDB_Close(), BT_STATUS_SUCCESS);
    });
    EXPECT_TRUE(log.waitFor("DeviceDatabase::ddbClose() waiting for the write in progress"));
    gate.release();
    stack.join();
    loop.join();
    tarn_file_set_step_hook(nullptr, nullptr);
    runLoop();
    Bytes written = readFile(path());
    ASSERT_EQ(written.size(), 6u + 77u * 2u);
    EXPECT_EQ(written[5], 2);
    EXPECT_EQ(0, std::memcmp(&written[6], addr(1).addr, 6));
    EXPECT_EQ(0, std::memcmp(&written[6 + 77], addr(2).addr, 6));
}

// The queued write of a pairing has taken its image (clearing the modified flag) and waits at
// the rename when the stack closes and reopens the database, or only reopens it; the stack then
// adds a second pairing. Open and close wait for that write, so the reopened database reads the
// first pairing and the file ends with both.
TEST_F(DeviceDatabaseTest, CloseOrReopenDuringAQueuedWriteLosesNoPairing) {
    for (const bool close : {true, false}) {
        SCOPED_TRACE(close ? "close and open" : "open");
        unlink(path().c_str());
        open();
        BtDeviceRecord first = makeRecord(1);
        ASSERT_EQ(DDB_AddRecord(&first), BT_STATUS_SUCCESS);
        RenameGate gate;
        tarn_file_set_step_hook(&RenameGate::hook, &gate);
        oswtest::LogCapture log;
        std::thread loop([this] { runLoop(); });
        EXPECT_TRUE(gate.waitHeld());
        std::thread stack([this, close] {
            if (close) {
                // Nothing left to write: the queued write holds the change.
                EXPECT_EQ(DDB_Close(), BT_STATUS_FAILED);
            }
            EXPECT_EQ(DDB_Open(&m_local), BT_STATUS_SUCCESS);
            EXPECT_EQ(m_db.getPairedDevicesQuantity(), 1);
            BtDeviceRecord second = makeRecord(2);
            EXPECT_EQ(DDB_AddRecord(&second), BT_STATUS_SUCCESS);
        });
        EXPECT_TRUE(log.waitFor(close ? "DeviceDatabase::ddbClose() waiting for the write in progress"
                                      : "DeviceDatabase::ddbOpen() waiting for the write in progress"));
        gate.release();
        stack.join();
        loop.join();
        tarn_file_set_step_hook(nullptr, nullptr);
        runLoop();
        Bytes written = readFile(path());
        ASSERT_EQ(written.size(), 6u + 77u * 2u);
        EXPECT_EQ(0, std::memcmp(&written[6], addr(1).addr, 6));
        EXPECT_EQ(0, std::memcmp(&written[6 + 77], addr(2).addr, 6));
        EXPECT_EQ(DDB_Close(), BT_STATUS_FAILED);
    }
}

// The close's image waits at the rename while the event loop deletes a pairing and writes a newer
// image whose directory sync fails: that image is in the file, so the deletion is stored and
// announced, and the close's older image must not bring the pairing back.
TEST_F(DeviceDatabaseTest, AnImageWhoseDirectorySyncFailedIsInPlaceAndNeverReplacedByAnOlderOne) {
    writeFile(path(), image(2));
    open();
    BtDeviceRecord third = makeRecord(3);
    ASSERT_EQ(DDB_AddRecord(&third), BT_STATUS_SUCCESS);
    RenameGate gate;
    tarn_file_set_step_hook(&RenameGate::hook, &gate);
    std::thread stack([] { EXPECT_EQ(DDB_Close(), BT_STATUS_SUCCESS); });
    EXPECT_TRUE(gate.waitHeld());
    {
        oswtest::LogCapture log;
        testkit::SyncFailure failure(util::sysPath("/var/btdb"), EIO);
        EXPECT_EQ(m_db.deleteDevice(addr(3), false), BT_STATUS_SUCCESS);
        EXPECT_EQ(failure.failed(), 1);
        EXPECT_TRUE(log.contains("written, durability unknown", OSW_DEBUG_KIND_ERROR))
            << ::testing::PrintToString(log.texts());
    }
    EXPECT_EQ(m_counter.events, 1);
    gate.release();
    stack.join();
    tarn_file_set_step_hook(nullptr, nullptr);
    runLoop();
    EXPECT_EQ(readFile(path()), image(2));
}

int failWrite(const char* step, const char*, void*) {
    if (std::string(step) != "write") {
        return 0;
    }
    errno = ENOSPC;
    return -1;
}

// The close cannot write its changes: the write that was still queued writes nothing (the
// database is empty once closed), and the file keeps its pairings.
TEST_F(DeviceDatabaseTest, CloseWhoseWriteFailsLeavesNoEmptyDatabaseToWrite) {
    writeFile(path(), image(2));
    open();
    BtDeviceRecord r = makeRecord(9);
    ASSERT_EQ(DDB_AddRecord(&r), BT_STATUS_SUCCESS);
    oswtest::LogCapture log;
    tarn_file_set_step_hook(&failWrite, nullptr);
    EXPECT_EQ(DDB_Close(), BT_STATUS_FAILED);
    tarn_file_set_step_hook(nullptr, nullptr);
    runLoop();
    EXPECT_EQ(readFile(path()), image(2));
    EXPECT_EQ(m_counter.events, 0);
    EXPECT_TRUE(log.contains("the last changes could not be written"));
    EXPECT_EQ(m_db.deleteAllDevices(), BT_STATUS_FAILED);
    EXPECT_EQ(readFile(path()), image(2));
}

// A close that cannot write its pairing (a full disk) keeps it in memory: the next open of that
// database has it and writes it. Another controller's database opened instead does not get it.
TEST_F(DeviceDatabaseTest, PairingACloseCouldNotWriteIsKeptForTheNextOpen) {
    const BD_ADDR other = btkit::makeAddress(0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x60);
    const std::string otherPath = util::sysPath("/var/btdb/btdb_hu_0a1b2c3d4e60");
    for (const bool same : {true, false}) {
        SCOPED_TRACE(same ? "the same database" : "another database");
        writeFile(path(), image(2));
        writeFile(otherPath, image(1));
        open();
        BtDeviceRecord r = makeRecord(9);
        ASSERT_EQ(DDB_AddRecord(&r), BT_STATUS_SUCCESS);
        tarn_file_set_step_hook(&failWrite, nullptr);
        EXPECT_EQ(DDB_Close(), BT_STATUS_FAILED);
        tarn_file_set_step_hook(nullptr, nullptr);
        runLoop();
        EXPECT_EQ(readFile(path()), image(2));
        ASSERT_EQ(DDB_Open(same ? &m_local : &other), BT_STATUS_SUCCESS);
        EXPECT_EQ(m_db.getPairedDevicesQuantity(), same ? 3 : 1);
        runLoop();
        EXPECT_EQ(readFile(path()).size(), 6u + 77u * (same ? 3u : 2u));
        EXPECT_EQ(readFile(otherPath), image(1));
        EXPECT_EQ(DDB_Close(), BT_STATUS_FAILED);
    }
}

// A short, damaged or wrong-version file opens empty, as before; a copy stays beside it, and
// the error says so. The next change replaces the file, not the copy.
TEST_F(DeviceDatabaseTest, DamagedFileIsKeptAsideAndReportedAsAnError) {
    Bytes crc = image(2);
    crc[0] ^= 0xFF;
    Bytes version = image(2);
    version[4] = 3;
    uint32_t sum = util::Crc32::calculateExt(&version[4], version.size() - 4, 0);
    for (int i = 0; i < 4; ++i)
        version[static_cast<std::size_t>(i)] = static_cast<unsigned char>(sum >> (8 * i));
    Bytes cut = image(2);
    cut.resize(6 + 77 + 10);
    const std::pair<const char*, Bytes> cases[] = {
        {"checksum", crc}, {"version", version}, {"cut short", cut}, {"header only", Bytes{0x7D, 0x9D}}};
    const std::string aside = path() + ".corrupt";
    for (const auto& [what, bytes] : cases) {
        SCOPED_TRACE(what);
        writeFile(path(), bytes);
        oswtest::LogCapture log;
        open();
        EXPECT_EQ(m_db.getPairedDevicesQuantity(), 0);
        EXPECT_EQ(readFile(aside), bytes);
        EXPECT_TRUE(log.contains("ERROR: DeviceDatabase.cpp:")) << ::testing::PrintToString(log.texts());
        EXPECT_TRUE(log.contains("is damaged")) << ::testing::PrintToString(log.texts());
        BtDeviceRecord r = makeRecord(5);
        ASSERT_EQ(DDB_AddRecord(&r), BT_STATUS_SUCCESS);
        runLoop();
        EXPECT_EQ(readFile(path()).size(), 6u + 77u);
        EXPECT_EQ(readFile(aside), bytes);
        EXPECT_EQ(DDB_Close(), BT_STATUS_FAILED);
    }
    // A good file is no damage.
    unlink(aside.c_str());
    writeFile(path(), image(1));
    oswtest::LogCapture log;
    open();
    EXPECT_NE(access(aside.c_str(), F_OK), 0);
    EXPECT_FALSE(log.contains("ERROR")) << ::testing::PrintToString(log.texts());
}

// The head-unit database in the store sweep.
const testkit::StoreSweepEntry kSweep("head-unit device database", [] {
    const Bytes stored = image(2);
    return bttest::deviceDatabaseSweep<HuDeviceDb>("/var/btsweep/", "btdb_hu_",
                                                   std::string(stored.begin(), stored.end()));
});

// The copy is kept, but the folder could not be synced afterwards: the error says that the copy
// is there, not that none was kept.
TEST_F(DeviceDatabaseTest, CopyWhoseFolderSyncFailedIsReportedKept) {
    Bytes damaged = image(2);
    damaged[0] ^= 0xFF;
    writeFile(path(), damaged);
    oswtest::LogCapture log;
    {
        testkit::SyncFailure failure(util::sysPath("/var/btdb"), EIO);
        open();
        EXPECT_EQ(failure.failed(), 1);
    }
    EXPECT_EQ(readFile(path() + ".corrupt"), damaged);
    EXPECT_TRUE(log.contains("opened empty; kept as " + path() + ".corrupt (durability unknown)",
                             OSW_DEBUG_KIND_ERROR))
        << ::testing::PrintToString(log.texts());
    EXPECT_FALSE(log.contains("no copy kept")) << ::testing::PrintToString(log.texts());
}

// A FIFO or a folder in the file's place: the open neither blocks nor fails; it is moved aside
// whole, the database opens empty and the next change writes a file there.
TEST_F(DeviceDatabaseTest, FifoOrFolderInTheFilesPlaceIsMovedAsideWithoutBlocking) {
    const std::string aside = path() + ".corrupt";
    for (const bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "FIFO" : "folder");
        unlink(aside.c_str());
        unlink((aside + "/inside").c_str());
        rmdir(aside.c_str());
        unlink(path().c_str());
        ASSERT_EQ(fifo ? mkfifo(path().c_str(), 0600) : mkdir(path().c_str(), 0700), 0);
        if (!fifo) {
            writeFile(path() + "/inside", Bytes{1, 2, 3});
        }
        // In a process of its own: an open that blocks fails the test instead of hanging it.
        testkit::DaemonProcess child;
        ASSERT_TRUE(child.startFunction([this] {
            if (DDB_Open(&m_local) != BT_STATUS_SUCCESS || m_db.getPairedDevicesQuantity() != 0) {
                return 10;
            }
            BtDeviceRecord r = makeRecord(5);
            if (DDB_AddRecord(&r) != BT_STATUS_SUCCESS) {
                return 11;
            }
            runLoop();
            return 0;
        }));
        EXPECT_EQ(child.waitExit(std::chrono::seconds(10)), 0) << child.output();
        struct stat st {};
        ASSERT_EQ(lstat(aside.c_str(), &st), 0);
        EXPECT_TRUE(fifo ? S_ISFIFO(st.st_mode) : S_ISDIR(st.st_mode));
        if (!fifo) {
            EXPECT_EQ(readFile(aside + "/inside"), (Bytes{1, 2, 3}));
        }
        EXPECT_EQ(readFile(path()).size(), 6u + 77u);
    }
}

std::atomic<bool> g_kitUp{false};

void onKitEvent(const BtEvent* event) {
    if (event->eType == BTEVENT_HCI_INITIALIZED) {
        g_kitUp = true;
    }
}

// The kit opens the database at its start and finds stored devices by address later; it never
// asks for a record past the end.
TEST_F(DeviceDatabaseTest, KitStartOpensTheStoredDatabaseWithoutAnError) {
    writeFile(path(), image(2));
    btkit::setLocalAddress(m_local);
    g_kitUp = false;
    oswtest::LogCapture log;
    ASSERT_TRUE(OS_Init());
    BtHandler handler{onKitEvent, 0};
    ASSERT_EQ(ME_RegisterGlobalHandler(&handler), BT_STATUS_SUCCESS);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!g_kitUp && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(g_kitUp);
    EXPECT_EQ(m_db.getPairedDevicesQuantity(), 2);
    ME_UnregisterGlobalHandler(&handler);
    OS_Deinit();
    EXPECT_EQ(readFile(path()), image(2));
    EXPECT_FALSE(log.contains("ERROR")) << ::testing::PrintToString(log.texts());
}

}  // namespace
