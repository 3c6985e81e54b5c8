/*
 * Keeps the stack's paired device records in memory and stores them in one file for each local
 * address. The stack's C hooks reach the single instance, which changes the container under
 * m_mutex, sets m_modified and posts a write to the io_service. A write takes a numbered image
 * under the mutex and puts it in the file without it, so other threads can use the records
 * meanwhile; the numbers keep an older image from replacing a newer one. ddbOpen() has to come
 * before the record calls, and open and close wait for images still being written.
 */
#include "bt/DeviceDatabase.h"

#include <limits.h>

#include <asio/post.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "bt/BtEvents.h"
#include "bt/BtTypes.h"
#include "util/SysPath.h"
#include "util/tarn_file.h"

namespace bt {

// The C hooks get no object passed, so they find the database here. The constructor sets it and
// refuses a second instance; the destructor clears it.
DeviceDatabase* DeviceDatabase::m_instance = nullptr;

namespace {

const char* statusText(BtStatus status) {
    return btStatusToString(status);
}

std::string compact(const BD_ADDR& address) {
    return BtAddress(address).toRawString();
}

// Bytes of a new record taken over into the stored one, by the kind of record.
void takeOver(BtDeviceRecord& stored, const BtDeviceRecord& incoming) {
    auto* dst = reinterpret_cast<uint8_t*>(&stored);
    const auto* src = reinterpret_cast<const uint8_t*>(&incoming);
    // The first 8 bytes are taken for each kind. What is not copied below keeps its stored value,
    // or zero in a fresh record, which DbDevice() clears.
    std::memcpy(dst, src, 8);
    switch (incoming.crlType) {
        case 0:
            std::memcpy(dst + 8, src + 8, 23);
            std::memset(dst + 32, 0, 4);
            break;
        case 1:
        case 2:
        case 0xEF:
        case 0xF0:
            std::memcpy(dst + 8, src + 8, 40);
            break;
        default:
            break;
    }
}

}  // namespace

DeviceDatabase::DeviceDatabase(asio::io_service& io, DbContainerInterface& container, std::size_t largestFile)
    : util::EventEmitter("DeviceDatabase"), m_container(container), m_io(io), m_largestFile(largestFile) {
    if (m_instance) {
        throw std::logic_error("DeviceDatabase is already instantiated");
    }
    m_instance = this;
}

DeviceDatabase::~DeviceDatabase() {
    if (m_instance == this) {
        m_instance = nullptr;
    }
}

DeviceDatabase& DeviceDatabase::get() {
    OSW_ASSERT(m_instance != nullptr);
    return *m_instance;
}

void DeviceDatabase::setDbLocation(const std::string& location) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Used when ddbOpen() builds the path; a database already open keeps its file.
    m_location = location;
}

void DeviceDatabase::setDbFilePrefix(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_prefix = prefix;
}

std::string DeviceDatabase::fullPath() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_fullPath;
}

unsigned short DeviceDatabase::getPairedDevicesQuantity() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_open ? m_container.size() : 0;
}

// Opens the file named by location, prefix and local address, and answers success even if the file
// is absent or damaged: the database then starts empty or with the records that could be read. The
// file is not read again when unsaved changes for the same path are still in memory.
BtStatus DeviceDatabase::ddbOpen(const BD_ADDR* local) {
    OSW_ASSERT(local);
    std::unique_lock<std::mutex> lock(m_mutex);
    // A write of the last session must be in the file before it is read.
    waitForWrites(lock, __func__);
    const std::string path = util::sysPath(m_location + m_prefix + compact(*local));
    OSW_debugOut(1, "DeviceDatabase::%s() dbFullPath[%s]", __func__, path.c_str());
    if (m_modified && path == m_fullPath) {
        // What the last close could not write is newer than the file: it stays, and is written.
        OSW_ERROR("DeviceDatabase::%s() %s: the changes its last close could not write are kept", __func__,
                  path.c_str());
        m_open = true;
        scheduleWrite();
    } else {
        if (m_modified) {
            OSW_ERROR("DeviceDatabase::%s() the changes of %s that could not be written are lost", __func__,
                      m_fullPath.c_str());
        }
        m_fullPath = path;
        // Copies of the file left by writes that never reached their rename.
        tarn_file_remove_stale_temps(m_fullPath.c_str());
        // The container appends what it reads, so the records of the last database have to go
        // first.
        m_container.clear();
        load();
        m_open = true;
        m_modified = false;
    }
    OSW_debugOut(1, "DeviceDatabase::%s() [%s] addr[%s], devices[%d]", __func__, statusText(0),
                 BtAddress(*local).toString().c_str(), m_container.size());
    for (unsigned short i = 0; i < m_container.size(); ++i) {
        OSW_debugOut(1, "%s() %s", __func__, m_container.deviceAsString(i).c_str());
    }
    return BT_STATUS_SUCCESS;
}

void DeviceDatabase::load() {
    // Read without blocking and within the largest file there can be: a FIFO or a folder in the
    // file's place, or a file larger than any database, is damage, not a wait.
    char* raw = nullptr;
    std::size_t size = 0;
    if (tarn_file_read_bounded(m_fullPath.c_str(), m_largestFile, &raw, &size) != 0) {
        const int error = errno;
        if (error == ENOENT) {
            // The first start: nothing paired yet.
            OSW_debugOut(1, "DeviceDatabase::%s() No file yet - empty database", "ddbOpen");
        } else if (error == EINVAL || error == EFBIG) {
            keepAside(
                error == EINVAL ? "is damaged (not a regular file)" : "is damaged (larger than any database)",
                "opened empty");
        } else {
            // Its pairings are not lost: the file is kept as it is before anything replaces it.
            keepAside(std::string("could not be read (") + std::strerror(error) + ")", "opened empty");
        }
        return;
    }
    const std::unique_ptr<char, decltype(&std::free)> data(raw, &std::free);
    std::istringstream in(std::string(data.get(), size));
    // Turns a short read into an exception, caught below as damage. The end-of-file bit is left
    // out, so the peek() at the exact end does not throw.
    in.exceptions(std::istream::failbit | std::istream::badbit);
    OSW_debugOut(1, "DeviceDatabase::%s() File opened", "ddbOpen");
    std::string damage;
    try {
        if (!m_container.deserialize(in)) {
            damage = "wrong checksum or version";
        } else if (m_container.size() < static_cast<unsigned char>(data.get()[5])) {
            // Byte 5 is the count in the header. It is there to read, because deserialize() has
            // already accepted the file; a smaller size() means the limit cut the rest.
            damage = "more records than a database holds";
        } else if (in.peek() != std::char_traits<char>::eof()) {
            damage = "bytes after the last record";
        }
    } catch (const std::ios_base::failure& e) {
        OSW_debugOut(1, "DeviceDatabase::%s() Exception[%s]", "ddbOpen", e.what());
        damage = "cut short or unreadable";
    } catch (const std::exception& e) {
        OSW_debugOut(1, "DeviceDatabase::%s() FIXME: !!!!!!!!! Exception[%s] !!!!!!", "ddbOpen", e.what());
        damage = e.what();
    }
    if (damage.empty()) {
        return;
    }
    // True for too many records or bytes behind the last one, where the checksum was right. A
    // wrong checksum, a wrong version or a short file adds no record, as deserialize() checks
    // before it adds.
    if (m_container.size() > 0) {
        // Read as far as a database goes; the rest stays in the copy.
        keepAside("is damaged (" + damage + ")", "the records a database holds are read");
        return;
    }
    m_container.clear();
    keepAside("is damaged (" + damage + ")", "opened empty");
}

void DeviceDatabase::keepAside(const std::string& what, const char* result) {
    // The next change replaces the file: what it holds stays in the copy (without one, the file
    // stays until a copy is kept).
    const int kept = tarn_file_keep_aside(m_fullPath.c_str());
    if (kept != TARN_FILE_NOT_STORED) {
        OSW_ERROR("DeviceDatabase::%s() %s %s, %s; kept as %s%s%s", "ddbOpen", m_fullPath.c_str(),
                  what.c_str(), result, m_fullPath.c_str(), TARN_FILE_ASIDE_SUFFIX,
                  kept == TARN_FILE_NOT_DURABLE ? " (durability unknown)" : "");
    } else {
        OSW_ERROR("DeviceDatabase::%s() %s %s, %s; no copy kept (%s), so no change is stored until one is",
                  "ddbOpen", m_fullPath.c_str(), what.c_str(), result, std::strerror(errno));
    }
}

// Writes pending changes on the calling thread and empties the memory. Success means that this
// call wrote an image; with nothing to write, or when not open, the answer is BT_STATUS_FAILED. No
// Modified event is sent from here.
BtStatus DeviceDatabase::ddbClose() {
    std::unique_lock<std::mutex> lock(m_mutex);
    // A queued write that has taken its image has cleared the modified flag: the close ends only
    // once that image is in the file (or, when it could not be written, writes it itself).
    waitForWrites(lock, __func__);
    BtStatus result = BT_STATUS_FAILED;
    if (m_open && m_modified) {
        // Taken before the lock goes: a queued write finds nothing left to write.
        const Image image = takeImage();
        // putInPlace() takes the mutex itself at its end, and a std::mutex cannot be locked twice
        // by one thread.
        lock.unlock();
        result = putInPlace(image) ? BT_STATUS_SUCCESS : BT_STATUS_FAILED;
        lock.lock();
        if (result != BT_STATUS_SUCCESS) {
            OSW_ERROR("DeviceDatabase::%s() the last changes could not be written", __func__);
        }
    } else if (m_open) {
        OSW_debugOut(1, "DeviceDatabase::%s() No database content modification", __func__);
    }
    // Closed: writes still queued find nothing to write. Changes that could not be written stay in
    // memory (still modified) for the next open of the same database.
    if (!m_modified) {
        m_container.clear();
    }
    m_open = false;
    OSW_debugOut(1, "DeviceDatabase::%s() [%s]", __func__, statusText(result));
    return result;
}

// Success means a write is queued, not that it is done; flush() below writes before it returns.
BtStatus DeviceDatabase::ddbFlush() {
    std::lock_guard<std::mutex> lock(m_mutex);
    BtStatus result = BT_STATUS_FAILED;
    if (m_open && m_modified) {
        scheduleWrite();
        result = BT_STATUS_SUCCESS;
    } else if (m_open) {
        OSW_debugOut(1, "DeviceDatabase::%s() No database content modification", __func__);
    }
    OSW_debugOut(1, "DeviceDatabase::%s() [%s]", __func__, statusText(result));
    return result;
}

BtStatus DeviceDatabase::ddbAddRecord(const BtDeviceRecord* record) {
    OSW_ASSERT(record);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_open) {
        return BT_STATUS_FAILED;
    }
    BtDevAddr key{record->bdAddr, record->addrType};
    // The size check keeps the lookup from reporting a wrong index for an empty container.
    DbDevice* existing = m_container.size() > 0 ? m_container.findDevice(0, &key) : nullptr;
    OSW_debugOut(1, "%s() record->crlType: 0x%x", __func__, record->crlType);
    BtStatus result = BT_STATUS_SUCCESS;
    if (existing) {
        // Changed in place, so the record keeps its index and whatever the container's record type
        // adds to it.
        takeOver(existing->record(), *record);
        OSW_debugOut(1, "%s() Device updated", __func__);
        m_modified = true;
        scheduleWrite();
    } else {
        DbDevice fresh;
        takeOver(fresh.record(), *record);
        // Fails when the container is full or holds this address under another address type:
        // findDevice() compared both, addDevice() compares the address alone.
        if (!m_container.addDevice(&fresh)) {
            OSW_debugOut(1, "%s() Device adding failed", __func__);
            result = BT_STATUS_FAILED;
        } else {
            OSW_debugOut(1, "%s() Device added", __func__);
            m_modified = true;
            scheduleWrite();
        }
    }
    DbDevice* found = result == BT_STATUS_SUCCESS ? m_container.findDevice(&record->bdAddr) : nullptr;
    OSW_debugOut(1, "DeviceDatabase::%s() [%s] %s", __func__, statusText(result),
                 found ? found->toString().c_str() : "");
    return result;
}

BtStatus DeviceDatabase::ddbDeleteRecord(unsigned long index) {
    std::unique_lock<std::mutex> lock(m_mutex);
    BtStatus result = BT_STATUS_FAILED;
    // The whole index is checked, not only its low 16 bits.
    DbDevice* device = (m_open && index <= 0xFFFF)
                           ? m_container.getDeviceByIndex(static_cast<unsigned short>(index))
                           : nullptr;
    if (device) {
        // Copied before the removal, which can shift the next record into this place, so that the
        // pointer would then name another device.
        const BD_ADDR address = device->record().bdAddr;
        m_container.removeDevice(static_cast<unsigned short>(index));
        m_modified = true;
        // The stack call runs without the mutex, so a hook that it may call on this thread can
        // lock it.
        lock.unlock();
        BtStatus ds = DS_DeleteDevice(&address);
        OSW_debugOut(1, "DeviceDatabase::%s() DS_DeleteDevice[%s]", __func__, statusText(ds));
        lock.lock();
        scheduleWrite();
        result = BT_STATUS_SUCCESS;
    }
    OSW_debugOut(1, "DeviceDatabase::%s() [%s] index[%ld]", __func__, statusText(result),
                 static_cast<long>(index));
    return result;
}

BtStatus DeviceDatabase::ddbFindRecord(const BtDevAddr* key, unsigned char crlType, BtDeviceRecord* record,
                                       bool ex) {
    OSW_ASSERT(key);
    std::lock_guard<std::mutex> lock(m_mutex);
    BtStatus result = BT_STATUS_FAILED;
    if (m_open) {
        if (DbDevice* found = m_container.findDevice(key, crlType)) {
            // A null record makes the call a plain test for existence.
            if (record) {
                *record = found->record();
            }
            result = BT_STATUS_SUCCESS;
        }
    }
    if (ex) {
        OSW_debugOut(1, "DeviceDatabase::%s() [%s] addr[%s]", "DDB_FindRecordEx", statusText(result),
                     BtAddress(key->addr).toString().c_str());
    } else {
        OSW_debugOut(1, "DeviceDatabase::%s() [%s] addr[%s] crlType[%d]", "DDB_FindRecord",
                     statusText(result), BtAddress(key->addr).toString().c_str(), crlType);
    }
    return result;
}

// One step of an enumeration: answers the index of the record found, or 0xFFFF when there is none.
// With a filter the search starts at index: if records 1 and 3 match, 0 answers 1, 2 answers 3 and
// 4 answers 0xFFFF. A caller can therefore go on from the answer plus one.
unsigned long DeviceDatabase::ddbEnumDeviceRecords(unsigned long index, BtDeviceRecord* record,
                                                   const BtDevAddr* filter) {
    std::lock_guard<std::mutex> lock(m_mutex);
    unsigned long result = 0xFFFF;
    std::string text;
    if (!m_open) {
        return result;
    }
    if (index >= m_container.size()) {
        OSW_ERROR("Wrong index");
    } else {
        DbDevice* device = nullptr;
        if (filter) {
            device = m_container.findDevice(index, filter);
            if (device) {
                int at = m_container.getDeviceIndex(device);
                result = at < 0 ? 0xFFFF : static_cast<unsigned long>(at);
            }
        } else {
            device = m_container.getDeviceByIndex(static_cast<unsigned short>(index));
            result = index;
        }
        if (device && record) {
            *record = device->record();
            text = BtAddress(device->record().bdAddr).toString();
        }
    }
    OSW_debugOut(1, "DeviceDatabase::%s() index[i:%ld][%ld] addr[%p][%s]", __func__, static_cast<long>(index),
                 static_cast<long>(result), static_cast<const void*>(filter), text.c_str());
    return result;
}

// Called with the mutex held; wait() gives it up meanwhile, or putInPlace() could not count the
// write down. Writes still queued without an image are not counted, so the wait does not depend on
// the io_service getting to them.
void DeviceDatabase::waitForWrites(std::unique_lock<std::mutex>& lock, const char* caller) {
    if (m_writing > 0) {
        OSW_debugOut(1, "DeviceDatabase::%s() waiting for the write in progress", caller);
        m_writeDone.wait(lock, [this] { return m_writing == 0; });
    }
}

// Several changes may queue several writes. The first to run takes them together, and the others
// find m_modified cleared and end without an event. The handler holds a plain this, so the object
// has to outlive queued work.
void DeviceDatabase::scheduleWrite() {
    asio::post(m_io, [this] { storeAndNotify(); });
}

bool DeviceDatabase::storeAndNotify() {
    if (!storeToFile()) {
        return false;
    }
    // Sent with no mutex held, so a listener that runs at once can call back into the database.
    emit(BtDbEvent(BtDbEvents::Modified));
    return true;
}

bool DeviceDatabase::storeToFile() {
    Image image;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        image = takeImage();
    }
    return putInPlace(image);
}

// The caller holds m_mutex. Clearing m_modified together with the copy means that a change made
// during the write sets it again and gets a write of its own. Each image taken raises m_writing,
// so it must be given to putInPlace(), which lowers it. With nothing to write, the bytes stay
// empty.
DeviceDatabase::Image DeviceDatabase::takeImage() {
    Image image;
    // A closed database is empty: its file keeps what the close wrote.
    if (m_open && m_modified) {
        m_container.serialize(image.bytes);
        m_modified = false;
        image.generation = ++m_generation;
        ++m_writing;
    }
    image.path = m_fullPath;
    return image;
}

// Called without m_mutex, on the io_service or the calling thread. Besides the result it settles
// what takeImage() began: a failed write marks the change as pending again, and waiting opens and
// closes are woken.
bool DeviceDatabase::putInPlace(const Image& image) {
    bool ok = false;
    if (image.bytes.empty() || image.path.empty()) {
        OSW_debugOut(1, "DeviceDatabase::%s() Wrong file path[%s]", "storeToFile", image.path.c_str());
    } else {
        ok = writeImage(image.path, image.bytes, image.generation);
        if (!ok) {
            OSW_debugOut(1, "DeviceDatabase::%s() File opening failure: path[%s],is_open[%d],good[%d]",
                         "storeToFile", image.path.c_str(), 0, 0);
        }
        OSW_debugOut(1, "DeviceDatabase::%s() [%s]", "storeToFile", ok ? "Success" : "Failed");
    }
    if (image.generation != 0) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!ok) {
            // Keep the change for the next write.
            m_modified = m_open;
        }
        --m_writing;
        m_writeDone.notify_all();
    }
    return ok;
}

// The temporary file is written before m_fileMutex is taken, so concurrent writes wait for each
// other just at the commit. If image 5 is in place when image 4 arrives, 4 is dropped and still
// reported as stored, because 5 was taken later and holds the newer state.
bool DeviceDatabase::writeImage(const std::string& path, const std::vector<unsigned char>& image,
                                uint64_t generation) {
    char temp[PATH_MAX];
    if (tarn_file_write_temp(path.c_str(), image.data(), image.size(), 0600, temp, sizeof(temp)) != 0) {
        return false;
    }
    std::lock_guard<std::mutex> lock(m_fileMutex);
    // A path not seen before starts at 0, so its first image is not taken for an old one.
    uint64_t& inPlace = m_committed[path];
    if (generation < inPlace) {
        OSW_debugOut(1, "DeviceDatabase::%s() image %llu dropped, %llu is newer", __func__,
                     static_cast<unsigned long long>(generation), static_cast<unsigned long long>(inPlace));
        tarn_file_discard(temp);
        return true;
    }
    const int committed = tarn_file_commit(temp, path.c_str());
    if (committed == TARN_FILE_NOT_STORED) {
        return false;
    }
    // In place, durable or not: no older image may replace it.
    inPlace = generation;
    if (committed == TARN_FILE_NOT_DURABLE) {
        OSW_ERROR("DeviceDatabase::%s() %s written, durability unknown: %s", __func__, path.c_str(),
                  std::strerror(errno));
    }
    return true;
}

// Removes a device from the stack's list and from the container. A connected one gives
// BT_STATUS_IN_USE with nothing changed, unless force is set. It counts as found when either side
// knew it, so an address missing from the container alone still succeeds.
BtStatus DeviceDatabase::deleteDevice(const BD_ADDR& address, bool force) {
    bool found = false;
    BtDeviceContext* entry = nullptr;
    while (DS_EnumDeviceList(&entry) == BT_STATUS_SUCCESS) {
        if (std::memcmp(entry->addr.addr, address.addr, 6) != 0) {
            continue;
        }
        found = true;
        if (entry->link) {
            if (!force) {
                OSW_debugOut(1, "DeviceDatabase::%s() Device currently connected - can not be removed.",
                             __func__);
                return BT_STATUS_IN_USE;
            }
            OSW_debugOut(1, "DeviceDatabase::%s() Device link exist - removing forced.", __func__);
        }
        DS_DeleteDevice(&address);
        break;
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    bool stored = true;
    if (m_container.removeDevice(&address)) {
        found = true;
        m_modified = true;
        lock.unlock();
        // Not stored: the deletion stays for the next write, and the answer says it failed.
        stored = storeAndNotify();
        lock.lock();
    }
    BtStatus result = found && stored ? BT_STATUS_SUCCESS : BT_STATUS_FAILED;
    OSW_debugOut(1, "DeviceDatabase::%s() [%s]", __func__, statusText(result));
    return result;
}

// Addresses are collected first, because deleting during the walk would change the list being
// enumerated. Connected devices are left in the stack's list, while the container is emptied
// whole.
BtStatus DeviceDatabase::deleteAllDevices() {
    std::vector<BD_ADDR> unlinked;
    BtDeviceContext* entry = nullptr;
    while (DS_EnumDeviceList(&entry) == BT_STATUS_SUCCESS) {
        if (!entry->link) {
            unlinked.push_back(entry->addr);
        }
    }
    for (const auto& address : unlinked) {
        DS_DeleteDevice(&address);
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_container.size() > 0) {
        m_modified = true;
    }
    m_container.clear();
    BtStatus result = BT_STATUS_FAILED;
    // Also true for an earlier change not yet written; an empty container without one gives
    // BT_STATUS_FAILED and no event.
    if (m_modified) {
        lock.unlock();
        result = storeAndNotify() ? BT_STATUS_SUCCESS : BT_STATUS_FAILED;
        lock.lock();
    }
    OSW_debugOut(1, "DeviceDatabase::%s() [%s]", __func__, statusText(result));
    return result;
}

// Writes pending changes before it returns and then sends the Modified event. As in ddbClose(),
// nothing to write gives BT_STATUS_FAILED.
BtStatus DeviceDatabase::flush() {
    std::unique_lock<std::mutex> lock(m_mutex);
    BtStatus result = BT_STATUS_FAILED;
    if (m_open && m_modified) {
        lock.unlock();
        result = storeAndNotify() ? BT_STATUS_SUCCESS : BT_STATUS_FAILED;
        lock.lock();
    } else if (m_open) {
        OSW_debugOut(1, "DeviceDatabase::%s() No database content modification", __func__);
    }
    OSW_debugOut(1, "DeviceDatabase::%s() [%s]", __func__, statusText(result));
    return result;
}

}  // namespace bt

// Stack hooks, called on the stack thread.
extern "C" {
// Each hook goes through get(), which asserts that the database exists, so it has to be created
// before the stack makes its first call.
BtStatus DDB_Open(const BD_ADDR* local) {
    return bt::DeviceDatabase::get().ddbOpen(local);
}
BtStatus DDB_Close(void) {
    return bt::DeviceDatabase::get().ddbClose();
}
BtStatus DDB_Flush(void) {
    return bt::DeviceDatabase::get().ddbFlush();
}
BtStatus DDB_AddRecord(const BtDeviceRecord* record) {
    return bt::DeviceDatabase::get().ddbAddRecord(record);
}
BtStatus DDB_DeleteRecord(unsigned long index) {
    return bt::DeviceDatabase::get().ddbDeleteRecord(index);
}
BtStatus DDB_FindRecord(const BtDevAddr* key, unsigned char crlType, BtDeviceRecord* record) {
    return bt::DeviceDatabase::get().ddbFindRecord(key, crlType, record, false);
}
BtStatus DDB_FindRecordEx(const BtDevAddr* key, unsigned char crlType, BtDeviceRecord* record) {
    return bt::DeviceDatabase::get().ddbFindRecord(key, crlType, record, true);
}
unsigned long DDB_EnumDeviceRecords(unsigned long index, BtDeviceRecord* record, const BtDevAddr* filter) {
    return bt::DeviceDatabase::get().ddbEnumDeviceRecords(index, record, filter);
}
}
