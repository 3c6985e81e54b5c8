#include "telsg/src/MobileDataCounter.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "debug/OSW_debug.h"
#include "util/SysPath.h"
#include "util/tarn_file.h"

namespace {

// What is read of a counter file at most: a 64-bit count in decimal and its line end.
constexpr size_t kCounterLimit = 32;

// The count in the kernel's counter file, or 0 when there is none (no file, no number). What
// stands there is never waited on (a FIFO) nor read beyond the bound: such a file counts as none,
// logged once until the file reads again.
uint64_t readCounter(const char* systemPath, std::atomic<bool>& refusalLogged) {
    char* data = nullptr;
    size_t size = 0;
    int result = tarn_file_read_head(util::sysPath(systemPath).c_str(), kCounterLimit, &data, &size);
    if (result != 0) {
        int error = result > 0 ? EFBIG : errno;
        std::free(data);
        if (error != ENOENT && !refusalLogged.exchange(true)) {
            OSW_ERROR("%s not read: %s", systemPath,
                      error == EFBIG    ? "longer than a counter"
                      : error == EINVAL ? "not a regular file"
                                        : std::strerror(error));
        }
        return 0;
    }
    refusalLogged = false;
    const std::string line(data, size);
    std::free(data);
    errno = 0;
    char* end = nullptr;
    unsigned long long value = std::strtoull(line.c_str(), &end, 10);
    if (end == line.c_str() || errno != 0) {
        return 0;
    }
    return value;
}

std::atomic<bool> rxRefusalLogged{false};
std::atomic<bool> txRefusalLogged{false};

}  // namespace

uint64_t MobileDataCounter::readRxDataCounter() {
    return readCounter("/sys/class/net/usb0/statistics/rx_bytes", rxRefusalLogged);
}

uint64_t MobileDataCounter::readTxDataCounter() {
    return readCounter("/sys/class/net/usb0/statistics/tx_bytes", txRefusalLogged);
}

int64_t MobileDataCounter::getReceivedData() {
    return m_rx.amount(readRxDataCounter());
}

int64_t MobileDataCounter::getTransmittedData() {
    return m_tx.amount(readTxDataCounter());
}

void MobileDataCounter::startCounters() {
    m_rx.restart(readRxDataCounter());
    m_tx.restart(readTxDataCounter());
}

int64_t MobileDataCounter::Direction::amount(uint64_t reading) {
    if (reading == 0) {
        return 0;
    }
    if (reading < last) {
        // The counter started again from 0: keep what was counted up to its last reading.
        carried += last - start;
        start = 0;
    }
    last = reading;
    return static_cast<int64_t>(carried + (reading - start));
}

void MobileDataCounter::Direction::restart(uint64_t reading) {
    start = reading;
    last = reading;
    carried = 0;
}
