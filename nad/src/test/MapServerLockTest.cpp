// The message server uses a box of the store only under the library lock it took before asking
// for the box: the store may free its boxes whenever the library lock is free. The program is
// linked with the store's box calls and the library lock wrapped (--wrap), so the wrappers see
// on the calling thread whether the lock was held from the box's lookup to its use.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "nad/gsmlib/gsm/gsm_mas.h"
#include "nad/gsmlib/platform/os_wrapp.h"
#include "nad/src/MapProxyServer.h"
#include "tarn/armi/AsioLocalSocketAcceptor.h"

namespace {

thread_local int t_depth = 0;
// Times this thread let go of the library lock completely.
thread_local unsigned t_releases = 0;

void released() {
    if (--t_depth == 0) {
        ++t_releases;
    }
}

ma_box_t g_box{};
bool g_heldAtLookup = false;
unsigned g_releasesAtLookup = 0;
int g_uses = 0;
bool g_heldThrough = false;

void used() {
    ++g_uses;
    g_heldThrough = g_heldAtLookup && t_depth > 0 && t_releases == g_releasesAtLookup;
}

}  // namespace

extern "C" {
void __real_osw_LibLock(void);
void __real_osw_LibUnlock(void);
void __real_osw_LibUnlockScope(int* unused);

void __wrap_osw_LibLock(void) {
    __real_osw_LibLock();
    ++t_depth;
}
void __wrap_osw_LibUnlock(void) {
    released();
    __real_osw_LibUnlock();
}
void __wrap_osw_LibUnlockScope(int* unused) {
    released();
    __real_osw_LibUnlockScope(unused);
}

ma_box_t* __wrap_gsm_GetBox(const char*) {
    g_heldAtLookup = t_depth > 0;
    g_releasesAtLookup = t_releases;
    return &g_box;
}
int __wrap_gsm_BoxLoad(ma_box_t*, int, int, ma_list_fn) {
    used();
    return 0;
}
int __wrap_gsm_BoxReLoad(ma_box_t*, ma_reload_fn) {
    used();
    return 0;
}
}

namespace {

using Request = std::function<void(MapProxyServer&, tarn::armi::Completion<util::Status>)>;

struct Case {
    const char* name;
    Request request;
};

class MapServerLock : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        int ready = 1;
        MapProxyServer::onMasReady(&ready);
        io.poll();
        io.restart();
        g_uses = 0;
        g_heldThrough = false;
    }

    tarn::armi::IoService io;
    tarn::armi::AsioLocalSocketAcceptor acceptor{io, MapServerInterface::nadServiceSocketPath};
    MapProxyServer server{acceptor, io};
};

TEST_P(MapServerLock, BoxIsUsedUnderTheLockItWasLookedUpUnder) {
    util::Status status = util::Status::failed;
    GetParam().request(server, [&](const util::Status& s, const tarn::armi::ErrorCode&) { status = s; });
    EXPECT_EQ(status, util::Status::pending);
    EXPECT_EQ(g_uses, 1);
    EXPECT_TRUE(g_heldThrough);
    EXPECT_EQ(t_depth, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, MapServerLock,
    ::testing::Values(Case{"FolderListing",
                           [](MapProxyServer& s, auto done) {
                               s.getFolderListing(MapServerInterface::FolderListingArgs(10, 0), done);
                           }},
                      Case{"MessagesListing",
                           [](MapProxyServer& s, auto done) {
                               map::GetMsgListingParams params;
                               params.folderName = "inbox";
                               params.maxListCount = 10;
                               s.getMessagesListing(params, done);
                           }},
                      Case{"UpdateInbox", [](MapProxyServer& s, auto done) { s.updateInbox(done); }}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
