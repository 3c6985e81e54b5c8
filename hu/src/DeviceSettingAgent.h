// Per-device settings of the phones (through dovrel) and of the SIM card (through kelvane,
// under its pool address): get and set requests queued per service and sent to each one at a
// time, so that a service that is slow to answer holds back only its own requests.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <tuple>

#include "bt/BtAddress.h"
#include "hu/src/ServiceProxyConnector.h"
#include "hu/src/ServiceProxyConnectorListener.h"
#include "proxies/NadAdapterProxy.h"
#include "proxies/NadTypes.h"
#include "proxies/PhoneAdapterProxy.h"
#include "tarn/armi/Flavour.h"
#include "util/Status.h"

class DeviceSettingAgent : public ServiceProxyConnectorListener {
public:
    using SettingResult = std::tuple<std::string, rdp::DeviceSetting, int, util::Status>;
    using SetCallback = std::function<void(util::Status)>;
    using GetCallback = std::function<void(const SettingResult&)>;

    static constexpr int nadConnectorId = 0;
    static constexpr int phoneConnectorId = 1;
    // Requests held at once for one service, the one on the wire included.
    static constexpr std::size_t maxOperations = 8;

    explicit DeviceSettingAgent(tarn::armi::IoService& io);
    ~DeviceSettingAgent() override;
    DeviceSettingAgent(const DeviceSettingAgent&) = delete;
    DeviceSettingAgent& operator=(const DeviceSettingAgent&) = delete;

    virtual bool activate(util::ConnectionMode mode);
    virtual bool deactivate();

    // Both return 2 (pending); the callback gets the owning service's answer, noConnection
    // when that service is not connected, failed when its connection broke. With maxOperations
    // held for that service they throw tarn::armi::CallQueueFull, as a proxy's full call queue
    // does.
    virtual util::Status setSetting(const bt::BtAddress& address, rdp::DeviceSetting setting, int value,
                                    SetCallback callback);
    virtual util::Status getSetting(const bt::BtAddress& address, rdp::DeviceSetting setting,
                                    GetCallback callback);

    void onServiceConnectionError(int id, const std::error_code& ec) override;
    void onServiceDisconnected(int id) override;
    void onServiceEvent(int id, const util::Event& event) override;

private:
    struct Operation {
        bt::BtAddress address;
        rdp::DeviceSetting setting = rdp::DeviceSetting::undefined;
        int value = 0;
        SetCallback setCallback;  // set operations
        GetCallback getCallback;  // get operations
        bool sent = false;
    };
    using OperationPtr = std::shared_ptr<Operation>;

    using Queue = std::list<OperationPtr>;

    // The queue of the service that owns the address's settings.
    Queue& queueOf(const bt::BtAddress& address);
    // Throws CallQueueFull when the queue holds maxOperations.
    void checkRoom(const Queue& queue, const char* function) const;
    void enqueue(OperationPtr operation);
    void runQueues();
    // Sends the head; false when its service is not connected.
    bool send(const OperationPtr& operation);
    template <class Connector, class Call>
    static bool callOpen(Connector& connector, Call& call) {
        auto proxy = connector.proxy();
        if (!proxy->isOpen()) {
            return false;
        }
        call(*proxy);
        return true;
    }
    void complete(const OperationPtr& operation, util::Status status, const SettingResult* result);
    void onReply(const OperationPtr& operation, const char* side, util::Status status,
                 const SettingResult* result, const tarn::armi::ErrorCode& ec);

    util::ConnectionMode m_mode{};
    ServiceProxyConnector<PhoneAdapterProxy> m_phoneConnector;
    ServiceProxyConnector<NadAdapterProxy> m_nadConnector;
    // Each service's queue; its head is the operation in progress there.
    Queue m_phoneOperations;
    Queue m_nadOperations;
    bool m_running = false;
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
};
