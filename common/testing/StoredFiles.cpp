/*
 * Holds four constant tables that record, as text, which files the programs store, which others
 * they open or make, which sources form the file layer, and which function makes each file call.
 * Nothing here opens a file; paths and function names are data for whoever reads the tables. The
 * name constants tie the tables together: a row of fileCalls() points by name to rows of
 * storedFiles() or otherFiles(). Each accessor builds its table on the first call and hands out a
 * const reference to it. The store sweep looks up a registered store in storedFiles() by that name
 * and compares the row's sweptBy with the running program.
 */
#include "testing/StoredFiles.h"

namespace testkit {

// The stores, the other files and the calls that touch them are named by these.
namespace {
// These constants are local to this source, so a test program that registers a store has to spell
// the same text in its StoreSweepEntry. The sweep compares the whole text: after a change here
// alone, the entry no longer finds its row and its test stops at "is not in the list of stored
// files".
const char kConfiguration[] = "configuration";
const char kProviders[] = "predefined provider settings";
// The test's name is derived from this text too: each run of letters and digits starts with a
// capital and everything between is dropped, so this one becomes
// StoreSweep.HeadUnitDeviceDatabase. Two names that differ only in spaces or punctuation, or in
// the case of a word's first letter, would give the same test name.
const char kHuDatabase[] = "head-unit device database";
// DeviceDatabase reads and writes this database and the head-unit one, so a change in that class
// touches both. They stay two stores because they belong to different programs (dovrel and
// marlend) and are swept by different tests.
const char kPhoneDatabase[] = "phone device database";
const char kAutoConnect[] = "auto-connect list";
// Letters after the first of a word keep their case in the test's name, so this gives
// CallListsAndSettingsOfASIM.
const char kSimDatabase[] = "call lists and settings of a SIM";
// Shares its sources and its test program, gsm_clbook_test, with the SIM databases: one program
// can register several stores, as each has its own name and so its own test.
const char kSimList[] = "SIM list";
const char kMessages[] = "message store of a SIM";
// The odd one among the stores: the file's presence is the whole setting, so there are no bytes
// that could be damaged or written in part.
const char kRouting[] = "routing marker";
// Listed with the stores although it holds nothing the user made; its row says why. The same goes
// for the firmware information and the pid file below.
const char kCellLog[] = "cell log";
const char kFirmware[] = "modem firmware information";
const char kPid[] = "vigilux pid file";

// From here on come the names for otherFiles(), in the order of its rows, as the names above
// follow the rows of storedFiles(). Keeping both orders makes a name without a row easy to spot.
const char kControllerPorts[] = "Bluetooth controller ports";
const char kControllerResets[] = "Bluetooth controller reset lines";
const char kKitFolder[] = "Bluetooth kit folder";
const char kConsole[] = "console";
const char kTrigger[] = "log trigger file";
// Concerns the PC only, where each host request is appended to a file under $TARN_ROOT.
const char kPlatformLog[] = "platform request log";
const char kAudioSwitch[] = "audio switch device";
const char kHandsetLine[] = "handset enable line";
const char kRpmsg[] = "rpmsg device";
const char kModemPorts[] = "modem serial ports";
// The calls listed for these lines include two whose call text is the flag O_WRONLY rather than a
// function, in pulse and ForwardLocalHWSimState.
const char kModemLines[] = "modem control lines";
// One name for the socket files of several servers, which is why seven rows of fileCalls() carry
// it. Those rows are removals, by remove or unlink, because a Unix socket cannot be bound to a
// path that already exists.
const char kSockets[] = "socket files";
const char kBrokerLog[] = "broker log";
// This name and the next stand for no fixed path: the user or the caller chooses the file.
const char kDump[] = "memory dump";
const char kChecked[] = "file checked for access";
}  // namespace

// Every call returns the same vector. The sweep's search relies on that when it compares the
// iterator it found with end(), and references to rows stay good while the program runs normally.
// The search takes the first row whose name matches, so names have to be unique: a second row with
// the same name would never be reached by it.
const std::vector<StoredFile>& storedFiles() {
    // Built on the first call, which C++ makes safe when several threads arrive together. The
    // values of a row go by position: name, programs, path, reader, writers, what a loss costs,
    // the sweeping test program, and the reason a store is not swept. Seven rows name a test
    // program; the other five (providers, routing marker, cell log, firmware information, pid
    // file) give a reason instead. The program must be the bare file name of the executable, such
    // as config_test, since the sweep compares it with the last part of /proc/self/exe. Paths are
    // descriptions, with placeholders like <SIM key> and sometimes several files in one text, so
    // they cannot be opened as they stand.
    static const std::vector<StoredFile> files = {
        {kConfiguration, "optivault", "data/telsg_config.xml",
         "Configuration::readStored (config/src/Configuration.cpp)",
         "Configuration::writeConfig (config/src/Configuration.cpp), through writeFileAtomically "
         "(config/src/AtomicFile.cpp); Configuration::readStored removes the copies of writes that never "
         "reached their rename; ConfigurationService::keepFileAside (config/src/ConfigurationService.cpp) "
         "keeps a damaged or unreadable file aside",
         "every setting of categories 1 to 5 (device names, WLAN, mobile and internet settings): damage "
         "costs the keys whose records it hit; an unreadable file starts on the defaults, kept aside",
         "config_test", ""},
        {kProviders, "optivault (reads), provforge (writes)",
         "data/telsg_internet_provider_connection_settings_user.xml, "
         "data/telsg_internet_provider_connection_settings_prod.xml, "
         "gpcs-db/telsg_internet_provider_connection_settings_fw.xml",
         "Configuration::readConfig(6) (config/src/Configuration.cpp)",
         "run (tools/provforge/Provforge.cpp), provforge's conversion, writes it whole",
         "the predefined internet providers: a damaged or unreadable file is passed over for the next one",
         "", "read only: the unit never writes it, provforge writes it outside the unit's run"},
        {kHuDatabase, "marlend", "dev-data/btdb_hu_<local address>",
         "DeviceDatabase::load (common/bt/DeviceDatabase.cpp), on DDB_Open",
         "DeviceDatabase::writeImage (common/bt/DeviceDatabase.cpp); DeviceDatabase::ddbOpen removes the "
         "copies of writes that never reached their rename, DeviceDatabase::keepAside keeps a damaged or "
         "unreadable file aside",
         "the pairings of head units and the handset with their link keys: each must be paired again",
         "bt_base_test", ""},
        {kPhoneDatabase, "dovrel", "data/btdb_ph_<local address>",
         "DeviceDatabase::load (common/bt/DeviceDatabase.cpp), PhoneDeviceDb (phone/src/PhoneDeviceDb.cpp)",
         "DeviceDatabase::writeImage (common/bt/DeviceDatabase.cpp); DeviceDatabase::ddbOpen removes the "
         "copies of writes that never reached their rename, DeviceDatabase::keepAside keeps a damaged or "
         "unreadable file aside",
         "the paired phones with their link keys and settings (ring tone, volumes, SIM access, linked SIM): "
         "each must be paired and set again",
         "phone_test", ""},
        {kAutoConnect, "marlend", "data/autoconnect_list.xml",
         "autoconnect::load (hu/src/AutoConnectList.cpp), ConnectionManagerVexo55::loadAutoConnectList",
         "autoconnect::save (hu/src/AutoConnectList.cpp), for ConnectionManagerVexo55::saveAutoConnectList; "
         "autoconnect's keepAside (same source) keeps a damaged or unreadable file aside",
         "the order in which phones and the modem are connected by themselves: each is connected once by "
         "hand",
         "hu_test", ""},
        {kSimDatabase, "kelvane", "data/<SIM key>.dat", "cl_LoadDb (nad/gsmlib/gsm/gsm_clbook_db.c)",
         "cl_SaveDb (nad/gsmlib/gsm/gsm_clbook_db.c), through gsm_FileWrite "
         "(nad/gsmlib/platform/gsm_file.c); "
         "cl_LoadDb and readFile (same source) keep a damaged file aside, cl_RemoveDb removes the "
         "databases of a SIM dropped from the SIM list or whose data goes with its linked phone",
         "the SIM's call lists, its access-point record, provider and extra settings and its linked phone",
         "gsm_clbook_test", ""},
        {kSimList, "kelvane", "data/simlist.dat", "cl_ReadSimList (nad/gsmlib/gsm/gsm_clbook_db.c)",
         "cl_WriteSimList (nad/gsmlib/gsm/gsm_clbook_db.c), through gsm_FileWrite "
         "(nad/gsmlib/platform/gsm_file.c); cl_ReadSimList and readFile (same source) keep a damaged list "
         "aside",
         "which SIMs the unit knows, and so which call-list databases belong to one", "gsm_clbook_test", ""},
        {kMessages, "kelvane", "data/<SIM key>.mas", "ma_Load (nad/gsmlib/gsm/gsm_mas_file.c)",
         "ma_Save (nad/gsmlib/gsm/gsm_mas_file.c), through gsm_FileWrite (nad/gsmlib/platform/gsm_file.c), "
         "for gsm_PushMsg, gsm_SetReadStatus, gsm_DeleteMessage, the sender, the remover and the received "
         "SMS; keepAside (same source) keeps a damaged store aside; gsm_DeleteMAS (nad/gsmlib/gsm/gsm_mas.c) "
         "removes the stores of a SIM dropped from the SIM list or whose data goes with its linked phone",
         "the SIM's messages (received, sent, drafts, outbox) and their deletions and read marks",
         "gsm_mas_file_test", ""},
        {kRouting, "kelvane", "data/routingDisabled.dat",
         "gsm_IsRoutingEnabled (nad/gsmlib/module/gsm_supervision.c)",
         "gsm_CheckExtHashCodes (nad/gsmlib/module/gsm_supervision.c) creates it and removes it",
         "the engineering setting that turns call routing off (its presence alone counts)", "",
         "holds no bytes: its presence is the setting, made by a service code with O_EXCL where nothing "
         "stands and removed by the other, so there is nothing to read, damage or write in part; anything in "
         "its place counts as present and is never opened"},
        {kCellLog, "kelvane", "/var/log/OpenCellID_<date>_meas_ainf_d0_n<N>.csv, /var/log/empty.gz",
         "none in the unit: taken off it for the engineering log",
         "openCellLog and deleteCellLogs (nad/gsmlib/gsm/gsm_network.c), gsm_extinit_log_file "
         "(nad/gsmlib/platform/gsm_log.c)",
         "the cell measurements of the engineering log", "",
         "stores nothing the user made: an engineering log, a new file at every start, never read back"},
        {kFirmware, "kelvane", "/tmp/nad_lte_firmware_info", "none in the unit: read by diagnosis",
         "firmwareInfo (nad/gsmlib/module/gsm_supervision.c)",
         "nothing the user stored: written anew at every start", "",
         "stores nothing the user made: the module's firmware version, written anew at every start, never "
         "read back"},
        {kPid, "vigilux", "the --pid= option's path", "none in the unit: read by whoever started it",
         "runVigilux (supervisor/source/src/main.cpp) writes it at the start and removes it at the end",
         "nothing the user stored: written anew at every start", "",
         "stores nothing the user made: written anew at every start, never read back"},
    };
    return files;
}

// The counterpart of storedFiles() for what is opened, made or removed without being a store, so
// that a call on a device or a log also has a row its name can lead to.
const std::vector<OtherFile>& otherFiles() {
    // A row is the name, what the file is and who uses it, and why it does not count as a store. A
    // file that begins to hold something the user made belongs in storedFiles() instead, where a
    // sweep can be named for it.
    static const std::vector<OtherFile> files = {
        {kControllerPorts,
         "the UARTs of the Broadcom (/dev/tarn/bthu/port) and CSR (/dev/tarn/btph/port) controllers, opened "
         "to "
         "read and write by the bring-ups and the stack kit's port layer",
         "a device line: bytes to a controller, nothing stored"},
        {kControllerResets,
         "the controllers' reset lines (/dev/tarn/bthu/reset, /dev/tarn/btph/reset), set "
         "low and high by the bring-ups",
         "a device line: a level, nothing stored"},
        {kKitFolder,
         "/tmp/bluesdk/, made as the folder the Bluetooth stack kit asks for its temporary and working files",
         "only made here: what the kit keeps there is the kit's"},
        {kConsole, "the process's own standard error, opened anew to be written without waiting",
         "the console copy of the log"},
        {kTrigger, "the log trigger file (and its folder), made where none stands",
         "a signal to the DLT daemon to write its log file; it holds nothing"},
        {kPlatformLog, "$TARN_ROOT/tmp/tarn_platform.log on the PC, to which each host request is appended",
         "a log of what the unit asked of the host"},
        {kAudioSwitch, "the audio switch's route device, written with the route", "a device line"},
        {kHandsetLine, "the handset cradle's enable line, set to 1", "a device line"},
        {kRpmsg, "/dev/rpmsg0, the link to the vehicle processor", "a device line"},
        {kModemPorts, "the modem's serial ports, by kelvane's ports and by radioflash", "a device line"},
        {kModemLines, "the LTE module's reset and power lines and the SIM-present line", "a device line"},
        {kSockets,
         "the Unix sockets of the framework's and the broker's servers, vigilux's own, the SIM-access data "
         "socket and lumidor's wpa_supplicant client socket: removed before each is bound, and at the end",
         "a socket file holds nothing"},
        {kBrokerLog, "the broker library's log file, started anew by its file log adapter",
         "a log, never read back"},
        {kDump, "uiodump's output, the file its user names",
         "a dump a person asked for, outside the unit's run"},
        {kChecked, "gsm_CheckFile opens the file its caller names to read and write, and closes it at once",
         "writes nothing; no caller in the unit"},
    };
    return files;
}

// Each layer is a source and its header. The calls inside these sources have no rows in
// fileCalls(); what is listed there is the call into the layer. Saving the configuration, for
// example, appears as writeFileAtomically in Configuration::writeConfig, not as what
// AtomicFile.cpp does beneath it.
const std::vector<FileLayer>& fileLayers() {
    static const std::vector<FileLayer> layers = {
        {"common/util/tarn_file.c", "common/util/tarn_file.h",
         "the file layer: atomic replacement, copies kept aside, stale temporary files"},
        {"nad/gsmlib/platform/gsm_file.c", "nad/gsmlib/platform/gsm_file.h",
         "the modem library's files, on the file layer"},
        {"config/src/AtomicFile.cpp", "config/src/AtomicFile.h",
         "optivault's replacement, on the file layer"},
    };
    return layers;
}

// Links the code to the tables above: a row gives the source, the function, the call and the names
// of the files that call can touch. A new call needs its row here, and a new kind of file also
// needs a name and a row in one of the two file tables.
const std::vector<FileCall>& fileCalls() {
    // Rows are not unique by source, function and call. runVigilux has two unlink rows, one for
    // sockets and one for the pid file, and the row for gsm_FileKeepAside in cl_LoadDb stands
    // twice, so a reader that puts them into a set or a map by those three loses rows. A row with
    // two names is one call that serves both files, as in readFile for the SIM databases and the
    // SIM list. Sources run in byte order of their paths, capitals first, so
    // phone/src/SapProxyServer.cpp comes before phone/src/bcsp_link.c.
    static const std::vector<FileCall> calls = {
        {"common/armi/tarn/armi/SocketFileDeleter.h",
         "SocketFileDeleter::removeSocketFile",
         "remove",
         {kSockets}},
        {"common/bluesdk-linux/bcm_bringup.c", "openUart", "open", {kControllerPorts}},
        {"common/bluesdk-linux/bcm_bringup.c", "writeLevel", "open", {kControllerResets}},
        {"common/bluesdk-linux/os_port.c", "OS_GetTempDir", "mkdir", {kKitFolder}},
        {"common/bluesdk-linux/uart_port.c", "UART_Init", "open", {kControllerPorts}},
        {"common/bt/DeviceDatabase.cpp",
         "DeviceDatabase::ddbOpen",
         "tarn_file_remove_stale_temps",
         {kHuDatabase, kPhoneDatabase}},
        {"common/bt/DeviceDatabase.cpp",
         "DeviceDatabase::keepAside",
         "tarn_file_keep_aside",
         {kHuDatabase, kPhoneDatabase}},
        {"common/bt/DeviceDatabase.cpp",
         "DeviceDatabase::writeImage",
         "tarn_file_write_temp",
         {kHuDatabase, kPhoneDatabase}},
        {"common/bt/DeviceDatabase.cpp",
         "DeviceDatabase::writeImage",
         "tarn_file_discard",
         {kHuDatabase, kPhoneDatabase}},
        {"common/bt/DeviceDatabase.cpp",
         "DeviceDatabase::writeImage",
         "tarn_file_commit",
         {kHuDatabase, kPhoneDatabase}},
        {"common/debug/OSW_debugStderr.c", "OSW_debugConsoleBegin", "open", {kConsole}},
        {"common/debug/OSW_debugTrigger.c", "createTriggerFile", "mkdir", {kTrigger}},
        {"common/debug/OSW_debugTrigger.c", "createTriggerFile", "open", {kTrigger}},
        {"common/util/tarn_platform.c", "tarn_platform_request", "tarn_file_open_regular", {kPlatformLog}},
        {"config/src/Configuration.cpp",
         "Configuration::readStored",
         "tarn_file_remove_stale_temps",
         {kConfiguration}},
        {"config/src/Configuration.cpp",
         "Configuration::writeConfig",
         "writeFileAtomically",
         {kConfiguration}},
        {"config/src/ConfigurationService.cpp",
         "ConfigurationService::keepFileAside",
         "tarn_file_keep_aside",
         {kConfiguration}},
        {"hu/src/AudioSwitch.cpp", "AudioSwitch::writeRoute", "open", {kAudioSwitch}},
        {"hu/src/AutoConnectList.cpp", "save", "tarn_file_write_atomic", {kAutoConnect}},
        {"hu/src/AutoConnectList.cpp", "keepAside", "tarn_file_keep_aside", {kAutoConnect}},
        {"hu/src/HandsetProxy.cpp", "HandsetProxy::controlLineEnable", "open", {kHandsetLine}},
        {"icc/src/RpmsgProxy.cpp", "RpmsgProxy::openDevice", "open", {kRpmsg}},
        {"nad/gsmlib/common/serial_interface.c", "OpenPort", "open", {kModemPorts}},
        {"nad/gsmlib/gsm/gsm_clbook_db.c", "cl_RemoveDb", "gsm_FileRemove", {kSimDatabase}},
        {"nad/gsmlib/gsm/gsm_clbook_db.c", "readFile", "gsm_FileKeepAside", {kSimDatabase, kSimList}},
        {"nad/gsmlib/gsm/gsm_clbook_db.c", "cl_LoadDb", "gsm_FileKeepAside", {kSimDatabase}},
        {"nad/gsmlib/gsm/gsm_clbook_db.c", "cl_LoadDb", "gsm_FileKeepAside", {kSimDatabase}},
        {"nad/gsmlib/gsm/gsm_clbook_db.c", "cl_SaveDb", "gsm_FileWrite", {kSimDatabase}},
        {"nad/gsmlib/gsm/gsm_clbook_db.c", "cl_ReadSimList", "gsm_FileKeepAside", {kSimList}},
        {"nad/gsmlib/gsm/gsm_clbook_db.c", "cl_WriteSimList", "gsm_FileWrite", {kSimList}},
        {"nad/gsmlib/gsm/gsm_mas.c", "gsm_DeleteMAS", "gsm_FileRemove", {kMessages}},
        {"nad/gsmlib/gsm/gsm_mas_file.c", "ma_Save", "gsm_FileWrite", {kMessages}},
        {"nad/gsmlib/gsm/gsm_mas_file.c", "keepAside", "gsm_FileKeepAside", {kMessages}},
        {"nad/gsmlib/gsm/gsm_network.c", "openCellLog", "mkdir", {kCellLog}},
        {"nad/gsmlib/gsm/gsm_network.c", "openCellLog", "fopen", {kCellLog}},
        {"nad/gsmlib/gsm/gsm_network.c", "deleteCellLogs", "remove", {kCellLog}},
        {"nad/gsmlib/module/gsm_supervision.c", "gsm_CheckFile", "fopen", {kChecked}},
        {"nad/gsmlib/module/gsm_supervision.c",
         "gsm_CheckExtHashCodes",
         "tarn_file_open_regular",
         {kRouting}},
        {"nad/gsmlib/module/gsm_supervision.c", "gsm_CheckExtHashCodes", "remove", {kRouting}},
        {"nad/gsmlib/module/gsm_supervision.c", "firmwareInfo", "tarn_file_write_atomic", {kFirmware}},
        {"nad/gsmlib/platform/gsm_log.c", "gsm_extinit_log_file", "tarn_file_open_regular", {kCellLog}},
        {"nad/gsmlib/platform/gsm_log.c", "gsm_extinit_log_file", "fdopen", {kCellLog}},
        {"nad/gsmlib/platform/os_modemctrl.c", "openLine", "open", {kModemLines}},
        {"nad/gsmlib/platform/os_modemctrl.c", "pulse", "O_WRONLY", {kModemLines}},
        {"nad/gsmlib/platform/os_modemctrl.c", "ForwardLocalHWSimState", "O_WRONLY", {kModemLines}},
        {"netcfg/src/WlanConfService.cpp", "WlanConfService::initialize", "unlink", {kSockets}},
        {"phone/src/SapProxyServer.cpp", "SapProxyServer::~SapProxyServer", "unlink", {kSockets}},
        {"phone/src/SapProxyServer.cpp", "SapProxyServer::startSapDataServer", "unlink", {kSockets}},
        {"phone/src/bcsp_link.c", "openUart", "open", {kControllerPorts}},
        {"phone/src/bcsp_link.c", "writeLevel", "open", {kControllerResets}},
        {"rpc/quorlane/logging/FileLogAdapter.h", "FileLogAdapter", "std::ofstream", {kBrokerLog}},
        {"rpc/quorlane/server/RpcUnixServer.cpp", "RpcUnixServer::RpcUnixServer", "unlink", {kSockets}},
        {"rpc/quorlane/server/RpcUnixServer.cpp", "RpcUnixServer::onStopping", "unlink", {kSockets}},
        {"supervisor/source/src/main.cpp", "runVigilux", "unlink", {kSockets}},
        {"supervisor/source/src/main.cpp", "runVigilux", "tarn_file_write_atomic", {kPid}},
        {"supervisor/source/src/main.cpp", "runVigilux", "unlink", {kPid}},
        {"tools/provforge/Provforge.cpp", "run", "tarn_file_write_atomic", {kProviders}},
        {"tools/radioflash/Serial.cpp", "open_serial", "open", {kModemPorts}},
        {"tools/uiodump/UioDump.cpp", "run", "open", {kDump}},
    };
    return calls;
}

}  // namespace testkit
