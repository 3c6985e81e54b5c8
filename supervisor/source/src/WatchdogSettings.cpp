/*
 * Picks the settings file once, at construction: CmdLineArgConfigFileSingle wins over
 * CmdLineArgConfigFile, and with both empty the path is config/vigilux/vigilux_config.xml. The
 * command-line values must be set before the object is built, since later changes don't reach it.
 */
#include "supervisor/source/src/WatchdogSettings.h"

namespace tarn {
namespace vigilux {

std::string WatchdogSettings::CmdLineArgConfigFile;
std::string WatchdogSettings::CmdLineArgConfigFileSingle;
bool WatchdogSettings::UpdateMode = false;
const std::string WatchdogSettings::ConfigDir = "config/vigilux";
const std::string WatchdogSettings::ConfigFile = "vigilux_config.xml";

WatchdogSettings::WatchdogSettings() : XmlSettings("") {
    if (!CmdLineArgConfigFileSingle.empty()) {
        setSettingsFilePath(CmdLineArgConfigFileSingle);
    } else if (!CmdLineArgConfigFile.empty()) {
        setSettingsFilePath(CmdLineArgConfigFile);
    } else {
        setSettingsFilePath(ConfigDir + "/" + ConfigFile);
    }
}

}  // namespace vigilux
}  // namespace tarn
