// Paired-device database of one local controller: the stack kit's DDB_ hooks, the program's
// operations, and the atomically written file.
#pragma once

#include <asio/io_service.hpp>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bluesdk/btkit.h"
#include "bt/DbContainer.h"
#include "util/event/EventEmitter.h"

namespace bt {

class DeviceDatabase : public util::EventEmitter {
public:
    // largestFile: no file of the container is larger; a larger one is damage, not read.
    DeviceDatabase(asio::io_service& io, DbContainerInterface& container, std::size_t largestFile);
    ~DeviceDatabase() override;

    static DeviceDatabase& get();

    void setDbLocation(const std::string& location);
    void setDbFilePrefix(const std::string& prefix);
    unsigned short getPairedDevicesQuantity();
    BtStatus deleteDevice(const BD_ADDR& address, bool force);
    BtStatus deleteAllDevices();
    BtStatus flush();
    bool storeToFile();
    std::string fullPath();

    // Stack hooks.
    BtStatus ddbOpen(const BD_ADDR* local);
    BtStatus ddbClose();
    BtStatus ddbFlush();
    BtStatus ddbAddRecord(const BtDeviceRecord* record);
    BtStatus ddbDeleteRecord(unsigned long index);
    BtStatus ddbFindRecord(const BtDevAddr* key, unsigned char crlType, BtDeviceRecord* record, bool ex);
    unsigned long ddbEnumDeviceRecords(unsigned long index, BtDeviceRecord* record, const BtDevAddr* filter);

protected:
    bool m_open = false;
    DbContainerInterface& m_container;
    std::mutex m_mutex;
    bool m_modified = false;

private:
    void scheduleWrite();
    bool storeAndNotify();
    // Waits until no write holds an image it has not put in place (or given up); the lock is on
    // m_mutex.
    void waitForWrites(std::unique_lock<std::mutex>& lock, const char* caller);
    // Reads the file into the empty container; a damaged or unreadable file is kept aside. Mutex
    // held.
    void load();
    // Keeps the file aside and says so; what is wrong with it goes to the error line.
    void keepAside(const std::string& what, const char* result);
    // The file's content as it is now, numbered; none (no bytes) when nothing changed.
    struct Image {
        std::vector<unsigned char> bytes;
        std::string path;
        uint64_t generation = 0;
    };
    // Takes the image of a changed open database and counts its write as running. Mutex held.
    Image takeImage();
    // Writes a taken image and ends its write: true when it is in the file.
    bool putInPlace(const Image& image);
    // Puts the image of that generation in place, unless a newer one already is there.
    bool writeImage(const std::string& path, const std::vector<unsigned char>& image, uint64_t generation);

    static DeviceDatabase* m_instance;
    asio::io_service& m_io;
    const std::size_t m_largestFile;
    std::string m_prefix = "bt_device_db_";
    std::string m_location;
    std::string m_fullPath;
    // Images are numbered as they are taken; writers of the stack thread and of the event loop
    // may then race to the rename, where an older one must not replace a newer one.
    uint64_t m_generation = 0;
    // Writes that have taken an image and not finished with it (m_mutex): open and close wait for
    // them, so that no image of the database they close is put in place behind them.
    int m_writing = 0;
    std::condition_variable m_writeDone;
    std::mutex m_fileMutex;                       // the rename and m_committed
    std::map<std::string, uint64_t> m_committed;  // per path: the generation in place
};

}  // namespace bt
