// brisklet as a process among fake neighbours on their sockets: the supervisor, optivault with the
// variant coding and the thr.* settings (the WCC peer on 127.0.0.1 at the given port), kelvane,
// marlend, lumidor and wickmor.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "proxies/ConfigurationInterface.h"
#include "proxies/DiagnosticInterface.h"
#include "proxies/HuAdapterInterface.h"
#include "proxies/NadAdapterInterface.h"
#include "proxies/NadEvents.h"
#include "proxies/VigiluxInterface.h"
#include "proxies/WlanConfInterface.h"
#include "testing/DaemonProcess.h"
#include "testing/FakeService.h"
#include "testing/TestRoot.h"

namespace telsgtest {

// Answers are set in the constructor, before the program runs, so its first calls already find
// them. A test builds a Unit, calls start(), and then plays the neighbours through broadcast() and
// nadEvent().
class Unit {
public:
    using Tweak = std::function<void(util::ParcelCollection& coding, util::ParcelCollection& thr)>;
    explicit Unit(uint16_t wccPort = 2101, const Tweak& tweak = nullptr) {
        vigilux.on("registerProgram").reply(int32_t(0));
        vigilux.on("notifyProgramAlive").reply(int32_t(0));
        util::ParcelCollection coding;
        coding.add<bool>("wccProotcolUsage") = true;
        coding.add<int>("dpdKeepAliveFailedProbes") = 10;
        coding.add<int>("dpdKeepAliveInterval") = 1;
        coding.add<int>("dpdKeepAliveTime") = 1;
        coding.add<bool>("AutoConnectFeatureEnabled") = true;
        coding.add<bool>("AutoConnectDefaultEnabled") = true;
        util::ParcelCollection thr;
        thr.add<std::string>("thr.wcc_host_ip") = "127.0.0.1";
        thr.add<std::string>("thr.wcc_host_port") = std::to_string(wccPort);
        // After the defaults, so that a tweak can overwrite them, and before the replies are set
        // from the two collections.
        if (tweak) {
            tweak(coding, thr);
        }
        config.on("getPropertyCollection").reply(std::make_pair(true, coding));
        config.on("getCategoryProperties").reply(thr);
        config.on("getAllPropertyCollections").reply(ConfigurationInterface::CollectionPairs{});
        for (const char* method : {"connectInternet", "disconnectInternet", "getInternetConnectionStatus"}) {
            // Done tells only that the call was accepted. No link status follows by itself; a test
            // that wants one sends the event.
            nad.on(method).replyDone();
        }
    }

    // Starts the program and waits until it has registered and activated.
    void start(const std::vector<std::string>& args) {
        // A failing ASSERT in launch() returns from launch() alone, so it has to be looked for
        // here before going on.
        ASSERT_NO_FATAL_FAILURE(launch(args));
        // Sent only after the registration has been seen, because a broadcast reaches those who
        // are connected at that moment.
        vigilux.broadcast(tarn::vigilux::VigiluxInterface::AllProgramsRegistered);
        ASSERT_TRUE(brisklet.waitForOutput("modules activated")) << brisklet.output();
    }
    // Starts the program and waits until it has registered.
    void launch(const std::vector<std::string>& args) {
        ASSERT_TRUE(
            brisklet.start(testkit::binary("telsg/src/brisklet"), args, {{"TARN_TIME_SCALE", "0.1"}}));
        ASSERT_TRUE(vigilux.waitFor("registerProgram", 1, std::chrono::seconds(20))) << brisklet.output();
    }

    void nadEvent(nad::ConnectionEvents::EventId id,
                  const std::function<void(util::ParcelCollection&)>& fill) {
        // The filling function runs here, before the broadcast, so it may refer to the caller's
        // locals.
        nad::ConnectionEvent ev(id);
        fill(ev.getParcels());
        nad.broadcast(ev);
    }

    // Members are destroyed in reverse order: first the process, then the fake services, and the
    // loop they run on last. Keep the loop first and the process at the end.
    testkit::LoopThread loop;
    testkit::FakeService<tarn::vigilux::VigiluxInterface> vigilux{loop};
    testkit::FakeService<ConfigurationInterface> config{loop};
    testkit::FakeService<NadAdapterInterface> nad{loop};
    testkit::FakeService<HuAdapterInterface> hu{loop};
    testkit::FakeService<WlanConfInterface> wlan{loop};
    testkit::FakeService<DiagnosticInterface> diagnostic{loop};
    testkit::DaemonProcess brisklet;
};

}  // namespace telsgtest
