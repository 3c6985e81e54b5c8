// Base of the connection managers: the listener of the three profile routers.
#pragma once

#include "hu/src/HfRouter.h"
#include "hu/src/MapRouter.h"
#include "hu/src/PbapRouter.h"

// Registers itself in the constructor, so a router handed in here must outlive the manager, whose
// destructor still calls it.
class ConnectionManager : public HfRouter::Listener, public PbapRouter::Listener, public MapRouter::Listener {
public:
    ConnectionManager(HfRouter& hfRouter, PbapRouter& pbapRouter, MapRouter& mapRouter)
        : m_hfRouter(hfRouter), m_pbapRouter(pbapRouter), m_mapRouter(mapRouter) {
        m_hfRouter.setListener(this);
        m_pbapRouter.setListener(this);
        m_mapRouter.setListener(this);
    }
    // Clears the listener pointers so that no router calls into a destroyed object.
    ~ConnectionManager() override {
        m_hfRouter.setListener(nullptr);
        m_pbapRouter.setListener(nullptr);
        m_mapRouter.setListener(nullptr);
    }
    // Copying is barred because a copy's destructor would also clear the listener the original had
    // set on the same routers.
    ConnectionManager(const ConnectionManager&) = delete;
    ConnectionManager& operator=(const ConnectionManager&) = delete;

    virtual bool activate(util::ConnectionMode mode, bool hfpWhileSapEnabled) = 0;
    virtual bool deactivate() = 0;

protected:
    HfRouter& m_hfRouter;
    PbapRouter& m_pbapRouter;
    MapRouter& m_mapRouter;
};
