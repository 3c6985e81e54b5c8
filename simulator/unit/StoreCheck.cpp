/*
 * Lists the store files in the unit's data directories and tries the modem library's loaders on
 * the modem's own. The extension picks the loader: .dat goes to the call list readers, .mas to the
 * message store reader. Loading changes the working directory of the whole process for that time,
 * so no other thread may rely on relative paths meanwhile.
 */
#include "simulator/unit/StoreCheck.h"

#include <unistd.h>

#include <filesystem>

// The library's inner headers are plain C without linkage blocks of their own.
extern "C" {
#include "nad/gsmlib/gsm/gsm_clbook_int.h"
#include "nad/gsmlib/gsm/gsm_mas_int.h"
}
#include "util/SysPath.h"

namespace unitsim {

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> filesIn(const std::string& systemDir) {
    std::vector<fs::path> files;
    std::error_code ec;
    // With ec a missing directory gives an empty list instead of an exception.
    for (const auto& entry : fs::directory_iterator(util::sysPath(systemDir), ec)) {
        if (entry.is_regular_file()) {
            files.push_back(entry.path());
        }
    }
    return files;
}

bool isModemStore(const fs::path& file) {
    return file.extension() == ".dat" || file.extension() == ".mas";
}

// The modem library reads its stores relative to the working directory (the unit root).
class InUnitRoot {
public:
    // m_saved is set before the body changes the directory, so the destructor can go back to it.
    InUnitRoot() : m_saved(fs::current_path()) { fs::current_path(util::sysPath("/")); }
    ~InUnitRoot() { fs::current_path(m_saved); }
    InUnitRoot(const InUnitRoot&) = delete;
    InUnitRoot& operator=(const InUnitRoot&) = delete;

private:
    fs::path m_saved;
};

bool callListsLoad(const std::string& key) {
    // The SIM list has a reader of its own; under any other key one header and three lists are
    // loaded together.
    if (key == "simlist") {
        cl_simlist_t list{};
        return cl_ReadSimList(&list) == 0;
    }
    cl_header_t header{};
    cl_list_t lists[3]{};
    cl_list_t* const views[3] = {&lists[0], &lists[1], &lists[2]};
    return cl_LoadDb(key.c_str(), &header, views) == 0;
}

bool messageStoreLoads(const std::string& key) {
    gsm_ma_t store{};
    store.mutex = osMutexCreate(1);
    snprintf(store.key, sizeof(store.key), "%s", key.c_str());
    bool loads = ma_Load(&store) == 0;
    // The boxes are freed after a failed load too, and while the store's mutex still exists.
    ma_FreeBoxes(&store);
    osMutexDestroy(store.mutex);
    return loads;
}

}  // namespace

std::vector<std::string> modemStores() {
    std::vector<std::string> stores;
    for (const auto& file : filesIn("/data")) {
        if (isModemStore(file)) {
            stores.push_back(file.filename().string());
        }
    }
    return stores;
}

std::vector<std::string> unreadableModemStores() {
    std::vector<std::string> unreadable;
    InUnitRoot root;
    // The names are collected before the first load, so a refused file moved aside cannot disturb
    // the directory walk.
    for (const auto& name : modemStores()) {
        fs::path file(name);
        std::string key = file.stem().string();
        bool loads = file.extension() == ".dat" ? callListsLoad(key) : messageStoreLoads(key);
        if (!loads) {
            unreadable.push_back(name);
        }
    }
    return unreadable;
}

std::vector<std::string> bluetoothStores() {
    std::vector<std::string> stores;
    for (const char* dir : {"/data", "/dev-data"}) {
        for (const auto& file : filesIn(dir)) {
            std::string name = file.filename().string();
            if (name.rfind("btdb_", 0) == 0 || name == "autoconnect_list.xml") {
                stores.push_back(name);
            }
        }
    }
    return stores;
}

}  // namespace unitsim
