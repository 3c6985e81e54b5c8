// A device database in the store sweep (testing/StoreSweep.h): a start (the stack kit's open)
// and a pairing written at once (flush), on the database of a stand-in local controller.
#pragma once

#include <asio/io_service.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "bt/BtAddress.h"
#include "simulator/btkit/BtKitControl.h"
#include "testing/StoreSweep.h"
#include "testing/TestRoot.h"
#include "util/SysPath.h"

namespace bttest {

// Db: the database class, built with an I/O service and its location; stored: the user's file.
template <class Db>
testkit::SweptStore deviceDatabaseSweep(const std::string& location, const std::string& prefix,
                                        const std::string& stored) {
    btkit::reset();
    (void)testkit::prepare(location + prefix);
    static const BD_ADDR local = btkit::makeAddress(0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x60);
    testkit::SweptStore store;
    store.path = util::sysPath(location + prefix + bt::BtAddress(local).toRawString());
    store.stored = stored;
    store.damaged = stored;
    store.damaged[0] = static_cast<char>(store.damaged[0] ^ 0xFF);  // its checksum
    store.facts = [](const std::string& bytes) -> std::optional<std::set<std::string>> {
        typename Db::Container container;
        std::istringstream in(bytes);
        in.exceptions(std::istream::failbit | std::istream::badbit);
        try {
            if (!container.deserialize(in) || in.peek() != std::char_traits<char>::eof() ||
                container.size() != static_cast<unsigned char>(bytes[5])) {
                return std::nullopt;
            }
        } catch (const std::exception&) {
            return std::nullopt;
        }
        std::set<std::string> facts;
        for (unsigned short i = 0; i < container.size(); ++i) {
            facts.insert(container.deviceAsString(i));
        }
        return facts;
    };
    // The pairing: a new device, all of its record zero but its address and kind.
    static const BtDeviceRecord pairing = [] {
        BtDeviceRecord record{};
        record.bdAddr = btkit::makeAddress(0x00, 0x11, 0x22, 0x33, 0x44, 0x99);
        record.crlType = 1;
        return record;
    }();
    store.startAndChange = [location, prefix] {
        asio::io_service io;
        Db db(io, location);
        db.setDbFilePrefix(prefix);
        if (DDB_Open(&local) != BT_STATUS_SUCCESS) {
            return false;
        }
        return DDB_AddRecord(&pairing) == BT_STATUS_SUCCESS && db.flush() == BT_STATUS_SUCCESS;
    };
    // The new device as a database holds it, with its defaults.
    typename Db::Device device;
    device.record() = pairing;
    typename Db::Container container;
    container.addDevice(&device);
    store.added = {container.deviceAsString(0)};
    return store;
}

}  // namespace bttest
