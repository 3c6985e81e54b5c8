#include "testing/StoredFiles.h"

namespace testkit {

const std::vector<StoredFile>& storedFiles() {
    static const std::vector<StoredFile> files = {
        {"configuration", "optivault", "data/telsg_config.xml",
         "Configuration::readStored (config/src/Configuration.cpp)",
         "Configuration::writeConfig (config/src/Configuration.cpp, config/src/AtomicFile.cpp)",
         "every setting of categories 1 to 5 (device names, WLAN, mobile and internet settings): damage "
         "costs "
         "the keys whose records it hit; an unreadable file starts on the defaults, kept aside",
         "config_test", ""},
        {"predefined provider settings", "optivault (reads), provforge (writes)",
         "data/telsg_internet_provider_connection_settings_user.xml, "
         "data/telsg_internet_provider_connection_settings_prod.xml, "
         "gpcs-db/telsg_internet_provider_connection_settings_fw.xml",
         "Configuration::readConfig(6) (config/src/Configuration.cpp)",
         "provforge's main (tools/provforge/Provforge.cpp)",
         "the predefined internet providers: a damaged or unreadable file is passed over for the next one",
         "", "read only: the unit never writes it, provforge writes it outside the unit's run"},
        {"head-unit device database", "marlend", "dev-data/btdb_hu_<local address>",
         "DeviceDatabase::load (common/bt/DeviceDatabase.cpp), on DDB_Open",
         "DeviceDatabase::writeImage (common/bt/DeviceDatabase.cpp)",
         "the pairings of head units and the handset with their link keys: each must be paired again",
         "bt_base_test", ""},
        {"phone device database", "dovrel", "data/btdb_ph_<local address>",
         "DeviceDatabase::load (common/bt/DeviceDatabase.cpp), PhoneDeviceDb (phone/src/PhoneDeviceDb.cpp)",
         "DeviceDatabase::writeImage (common/bt/DeviceDatabase.cpp)",
         "the paired phones with their link keys and settings (ring tone, volumes, SIM access, linked SIM): "
         "each must be paired and set again",
         "phone_test", ""},
        {"auto-connect list", "marlend", "data/autoconnect_list.xml",
         "autoconnect::load (hu/src/AutoConnectList.cpp), ConnectionManagerVexo55::loadAutoConnectList",
         "autoconnect::save (hu/src/AutoConnectList.cpp), ConnectionManagerVexo55::saveAutoConnectList",
         "the order in which phones and the modem are connected by themselves: each is connected once by "
         "hand",
         "hu_test", ""},
        {"call lists and settings of a SIM", "kelvane", "data/<SIM key>.dat",
         "cl_LoadDb (nad/gsmlib/gsm/gsm_clbook_db.c)",
         "cl_SaveDb (nad/gsmlib/gsm/gsm_clbook_db.c), through gsm_FileWrite (nad/gsmlib/platform/gsm_file.c)",
         "the SIM's call lists, its access-point record, provider and extra settings and its linked phone",
         "gsm_clbook_test", ""},
        {"SIM list", "kelvane", "data/simlist.dat", "cl_ReadSimList (nad/gsmlib/gsm/gsm_clbook_db.c)",
         "cl_WriteSimList (nad/gsmlib/gsm/gsm_clbook_db.c), through gsm_FileWrite "
         "(nad/gsmlib/platform/gsm_file.c)",
         "which SIMs the unit knows, and so which call-list databases belong to one", "gsm_clbook_test", ""},
        {"message store of a SIM", "kelvane", "data/<SIM key>.mas", "ma_Load (nad/gsmlib/gsm/gsm_mas_file.c)",
         "ma_Save (nad/gsmlib/gsm/gsm_mas_file.c), through gsm_FileWrite (nad/gsmlib/platform/gsm_file.c), "
         "for gsm_PushMsg, gsm_SetReadStatus, gsm_DeleteMessage and "
         "the received SMS",
         "the SIM's messages (received, sent, drafts, outbox) and their deletions and read marks",
         "gsm_mas_file_test", ""},
        {"routing marker", "kelvane", "data/routingDisabled.dat",
         "gsm_IsRoutingEnabled (nad/gsmlib/module/gsm_supervision.c)",
         "gsm_CheckExtHashCodes (nad/gsmlib/module/gsm_supervision.c)",
         "the engineering setting that turns call routing off (its presence alone counts)", "",
         "holds no bytes: its presence is the setting, made by a service code with O_EXCL where nothing "
         "stands and removed by the other, so there is nothing to read, damage or write in part; anything in "
         "its place counts as present and is never opened"},
        {"cell log", "kelvane", "/var/log/OpenCellID_<date>_meas_ainf_d0_n<N>.csv, /var/log/empty.gz",
         "none in the unit: taken off it for the engineering log",
         "openCellLog (nad/gsmlib/gsm/gsm_network.c), gsm_extinit_log_file (nad/gsmlib/platform/gsm_log.c)",
         "the cell measurements of the engineering log", "",
         "stores nothing the user made: an engineering log, a new file at every start, never read back"},
        {"modem firmware information", "kelvane", "/tmp/nad_lte_firmware_info",
         "none in the unit: read by diagnosis", "firmwareInfo (nad/gsmlib/module/gsm_supervision.c)",
         "nothing the user stored: written anew at every start", "",
         "stores nothing the user made: the module's firmware version, written anew at every start, never "
         "read back"},
        {"vigilux pid file", "vigilux", "the --pid= option's path",
         "none in the unit: read by whoever started it", "runVigilux (supervisor/source/src/main.cpp)",
         "nothing the user stored: written anew at every start", "",
         "stores nothing the user made: written anew at every start, never read back"},
    };
    return files;
}

const std::vector<NotAStore>& writersOfNoStore() {
    static const std::vector<NotAStore> writers = {
        {"common/util/tarn_file.c", "the file layer every store writes through"},
        {"common/util/tarn_platform.c", "the platform boundary's record of host requests, a log"},
        {"common/debug/OSW_debugTrigger.c", "the log trigger file, a signal to the DLT daemon"},
        {"rpc/quorlane/logging/FileLogAdapter.h", "the broker library's log"},
        {"tools/uiodump/UioDump.cpp", "a memory dump to the file its user names"},
    };
    return writers;
}

}  // namespace testkit
