// A start on a damaged stored file while the file system fails at each of its steps: the file
// layer's steps (tarn_file_set_step_hook) are counted in a first run, then each in turn fails or
// ends the process there (a kill), with and without room for any write, with the names for kept
// copies free and with all of them taken and the next to oldest a folder that cannot go. After
// each run, and after a second start that nothing disturbs, the damaged original (or a copy of it)
// still exists and the oldest copy stays; after the second start a copy holds it, no two copies
// hold the same bytes and nothing but the file and its copies is left.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "testing/DaemonProcess.h"
#include "util/tarn_file.h"
#include "util/tarn_platform.h"

namespace testkit {

// While it exists: counts the file layer's steps that change the file system; with no room every
// write fails (ENOSPC); the step numbered at fails (EIO) or ends the process. Syncs count as done,
// so that the many starts cost little.
class FileSteps {
public:
    enum class Act { None, Fail, Kill };
    static constexpr int kKilled = 86;

    FileSteps(Act act, int at, bool room) : m_act(act), m_at(at), m_room(room) {
        tarn_file_set_step_hook(&FileSteps::hook, this);
        tarn_platform_set_sync_hook([](const char*, void*) { return 1; }, nullptr);
    }
    ~FileSteps() {
        tarn_platform_set_sync_hook(nullptr, nullptr);
        tarn_file_set_step_hook(nullptr, nullptr);
    }
    FileSteps(const FileSteps&) = delete;
    FileSteps& operator=(const FileSteps&) = delete;

    int count() const { return m_steps; }

private:
    static int hook(const char* step, const char*, void* arg) {
        auto* self = static_cast<FileSteps*>(arg);
        if (std::string(step) == "read") {
            return 0;
        }
        const int n = self->m_steps++;
        if (n == self->m_at && self->m_act == Act::Kill) {
            std::fflush(nullptr);
            _exit(kKilled);
        }
        if ((n == self->m_at && self->m_act == Act::Fail) ||
            (!self->m_room && std::string(step) == "write")) {
            errno = n == self->m_at ? EIO : ENOSPC;
            return -1;
        }
        return 0;
    }

    const Act m_act;
    const int m_at;
    const bool m_room;
    int m_steps = 0;
};

class DamagedStartSweep {
public:
    // path: the stored file as its owner names it; start: a start on it that also writes the file
    // once (0 when it ended well). A start that is killed runs in a forked copy of the test process,
    // and so does every start of an owner that keeps state in the process across starts (forked).
    DamagedStartSweep(std::string path, std::function<int()> start, bool forked = false)
        : m_path(std::move(path)), m_start(std::move(start)), m_forked(forked) {}

    void run(const std::string& damaged) {
        for (const bool full : {false, true}) {
            for (const bool room : {true, false}) {
                prepare(damaged, full);
                int steps = 0;
                ASSERT_TRUE(startOnce(FileSteps::Act::None, -1, room, &steps));
                for (int at = -1; at < steps; ++at) {
                    for (const auto act : {FileSteps::Act::Fail, FileSteps::Act::Kill}) {
                        if (at < 0 && act == FileSteps::Act::Kill) {
                            continue;
                        }
                        SCOPED_TRACE(std::string(full ? "every copy's name taken" : "names free") +
                                     (room ? ", room" : ", no room") +
                                     (at < 0                        ? ""
                                      : act == FileSteps::Act::Fail ? ", failing step "
                                                                    : ", killed at step ") +
                                     (at < 0 ? std::string() : std::to_string(at)));
                        prepare(damaged, full);
                        if (!startOnce(act, at, room, nullptr) || !expectKept(damaged, full, false) ||
                            !startOnce(FileSteps::Act::None, -1, true, nullptr) ||
                            !expectKept(damaged, full, true)) {
                            return;
                        }
                    }
                }
            }
        }
    }

private:
    // Kept copy number slot, under the file's own path or (bare) its name alone.
    std::string aside(int slot, bool bare = false) const {
        const std::string name = (bare ? base() : m_path) + TARN_FILE_ASIDE_SUFFIX;
        return slot == 0 ? name : name + "." + std::to_string(slot);
    }

    std::string directory() const {
        const size_t slash = m_path.rfind('/');
        return slash == std::string::npos ? std::string(".") : m_path.substr(0, slash);
    }

    std::string base() const { return m_path.substr(m_path.rfind('/') + 1); }

    // The regular file's bytes; none for anything else.
    static std::optional<std::string> bytesOf(const std::string& path) {
        char* data = nullptr;
        size_t size = 0;
        if (tarn_file_read(path.c_str(), &data, &size) != 0) {
            return std::nullopt;
        }
        std::string bytes(data, size);
        std::free(data);
        return bytes;
    }

    static std::string olderCopy(int slot) { return "an older copy " + std::to_string(slot); }

    // The damaged file alone, or with every name for a copy taken (the next to oldest a folder
    // that holds a file).
    void prepare(const std::string& damaged, bool full) {
        for (const auto& entry : std::filesystem::directory_iterator(directory())) {
            if (entry.path().filename().string().rfind(base(), 0) == 0) {
                std::filesystem::remove_all(entry.path());
            }
        }
        std::ofstream(m_path, std::ios::binary) << damaged;
        for (int slot = 0; full && slot < TARN_FILE_ASIDE_COPIES; ++slot) {
            if (slot == TARN_FILE_ASIDE_COPIES - 2) {
                mkdir(aside(slot).c_str(), 0700);
                std::ofstream(aside(slot) + "/inside") << olderCopy(slot);
            } else {
                std::ofstream(aside(slot), std::ios::binary) << olderCopy(slot);
            }
        }
    }

    // A start with the file system as asked; the steps it took go to steps.
    bool startOnce(FileSteps::Act act, int at, bool room, int* steps) {
        if (act != FileSteps::Act::Kill && !m_forked) {
            FileSteps hook(act, at, room);
            const int status = m_start();
            EXPECT_EQ(status, 0);
            if (steps != nullptr) {
                *steps = hook.count();
            }
            return status == 0;
        }
        DaemonProcess child;
        const std::function<int()>& start = m_start;
        EXPECT_TRUE(child.startFunction([&] {
            FileSteps hook(act, at, room);
            const int status = start();
            std::printf("\nsteps %d\n", hook.count());
            return status;
        }));
        const int status = child.waitExit(std::chrono::seconds(60));
        const bool ended = status == 0 || (act == FileSteps::Act::Kill && status == FileSteps::kKilled);
        EXPECT_TRUE(ended) << "status " << status << "\n" << child.output();
        const std::string out = child.standardOutput();
        if (steps != nullptr && out.rfind("\nsteps ") != std::string::npos) {
            *steps = std::atoi(out.c_str() + out.rfind("\nsteps ") + 7);
        }
        return ended;
    }

    bool expectKept(const std::string& damaged, bool full, bool settled) {
        std::map<std::string, int> copies;  // bytes -> how many copies hold them
        for (int slot = 0; slot < TARN_FILE_ASIDE_COPIES; ++slot) {
            if (const auto bytes = bytesOf(aside(slot))) {
                ++copies[*bytes];
            }
        }
        EXPECT_TRUE(copies.count(damaged) > 0 || (!settled && bytesOf(m_path) == damaged))
            << "the damaged original is gone";
        if (full) {
            EXPECT_EQ(bytesOf(aside(TARN_FILE_ASIDE_COPIES - 1)), olderCopy(TARN_FILE_ASIDE_COPIES - 1))
                << "the oldest copy";
            EXPECT_EQ(bytesOf(aside(TARN_FILE_ASIDE_COPIES - 2) + "/inside"),
                      olderCopy(TARN_FILE_ASIDE_COPIES - 2));
        }
        if (settled) {
            EXPECT_NE(bytesOf(m_path), damaged) << "the file is not written anew";
            for (const auto& [bytes, count] : copies) {
                EXPECT_EQ(count, 1) << "copies of the same bytes";
            }
            for (const auto& entry : std::filesystem::directory_iterator(directory())) {
                const std::string name = entry.path().filename().string();
                bool known = name == base();
                for (int slot = 0; slot < TARN_FILE_ASIDE_COPIES; ++slot) {
                    known = known || name == aside(slot, true);
                }
                EXPECT_TRUE(name.rfind(base(), 0) != 0 || known) << name << " left";
            }
        }
        return !::testing::Test::HasFailure();
    }

    const std::string m_path;
    const std::function<int()> m_start;
    const bool m_forked;
};

}  // namespace testkit
