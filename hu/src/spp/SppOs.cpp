// The operating-system hooks of the kit's serial-port ports: the recursive device lock, the
// wake-up descriptor and the access to the port's two rings.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "bluesdk/spp.h"
#include "util/tarn_time.h"

namespace {

// Saturates instead of wrapping: 70000 becomes 65535, where a bare cast would give 4464.
uint16_t clamp16(uint32_t value) {
    return static_cast<uint16_t>(std::min<uint32_t>(value, 0xFFFF));
}

class Lock {
public:
    explicit Lock(SppOsDev* os) : m_os(os) { SPPOS_LockDev(m_os); }
    ~Lock() { SPPOS_UnlockDev(m_os); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    SppOsDev* m_os;
};

}  // namespace

extern "C" {

BtStatus SPPOS_devOsInit(SppOsDev* os) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // Recursive, so that a thread already holding the lock can call SPPOS_isDataAvailable or
    // SPPOS_Ioctl, which lock again.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    const int rc = pthread_mutex_init(&os->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc != 0) {
        return BT_STATUS_FAILED;
    }
    // An open descriptor is kept, so the owner must set waitFd to a negative value before the
    // first call.
    if (os->waitFd < 0) {
        os->waitFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    return os->waitFd >= 0 ? BT_STATUS_SUCCESS : BT_STATUS_FAILED;
}

BtStatus SPPOS_devOsdeinit(SppOsDev* os) {
    if (os->waitFd >= 0) {
        ::close(os->waitFd);
        // Marks the descriptor as gone, so that a later init creates a new one instead of keeping
        // a closed number.
        os->waitFd = -1;
    }
    pthread_mutex_destroy(&os->mutex);
    return BT_STATUS_SUCCESS;
}

void SPPOS_LockDev(SppOsDev* os) {
    pthread_mutex_lock(&os->mutex);
}

void SPPOS_UnlockDev(SppOsDev* os) {
    pthread_mutex_unlock(&os->mutex);
}

BtStatus SPPOS_Wait(SppOsDev* os, uint16_t ms) {
    // The end time is fixed once, so a poll repeated after a signal waits only for the remainder,
    // not the full ms again.
    const uint64_t deadline = tarn_time_now_ms() + ms;
    for (;;) {
        const uint64_t now = tarn_time_now_ms();
        pollfd fd{os->waitFd, POLLIN, 0};
        const int rc = ::poll(&fd, 1, now >= deadline ? 0 : static_cast<int>(deadline - now));
        if (rc < 0 && errno == EINTR) {
            continue;
        }
        if (rc <= 0) {
            return BT_STATUS_FAILED;
        }
        uint64_t count = 0;
        // Reading resets the counter, so several resumes before a wait give one wake-up. A resume
        // that comes before the wait is not lost. The descriptor does not block: if another waiter
        // emptied it first, the read fails and so does the wait.
        return ::read(os->waitFd, &count, sizeof count) == sizeof count ? BT_STATUS_SUCCESS
                                                                        : BT_STATUS_FAILED;
    }
}

void SPPOS_Resume(SppOsDev* os) {
    const uint64_t one = 1;
    // Only an interrupted write is repeated. A full counter also fails, but then the descriptor is
    // readable already and the waiter wakes anyway.
    while (::write(os->waitFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

BtStatus SPPOS_Ioctl(SppOsDev* os, uint16_t function, void* arg) {
    (void)function;
    (void)arg;
    Lock lock(os);
    return BT_STATUS_SUCCESS;
}

BtStatus SPPOS_ReadBuf(SppOsDev* os, uint8_t* buffer, uint16_t* len) {
    // A null buffer discards instead of copying: with *len 100 and 40 bytes held, 40 are deleted
    // and *len becomes 40.
    if (buffer != nullptr) {
        *len = clamp16(RING_ReadData(os->rxRing, buffer, *len));
    } else {
        *len = clamp16(std::min<uint32_t>(*len, RING_DataLen(os->rxRing)));
        RING_BufDelete(os->rxRing, *len);
    }
    return BT_STATUS_SUCCESS;
}

BtStatus SPPOS_WriteBuf(SppOsDev* os, const uint8_t* buffer, uint16_t* len) {
    *len = clamp16(RING_WriteData(os->txRing, buffer, *len));
    return BT_STATUS_SUCCESS;
}

BtStatus SPPOS_DevRx(SppOsDev* os, const uint8_t* buffer, uint16_t* len) {
    *len = clamp16(RING_WriteData(os->rxRing, buffer, *len));
    return BT_STATUS_SUCCESS;
}

void SPPOS_DevTx(SppOsDev* os, uint8_t** buffer, uint16_t* len) {
    uint32_t held = 0;
    // Lends a pointer into the transmit ring without removing anything. The bytes stay there until
    // SPPOS_ReturnBuf deletes the number actually sent.
    RING_GetDataPtr(os->txRing, buffer, &held);
    *len = clamp16(held);
}

void SPPOS_ReturnBuf(SppOsDev* os, uint16_t len) {
    RING_BufDelete(os->txRing, len);
}

uint16_t SPPOS_RxBytes(SppOsDev* os) {
    return clamp16(RING_DataLen(os->rxRing));
}

uint16_t SPPOS_RxFree(SppOsDev* os) {
    return clamp16(RING_FreeSpace(os->rxRing));
}

void SPPOS_FlushRx(SppOsDev* os) {
    RING_BufFlush(os->rxRing);
}

void SPPOS_FlushTx(SppOsDev* os) {
    RING_BufFlush(os->txRing);
}

uint16_t SPPOS_isDataAvailable(SppOsDev* os) {
    // Locks for itself, whereas SPPOS_RxBytes and the other plain ring accessors leave the locking
    // to their caller.
    Lock lock(os);
    return SPPOS_RxBytes(os);
}

uint16_t SPPOS_getWriteFree(SppOsDev* os) {
    return clamp16(RING_FreeSpace(os->txRing));
}

}  // extern "C"
