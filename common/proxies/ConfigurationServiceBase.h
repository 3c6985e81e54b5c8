#pragma once

#include "ConfigurationInterface.h"
#include "ServiceBase.h"

class ConfigurationServiceBase : public ServiceBase<ConfigurationInterface> {
public:
    explicit ConfigurationServiceBase(tarn::armi::Acceptor& acceptor) : ServiceBase(acceptor) {
        registerAll<ConfigurationServiceBase>();
    }

    template <class F>
    static void forEachMethod(F&& f) {
        using I = ConfigurationInterface;
        f("remove", &I::remove);
        f("setInteger", &I::setInteger);
        f("setBoolean", &I::setBoolean);
        f("setString", &I::setString);
        f("setPropertyCollection", &I::setPropertyCollection);
        f("getInteger", &I::getInteger);
        f("getBoolean", &I::getBoolean);
        f("getString", &I::getString);
        f("getPropertyCollection", &I::getPropertyCollection);
        f("getAllPropertyNames", &I::getAllPropertyNames);
        f("getAllStrings", &I::getAllStrings);
        f("getAllPropertyCollections", &I::getAllPropertyCollections);
        f("getCategoryProperties", &I::getCategoryProperties);
    }
};
