/*
 * Runs one session with the module: checks the settings, opens the port at 115200, makes sure the
 * module answers, and then prints its version, switches its USB mode or uploads an image. For an
 * upload, prepareImage() leaves the file positioned at the first image byte and puts checksum and
 * length into a 1024-byte header, which transfer() uses for the update command and the block
 * transfer. check_result() then reads the verdict, and only a successful one leads to
 * waitForRestart(). Settings and image are checked before AT+UFWUPD is sent, since after it the
 * module expects blocks, not commands.
 */
#include "tools/radioflash/Updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>

#include "tools/radioflash/Interrupt.h"
#include "tools/radioflash/Output.h"
#include "tools/radioflash/Serial.h"
#include "tools/radioflash/Xmodem.h"
#include "util/TimeScale.h"

namespace radioflash {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Both offsets below are relative to the header's start: 32 checksum characters at bytes 20 to 51,
// the image length in the last four bytes, 1020 to 1023.
constexpr size_t kHeaderSize = 1024;
constexpr size_t kMd5Offset = 20;
constexpr size_t kMd5Length = 32;
constexpr size_t kCountOffset = 1020;
constexpr size_t kVersionSize = 64;

using Header = std::array<uint8_t, kHeaderSize>;

void pause(std::chrono::milliseconds d) {
    util::sleepFor(d);
}

int waitMs(std::chrono::milliseconds d) {
    return static_cast<int>(util::scaled(d).count());
}

uint32_t headerCount(const Header& h) {
    // Little-endian whatever the host's byte order: the bytes 88 13 00 00 (hex) give 0x1388, which
    // is 5000. prepareImage() writes the same order for a plain image.
    return static_cast<uint32_t>(h[kCountOffset]) | (static_cast<uint32_t>(h[kCountOffset + 1]) << 8) |
           (static_cast<uint32_t>(h[kCountOffset + 2]) << 16) |
           (static_cast<uint32_t>(h[kCountOffset + 3]) << 24);
}

// Positions the file and fills the header; returns 0 or an exit status.
int prepareImage(const Settings& s, int fileFd, Header& header) {
    struct stat st {};
    if (fstat(fileFd, &st) != 0) {
        systemError("File open");
        return kStatusUsage;
    }
    off_t size = st.st_size;
    // An offset equal to the size passes and, for a plain image, gives a length of 0.
    if (static_cast<off_t>(s.file_offset) > size) {
        message("ERROR: offset %u beyond end of file (%lld bytes)\n", s.file_offset,
                static_cast<long long>(size));
        return kStatusUsage;
    }
    if (lseek(fileFd, static_cast<off_t>(s.file_offset), SEEK_SET) < 0) {
        systemError("File open");
        return kStatusUsage;
    }
    header.fill(0);
    if (s.file_format == 1) {
        if (read(fileFd, header.data(), header.size()) != static_cast<ssize_t>(header.size())) {
            message("ERROR: can not read firmware header\n");
            return kStatusUsage;
        }
        // Checked before the update command puts the module into update mode.
        const long long held =
            static_cast<long long>(size) - s.file_offset - static_cast<long long>(kHeaderSize);
        // For a 6040-byte container at offset 16, held is 6040 - 16 - 1024 = 5000: a count of 5000
        // passes, 5001 is refused.
        if (headerCount(header) > held) {
            message("ERROR: container truncated: its header announces %u bytes, the file holds %lld\n",
                    headerCount(header), held);
            return kStatusUsage;
        }
        return 0;
    }
    // Copies exactly 32 characters without looking at the string's length; runUpdater() has
    // already refused a checksum of any other size for this format.
    std::memcpy(header.data() + kMd5Offset, s.checksum.data(), kMd5Length);
    uint32_t count = static_cast<uint32_t>(size - static_cast<off_t>(s.file_offset));
    for (int i = 0; i < 4; ++i) {
        header[kCountOffset + i] = static_cast<uint8_t>(count >> (8 * i));
    }
    return 0;
}

void switchSpeed(int fd) {
    // The command has to go out at the old speed; the port follows only after OK, so a refusal
    // leaves it at 115200.
    if (send_at_cmd_wait_result(fd, "AT+IPR=921600\r\n") != AtResult::kOk) {
        message("speed change refused, staying at 115200\n");
        return;
    }
    pause(milliseconds(100));
    set_serial_port_speed(fd, B921600);
    for (int i = 0; i < 3; ++i) {
        send_at_cmd_wait_result(fd, "AT\r\n");
    }
}

// Sends the update command and the image; false when either fails.
bool transfer(int fd, int fileFd, const Header& header) {
    std::string command =
        "AT+UFWUPD=" + std::string(header.begin() + kMd5Offset, header.begin() + kMd5Offset + kMd5Length) +
        "\r\n";
    detail("starting update [%s]\n", command.c_str());
    // Drops old input, where a left-over 'C' would pass for the receiver's ping.
    tcflush(fd, TCIOFLUSH);
    InterruptScope scope;  // from here on the module may be in update mode
    if (!writeAll(fd, command.data(), command.size())) {
        systemError("Error while sending AT+UFWUPD!");
        return false;
    }
    if (xymodem_send(fd, fileFd, headerCount(header), true)) {
        return true;
    }
    // Reached for a caught signal as well, since xymodem_send() returns false for it like for any
    // other failure.
    xymodem_cancel(fd);
    return false;
}

void reconfigure(int fd, const char* const* commands) {
    message("reconfiguring modem\n");
    for (const char* const* c = commands; *c != nullptr; ++c) {
        send_at_cmd_wait_result(fd, *c);
        pause(milliseconds(10));
    }
    send_at_cmd_wait_result(fd, "AT+CFUN=1,1\r\n");
    message("done\n");
    pause(util::scaled(seconds(1)));
}

// Waits for the module to come back after the update; false when it never answers.
bool waitForRestart(const Settings& s) {
    pause(util::scaled(seconds(10)));
    for (int attempt = 0; attempt < 60; ++attempt) {
        pause(util::scaled(seconds(1)));
        // The port is opened afresh on each attempt, because a restarting module can take its
        // device node away; a failure to open just uses up one of the 60 attempts.
        int fd = open_serial(s.port, B115200);
        if (fd < 0) {
            continue;
        }
        detail("checking modem:");
        tcflush(fd, TCIOFLUSH);
        if (send_at_cmd_wait_result(fd, "ATE0\r\n") == AtResult::kFailed) {
            close(fd);
            continue;
        }
        std::string version;
        send_at_cmd_wait_result(fd, "AT+CGMR\r\n", &version, kVersionSize);
        message("Update finished, new firmware version: %s\n", version.c_str());
        static const char* const commands[] = {"AT+UUSBCONF=13\r\n", "AT+UBMCONF=2\r\n", "AT+UDCONF=50,1\r\n",
                                               nullptr};
        reconfigure(fd, commands);
        close(fd);
        return true;
    }
    return false;
}

}  // namespace

bool check_result(int fd) {
    // Reads must return at once when nothing is there, so that the waiting is done by
    // waitReadable() and counted in emptyPolls.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    message("\nWait for result...\n<<");
    std::string text;
    bool success = false;
    int emptyPolls = 0;
    // Each poll yields at most one byte, so the loop ends after 100 bytes or ten empty polls in
    // total, whichever comes first; emptyPolls is not reset by a byte. The acknowledgement of EOT,
    // which xymodem_send() does not read, counts among the bytes.
    for (int polls = 0; polls < 100; ++polls) {
        unsigned char c = 0;
        const ReadResult got = readByte(fd, c);
        if (got == ReadResult::kError) {
            systemError("Can not read the result");
            break;
        }
        if (got == ReadResult::kByte) {
            if (text.size() < 100) {
                text += static_cast<char>(c);
            }
            if (text.find("ERROR") != std::string::npos) {
                break;
            }
            if (text.find("REBOOT") != std::string::npos) {
                success = true;
                break;
            }
            continue;
        }
        if (++emptyPolls >= 10) {
            break;
        }
        waitReadable(fd, waitMs(seconds(1)));
    }
    message("%s\n", text.c_str());
    return success;
}

int runUpdater(const Settings& s) {
    if (s.port.empty()) {
        message("ERROR: please specify serial port!\n");
        return kStatusUsage;
    }
    if (s.mode == Mode::kUpdate) {
        if (s.file.empty()) {
            message("ERROR: please specify file for upload!\n");
            return kStatusUsage;
        }
        if (s.file_format == 0 && s.checksum.empty()) {
            message("ERROR: please specify checksum\n");
            return kStatusUsage;
        }
        if (s.file_format == 0 && s.checksum.size() != kMd5Length) {
            message("ERROR: wrong md5 check sum\n");
            return kStatusUsage;
        }
    }
    int fd = open_serial(s.port, B115200);
    if (fd < 0) {
        systemError("Can not open serial port");
        return kStatusUsage;
    }
    if (send_at_cmd_wait_result(fd, "ATE0\r\n") == AtResult::kFailed) {
        message("Can not communicate with modem, exiting\n");
        close(fd);
        return kStatusNoModule;
    }
    detail("found module, checking firmware version\n");
    std::string version;
    send_at_cmd_wait_result(fd, "AT+CGMR\r\n", &version, kVersionSize);
    if (s.mode == Mode::kVersionOnly) {
        // Goes to stdout directly rather than through message(), so the version is printed there
        // even with output sent to syslog.
        std::printf("%s\n", version.c_str());
        close(fd);
        return kStatusOk;
    }
    if (s.mode == Mode::kUsbDefault) {
        static const char* const commands[] = {"AT+UUSBCONF=3\r\n", nullptr};
        reconfigure(fd, commands);
        close(fd);
        return kStatusOk;
    }
    if (s.changeSpeed) {
        switchSpeed(fd);
    }
    int fileFd = open(s.file.c_str(), O_RDONLY);
    if (fileFd < 0) {
        // Saved first, since systemError() may change errno; a missing file (ENOENT, 2) gives 254.
        int error = errno;
        systemError("File open");
        close(fd);
        return 256 - error;
    }
    Header header{};
    int status = prepareImage(s, fileFd, header);
    if (status != 0) {
        close(fileFd);
        close(fd);
        return status;
    }
    bool ok = transfer(fd, fileFd, header);
    close(fileFd);
    // Looked at only after transfer() has returned, when its InterruptScope has ended and any
    // cancel it sent has gone out.
    if (const int sig = caughtSignal()) {
        std::raise(sig);  // ends the program as the signal asked, now that the module knows
    }
    // Short-circuits: after a failed transfer there is no verdict to read.
    ok = ok && check_result(fd);
    close(fd);
    message("%s\n", ok ? "Update successful." : "Update failed!");
    if (!ok) {
        return kStatusUpdateFailed;  // no new firmware to wait for
    }
    if (s.waitForUpdateResult && !waitForRestart(s)) {
        message("ERROR: modem did not come back after the update\n");
        return kStatusNoModule;
    }
    return kStatusOk;
}

}  // namespace radioflash
