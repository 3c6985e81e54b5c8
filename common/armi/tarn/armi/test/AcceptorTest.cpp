/*
 * Runs a local socket acceptor against real client transports on one event loop and checks
 * accepting, shutdown and bind failures. Listeners record accepted clients, received bodies and
 * errors, while the tests drive the loop with runUntil or runFor and then compare the records.
 * Nearly all tests bind the same path, so each must leave no socket file behind for the next. A
 * listener has to outlive the acceptor or client that points to it, which the declaration order
 * takes care of.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tarn/armi/AsioLocalSocketAcceptor.h"
#include "tarn/armi/AsioLocalSocketClientTransport.h"
#include "tarn/armi/test/SocketFixture.h"
#include "util/SysPath.h"

using armitest::RecordingListener;
using armitest::ServerListener;
using tarn::armi::AsioLocalSocketAcceptor;
using tarn::armi::AsioLocalSocketClientTransport;
using Strings = std::vector<std::string>;

namespace {

const std::string kPath = "/tmp/ArmiTest_Acceptor";

class AcceptorTest : public armitest::SocketTest {
protected:
    // The listener is set before open(), so it is in place when the first client arrives.
    void start(AsioLocalSocketAcceptor& acceptor) {
        acceptor.m_listener = &server;
        acceptor.open();
    }

    ServerListener server;
};

TEST_F(AcceptorTest, ServesSeveralClientsEachWithItsOwnReplies) {
    server.onBody = [](tarn::armi::Transport& t, const std::string& body) {
        armitest::writeFrame(t, "re:" + body);
    };
    AsioLocalSocketAcceptor acceptor(io, kPath);
    start(acceptor);
    // Declared before the clients, and so destroyed after them, because each client holds a raw
    // pointer to its listener.
    std::vector<std::unique_ptr<RecordingListener>> listeners;
    std::vector<std::unique_ptr<AsioLocalSocketClientTransport>> clients;
    for (int i = 0; i < 3; ++i) {
        listeners.push_back(std::make_unique<RecordingListener>());
        clients.push_back(std::make_unique<AsioLocalSocketClientTransport>(io, kPath));
        clients[i]->m_listener = listeners[i].get();
        ASSERT_TRUE(clients[i]->open());
    }
    for (int round = 0; round < 2; ++round) {
        // Clients write in the reverse of their connection order, so replies handed out by order
        // of arrival would reach the wrong client.
        for (int i = 2; i >= 0; --i) {
            armitest::writeFrame(*clients[i], std::to_string(i) + "/" + std::to_string(round));
        }
    }
    ASSERT_TRUE(runUntil([&] {
        for (auto& l : listeners) {
            if (l->bodies.size() < 2) {
                return false;
            }
        }
        return true;
    }));
    // Client 1, for example, must see exactly "re:1/0" and then "re:1/1".
    for (int i = 0; i < 3; ++i) {
        std::string n = std::to_string(i);
        EXPECT_EQ(listeners[i]->bodies, (Strings{"re:" + n + "/0", "re:" + n + "/1"}));
    }
    EXPECT_EQ(server.clients.size(), 3u);
    EXPECT_TRUE(server.acceptErrors.empty());
}

// Closing or destroying the acceptor ends accepting without error and takes its socket
// file away: a peer then finds no file (ENOENT), not a socket that refuses.
TEST_F(AcceptorTest, StoppingEndsAcceptingAndRemovesTheSocketFile) {
    // The file is looked up under the path that sysPath returns for kPath, not under kPath itself.
    const std::string file = util::sysPath(kPath);
    for (bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroyed" : "closed");
        // A fresh listener per pass, so errors of the first pass cannot show up in the second.
        ServerListener listener;
        auto acceptor = std::make_unique<AsioLocalSocketAcceptor>(io, kPath);
        acceptor->m_listener = &listener;
        acceptor->open();
        EXPECT_TRUE(acceptor->isOpen());
        EXPECT_EQ(access(file.c_str(), F_OK), 0);
        if (destroy) {
            acceptor.reset();
        } else {
            acceptor->close();
            EXPECT_FALSE(acceptor->isOpen());
        }
        EXPECT_NE(access(file.c_str(), F_OK), 0);
        // Gives the loop time to run the handler of the cancelled accept, which must not surface
        // as an accept error.
        runFor(std::chrono::milliseconds(30));
        EXPECT_TRUE(listener.acceptErrors.empty());

        RecordingListener l;
        AsioLocalSocketClientTransport client(io, kPath);
        client.m_listener = &l;
        EXPECT_FALSE(client.open());
        // 2 is ENOENT; a socket file left without a listener would give ECONNREFUSED instead.
        EXPECT_EQ(l.events, Strings{"error 2"});
    }
}

// An acceptor whose bind failed leaves the file that is in the way alone.
TEST_F(AcceptorTest, AcceptorThatDidNotBindRemovesNoFileLater) {
    AsioLocalSocketAcceptor acceptor(io, kPath);
    const std::string file = util::sysPath(kPath);
    {
        // An ordinary file at the path is enough to make bind fail.
        std::FILE* f = std::fopen(file.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    acceptor.m_listener = &server;
    EXPECT_THROW(acceptor.open(), std::system_error);
    // Closing after the failed open must not unlink a file this acceptor did not create.
    acceptor.close();
    EXPECT_EQ(access(file.c_str(), F_OK), 0);
    // Cleared by hand, since otherwise the next test on this path could not bind.
    std::remove(file.c_str());
}

TEST_F(AcceptorTest, RestartedServerBindsItsPathAgain) {
    auto first = std::make_unique<AsioLocalSocketAcceptor>(io, kPath);
    start(*first);
    first.reset();
    // Lets handlers left over from the first acceptor run before the path is bound again.
    runFor(std::chrono::milliseconds(20));
    AsioLocalSocketAcceptor second(io, kPath);
    start(second);
    RecordingListener l;
    AsioLocalSocketClientTransport client(io, kPath);
    client.m_listener = &l;
    EXPECT_TRUE(client.open());
    // A connect succeeds as soon as the kernel queues it, so only the recorded client proves that
    // the second acceptor really accepts.
    ASSERT_TRUE(runUntil([&] { return server.clients.size() == 1; }));
}

// Catches by hand rather than with EXPECT_THROW because the text matters too: what() must begin
// with the name of the failed step. rfind with position 0 matches only at the start.
TEST_F(AcceptorTest, BindFailureThrows) {
    AsioLocalSocketAcceptor acceptor(io, "/tmp/no-such-dir/ArmiTest_Acceptor");
    acceptor.m_listener = &server;
    try {
        acceptor.open();
        ADD_FAILURE();
    } catch (const std::system_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("bind", 0), 0u) << e.what();
    }
}

// The listener sits outside the inner scope, so it is still alive when the cancelled accept
// completes after the acceptor is gone. The count is checked after the loop has run, which would
// also reveal a second, late report.
TEST_F(AcceptorTest, DestroyedWithAPendingAcceptReportsDeleteOnce) {
    struct DeleteCounter : ServerListener {
        void onDelete(tarn::armi::Acceptor&) override { ++deletes; }
        int deletes = 0;
    } listener;
    {
        AsioLocalSocketAcceptor acceptor(io, kPath);
        acceptor.m_listener = &listener;
        acceptor.open();
    }
    runFor(std::chrono::milliseconds(30));
    EXPECT_EQ(listener.deletes, 1);
    EXPECT_TRUE(listener.acceptErrors.empty());
}

}  // namespace
