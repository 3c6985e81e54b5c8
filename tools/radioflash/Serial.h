#pragma once

#include <termios.h>

#include <cstddef>
#include <string>

#include "util/TimeScale.h"

namespace radioflash {

// Opens the serial device (a system path) raw, non-blocking, with RTS/CTS; -1 on failure.
int open_serial(const std::string& port, speed_t speed);
// Changes the speed of an open port and discards pending data.
bool set_serial_port_speed(int fd, speed_t speed);

// Waits until the port is readable; false after `ms` milliseconds without data.
bool waitReadable(int fd, int ms);
// Reads one byte if one is there: kByte, kNone (nothing yet), or kError with errno set (the port
// is gone).
enum class ReadResult { kByte, kNone, kError };
ReadResult readByte(int fd, unsigned char& byte);
// Writes all bytes, waiting up to about a second for room; false on a short write.
bool writeAll(int fd, const void* data, size_t length);

// One response line without CR and LF, at most 63 characters; what came before 100 empty polls,
// a read error or the deadline (of the seam's clock), whichever is first.
size_t read_until_lf(int fd, std::string& line, util::Clock::time_point deadline);

enum class AtResult { kFailed, kOk, kError };

// Sends a command and reads lines up to "OK" or "ERROR"; the last other line goes to `buffer`. An
// exchange without either within 10 s (scaled) fails, whatever the module sends meanwhile.
AtResult send_at_cmd_wait_result(int fd, const char* command, std::string* buffer = nullptr, size_t size = 0);

}  // namespace radioflash
