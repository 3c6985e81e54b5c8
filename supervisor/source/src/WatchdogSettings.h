#pragma once

#include <string>

#include "supervisor/source/src/SingletonBase.h"
#include "supervisor/source/src/XmlSettings.h"

namespace tarn {
namespace vigilux {

// The supervisor's own settings file, chosen by the command line.
class WatchdogSettings : public XmlSettings, public SingletonBase<WatchdogSettings> {
public:
    static std::string CmdLineArgConfigFile;
    static std::string CmdLineArgConfigFileSingle;
    static bool UpdateMode;
    static const std::string ConfigDir;
    static const std::string ConfigFile;

    // Public so that tests can build their own; the program uses instance().
    WatchdogSettings();
};

}  // namespace vigilux
}  // namespace tarn
