// Connection manager of the phone and modem links toward the head unit. Placeholder with
// the final module signatures until the manager is built: it connects nothing.
#pragma once

#include <string>

#include "hu/src/DeviceSettingAgent.h"
#include "hu/src/HfRouter.h"
#include "hu/src/MapRouter.h"
#include "hu/src/PbapRouter.h"
#include "tarn/armi/Flavour.h"
#include "util/Status.h"

class ConnectionManagerVexo55 {
public:
    static constexpr const char* autoConnectFileName = "autoconnect_list.xml";

    ConnectionManagerVexo55(tarn::armi::IoService& io, HfRouter& hfRouter, PbapRouter& pbapRouter,
                            MapRouter& mapRouter, DeviceSettingAgent& settingAgent)
        : m_io(io),
          m_hfRouter(hfRouter),
          m_pbapRouter(pbapRouter),
          m_mapRouter(mapRouter),
          m_settingAgent(settingAgent) {}
    virtual ~ConnectionManagerVexo55() = default;

    virtual bool activate(util::ConnectionMode mode, bool sapHfp) {
        m_mode = mode;
        m_sapHfp = sapHfp;
        return true;
    }
    virtual void deactivate() {}

    // The directory followed directly by the file name (no separator is added).
    void setAutoConnectFileLocation(const std::string& directory) {
        m_autoConnectFilePath = directory + autoConnectFileName;
    }
    const std::string& autoConnectFilePath() const { return m_autoConnectFilePath; }
    virtual bool loadAutoConnectList() { return false; }

protected:
    tarn::armi::IoService& m_io;
    HfRouter& m_hfRouter;
    PbapRouter& m_pbapRouter;
    MapRouter& m_mapRouter;
    DeviceSettingAgent& m_settingAgent;
    util::ConnectionMode m_mode{};
    bool m_sapHfp = false;
    std::string m_autoConnectFilePath = std::string("./") + autoConnectFileName;
};
