/*
 * Tests the phone device database through the simulated Bluetooth kit and through the bytes it
 * leaves on disk. The DDB_ calls open, fill and close the store, the setters of m_db change the
 * fields kept for each phone, and flush or resetDevicesSettings puts them in the file, which a
 * test reads raw or loads again by reopening. In the other direction, image builds a file by hand
 * and opening loads it. Content changed after sealing needs a new checksum, or the mismatch hides
 * what the change does.
 */
#include "phone/src/PhoneDeviceDb.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "bt/DeviceDatabaseSweep.h"
#include "debug/OSW_debugTest.h"
#include "simulator/btkit/BtKitControl.h"
#include "util/SysPath.h"

namespace {

using Bytes = std::vector<unsigned char>;

BD_ADDR addr(uint8_t last) {
    return btkit::makeAddress(0x00, 0x11, 0x22, 0x33, 0x44, last);
}

// Gives each byte its own value, 0xA0 plus its offset, so that a shifted or dropped field shows in
// a byte comparison; the address and the two type fields are then overwritten.
BtDeviceRecord makeRecord(uint8_t last) {
    BtDeviceRecord r{};
    auto* bytes = reinterpret_cast<uint8_t*>(&r);
    for (std::size_t i = 0; i < sizeof r; ++i)
        bytes[i] = static_cast<uint8_t>(0xA0 + i);
    r.bdAddr = addr(last);
    r.addrType = 0;
    r.crlType = 1;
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

// Computes the checksum over everything from byte 4 on and stores it in bytes 0 to 3, lowest byte
// first: 0xD4D2AC3C becomes 3C AC D2 D4. The buffer must already hold more than four bytes.
void sealCrc(Bytes& out) {
    uint32_t crc = util::Crc32::calculateExt(&out[4], out.size() - 4, 0);
    for (int i = 0; i < 4; ++i)
        out[static_cast<std::size_t>(i)] = static_cast<unsigned char>(crc >> (8 * i));
}

// A file image with count records addressed 1..count, each named "phone<n>".
Bytes image(unsigned count) {
    // Six header bytes: four for the checksum, which is filled in last because it covers all that
    // follows, then the version and the one-byte record count.
    Bytes out(6, 0);
    out[4] = 3;
    out[5] = static_cast<unsigned char>(count);
    for (unsigned i = 0; i < count; ++i) {
        PhoneDeviceDbDevice d;
        d.record() = makeRecord(static_cast<uint8_t>(i + 1));
        d.name = "phone" + std::to_string(i + 1);
        Bytes rec(PhoneDeviceDbDevice::serializedSize);
        d.serialize(rec.data());
        out.insert(out.end(), rec.begin(), rec.end());
    }
    sealCrc(out);
    return out;
}

// The phone database in the store sweep.
const testkit::StoreSweepEntry kSweep("phone device database", [] {
    const Bytes stored = image(2);
    return bttest::deviceDatabaseSweep<PhoneDeviceDb>("/data/sweep/", "btdb_ph_",
                                                      std::string(stored.begin(), stored.end()));
});

class PhoneDeviceDbTest : public ::testing::Test {
protected:
    void SetUp() override {
        btkit::reset();
        mkdir(util::sysPath("/data").c_str(), 0700);
        unlink(path().c_str());
        m_db.setDbFilePrefix("btdb_ph_");
    }

    std::string path() const { return util::sysPath("/data/btdb_ph_0a1b2c3d4e5f"); }
    void open() { ASSERT_EQ(DDB_Open(&m_local), BT_STATUS_SUCCESS); }
    // Drops what is held in memory and loads the file, so that later getters show what was really
    // stored.
    void reopen() {
        DDB_Close();
        open();
    }
    void add(uint8_t last) {
        BtDeviceRecord r = makeRecord(last);
        ASSERT_EQ(DDB_AddRecord(&r), BT_STATUS_SUCCESS);
    }

    BD_ADDR m_local = btkit::makeAddress(0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F);
    asio::io_service m_io;
    PhoneDeviceDb m_db{m_io, "/data/"};
};

TEST_F(PhoneDeviceDbTest, EmptyDatabaseIsTheSixGoldenBytesWrittenPrivately) {
    Bytes bytes;
    PhoneDeviceDb::Container().serialize(bytes);
    EXPECT_EQ(bytes, (Bytes{0x3C, 0xAC, 0xD2, 0xD4, 0x03, 0x00}));

    open();
    m_db.resetDevicesSettings();  // marks modified and writes at once
    EXPECT_EQ(readFile(path()), (Bytes{0x3C, 0xAC, 0xD2, 0xD4, 0x03, 0x00}));
    struct stat st;
    ASSERT_EQ(stat(path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(PhoneDeviceDbTest, RecordLayoutRoundTripsAndCutsLongTexts) {
    open();
    add(7);
    const bt::BtAddress a(addr(7));
    const std::string longName(70, 'n');
    ASSERT_EQ(m_db.setDeviceCOD(a, 0x5A020C), BT_STATUS_SUCCESS);
    ASSERT_EQ(m_db.setDeviceName(a, longName), BT_STATUS_SUCCESS);
    ASSERT_EQ(m_db.setRingtone(a, 10), BT_STATUS_SUCCESS);
    ASSERT_EQ(m_db.setSendVolume(a, 5), BT_STATUS_SUCCESS);
    ASSERT_EQ(m_db.setUseSapSetting(a, true), BT_STATUS_SUCCESS);
    ASSERT_EQ(m_db.setSimId(a, "89490200001"), BT_STATUS_SUCCESS);
    ASSERT_EQ(m_db.setInRange(a, true), BT_STATUS_SUCCESS);
    std::string held;
    m_db.getDeviceName(a, held);
    // In memory the name keeps its 70 characters; only the stored copy is cut to 63.
    EXPECT_EQ(held, longName);
    ASSERT_EQ(m_db.flush(), BT_STATUS_SUCCESS);

    Bytes file = readFile(path());
    ASSERT_EQ(file.size(), 6u + 214u);
    EXPECT_EQ(file[5], 1);
    const unsigned char* rec = &file[6];
    BtDeviceRecord kit{};
    BtDevAddr key{addr(7), 0};
    ASSERT_EQ(DDB_FindRecord(&key, 1, &kit), BT_STATUS_SUCCESS);
    // A record is 214 bytes: the kit's record in 0 to 75, the class of device in 76 to 79 with the
    // lowest byte first, the name in 80 to 143, six one-byte settings in 144 to 149 and the SIM id
    // from 150 on. Both texts have 64 bytes including the ending zero.
    EXPECT_EQ(0, std::memcmp(rec, &kit, 76));
    EXPECT_EQ((Bytes{rec[76], rec[77], rec[78], rec[79]}), (Bytes{0x0C, 0x02, 0x5A, 0x00}));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(rec + 80)), std::string(63, 'n'));
    EXPECT_EQ((Bytes(rec + 144, rec + 150)), (Bytes{10, 1, 5, 3, 1, 1}));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(rec + 150)), "89490200001");
    EXPECT_EQ(rec[213], 0);

    reopen();
    uint32_t cod = 0;
    // Each starts as the opposite of the expected value, so a getter that leaves its output alone
    // fails the test. The in-range flag does not outlive a reopen; the contact source is on
    // because a SIM id was set.
    bool inRange = true, contact = false;
    EXPECT_EQ(m_db.getDeviceCOD(a, cod), BT_STATUS_SUCCESS);
    EXPECT_EQ(cod, 0x5A020Cu);
    m_db.getDeviceName(a, held);
    EXPECT_EQ(held, std::string(63, 'n'));
    m_db.getInRange(a, inRange);
    EXPECT_FALSE(inRange);
    m_db.getUseAsContactSource(a, contact);
    EXPECT_TRUE(contact);
}

TEST_F(PhoneDeviceDbTest, FileLoadLimits) {
    oswtest::LogCapture log;
    // One more than the limit of 14: records are taken in file order, so the last is skipped and
    // the others stay.
    writeFile(path(), image(15));
    open();
    EXPECT_EQ(m_db.getPairedDevicesQuantity(), 14);
    EXPECT_TRUE(log.contains("max devices limitation reached - device skipped"));
    EXPECT_TRUE(m_db.isDevicePaired(addr(14)));
    EXPECT_FALSE(m_db.isDevicePaired(addr(15)));
    BtDeviceRecord fifteenth = makeRecord(0x77);
    EXPECT_EQ(DDB_AddRecord(&fifteenth), BT_STATUS_FAILED);

    // A cut last record, a wrong version and a text field without its zero load nothing or cut.
    DDB_Close();
    Bytes cut = image(3);
    // The file shrinks from 648 to 638 bytes but keeps its old count and checksum, so not even the
    // two whole records load.
    cut.resize(cut.size() - 10);
    writeFile(path(), cut);
    open();
    EXPECT_EQ(m_db.getPairedDevicesQuantity(), 0);

    DDB_Close();
    Bytes version = image(2);
    version[4] = 2;
    // With a matching checksum, only the version is left as a reason to refuse the file.
    sealCrc(version);
    writeFile(path(), version);
    open();
    EXPECT_EQ(m_db.getPairedDevicesQuantity(), 0);

    DDB_Close();
    Bytes full = image(1);
    // Fills the name field, which starts after 6 header and 80 record bytes, to its last byte,
    // leaving no ending zero; loading keeps 63 characters and logs the problem.
    std::memset(&full[6 + 80], 'x', 64);
    sealCrc(full);
    writeFile(path(), full);
    log.clear();
    open();
    std::string name;
    ASSERT_EQ(m_db.getDeviceName(bt::BtAddress(addr(1)), name), BT_STATUS_SUCCESS);
    EXPECT_EQ(name, std::string(63, 'x'));
    EXPECT_TRUE(log.contains("Wrong device name length."));
}

TEST_F(PhoneDeviceDbTest, SettersCheckRangesAndMarkOnlyRealChanges) {
    open();
    add(1);
    const bt::BtAddress a(addr(1));
    const bt::BtAddress unknown(addr(9));
    struct Case {
        const char* what;
        BtStatus (PhoneDeviceDb::*set)(const bt::BtAddress&, uint8_t);
        uint8_t low, high;
    };
    // Ringtones run from 1 to 10 and volumes from 1 to 5. The range is checked before the device
    // is looked up: for an unknown address, 0 gives the range failure and only a value in range
    // gives the not-found status.
    for (const Case& c : {Case{"ringtone", &PhoneDeviceDb::setRingtone, 1, 10},
                          Case{"send", &PhoneDeviceDb::setSendVolume, 1, 5},
                          Case{"receive", &PhoneDeviceDb::setReceiveVolume, 1, 5}}) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ((m_db.*c.set)(a, c.low - 1), BT_STATUS_FAILED);
        EXPECT_EQ((m_db.*c.set)(a, c.high + 1), BT_STATUS_FAILED);
        EXPECT_EQ((m_db.*c.set)(unknown, 0), BT_STATUS_FAILED);
        EXPECT_EQ((m_db.*c.set)(unknown, c.low), BT_STATUS_DEVICE_NOT_FOUND);
        EXPECT_EQ((m_db.*c.set)(a, c.high), BT_STATUS_SUCCESS);
    }
    ASSERT_EQ(m_db.flush(), BT_STATUS_SUCCESS);
    // Same values again, and the in-range flag, leave nothing to write.
    EXPECT_EQ(m_db.setRingtone(a, 10), BT_STATUS_SUCCESS);
    EXPECT_EQ(m_db.setInRange(a, true), BT_STATUS_SUCCESS);
    // A flush with nothing modified answers failed, which is how the test sees that no change was
    // marked.
    EXPECT_EQ(m_db.flush(), BT_STATUS_FAILED);
    EXPECT_EQ(m_db.setUseAsContactSource(a, true), BT_STATUS_DEVICE_NOT_FOUND);

    DDB_Close();
    uint8_t tone = 0;
    EXPECT_EQ(m_db.getRingtone(a, tone), BT_STATUS_DEVICE_NOT_FOUND);
}

TEST_F(PhoneDeviceDbTest, SimIdDrivesContactSource) {
    open();
    add(1);
    add(2);
    add(3);
    const bt::BtAddress a1(addr(1)), a2(addr(2)), a3(addr(3));
    // Two phones share one SIM id; the search below returns the one that was added and linked
    // first.
    m_db.setSimId(a2, "sim-A");
    m_db.setSimId(a3, "sim-A");
    bt::BtAddress found;
    ASSERT_TRUE(m_db.findPhoneLinkedWithSimId("sim-A", found));
    EXPECT_EQ(found, a2);
    EXPECT_FALSE(m_db.findPhoneLinkedWithSimId("sim-B", found));

    bool contact = false;
    m_db.getUseAsContactSource(a3, contact);
    EXPECT_TRUE(contact);
    m_db.setSimId(a3, "");
    m_db.getUseAsContactSource(a3, contact);
    EXPECT_FALSE(contact);

    EXPECT_TRUE(m_db.removeSimIdInAllDevices("sim-A"));
    m_db.getUseAsContactSource(a2, contact);
    EXPECT_FALSE(contact);
    // The result tells whether a device held the id, so a second removal answers false.
    EXPECT_FALSE(m_db.removeSimIdInAllDevices("sim-A"));
    EXPECT_FALSE(m_db.findPhoneLinkedWithSimId("sim-A", found));
    (void)a1;
}

TEST_F(PhoneDeviceDbTest, ResetSettingsIsWrittenAtOnce) {
    open();
    add(1);
    const bt::BtAddress a(addr(1));
    m_db.setRingtone(a, 7);
    m_db.setUseSapSetting(a, true);
    ASSERT_EQ(m_db.flush(), BT_STATUS_SUCCESS);
    // The file already holds ringtone 7 and no flush follows, so the defaults read below can only
    // come from the reset writing by itself. The phone stays paired: the file still has one
    // record.
    m_db.resetDevicesSettings();
    Bytes file = readFile(path());
    ASSERT_EQ(file.size(), 6u + 214u);
    EXPECT_EQ((Bytes(&file[6 + 144], &file[6 + 150])), (Bytes{1, 0, 3, 3, 0, 0}));
}

TEST_F(PhoneDeviceDbTest, LinkKeysNeverReachTheLog) {
    // Capturing starts before the open, so that adding, storing and loading the record are covered
    // too.
    oswtest::LogCapture log;
    open();
    add(1);
    m_db.setDeviceName(bt::BtAddress(addr(1)), "kit");
    m_db.flush();
    reopen();
    PhoneDeviceDbDevice d;
    d.record() = makeRecord(1);
    const std::string text = d.toString();
    EXPECT_NE(text.find("link_key[******** ******** ******** ********]"), std::string::npos);
    EXPECT_NE(text.find("] inRange[0]"), std::string::npos);
    // Key bytes 12..27 are 0xAC..0xBB; none of their hex forms is logged.
    for (const auto& line : log.texts()) {
        EXPECT_EQ(line.find("ac ad ae af"), std::string::npos) << line;
        EXPECT_EQ(line.find("acadaeaf"), std::string::npos) << line;
        EXPECT_EQ(line.find("ACADAEAF"), std::string::npos) << line;
    }
}

}  // namespace
