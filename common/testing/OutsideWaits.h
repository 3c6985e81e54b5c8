// Every call of the daemons that can wait on something outside the process (a device, a pipe, a
// terminal, a file that may be a FIFO, a peer), the thread it runs on, and how it is bounded. None
// may wait without a bound on a loop thread or under a lock that a loop thread takes. A row whose
// sweep is named is run by that daemon's sweep: its other end stops taking or giving (a full pipe, a
// held terminal, a paused device, a FIFO), and the loop must still answer within a second. Files
// that the daemons store are read and written through the file layer and have a sweep of their own;
// they are not listed here. The rows of the RPC framework are run by the framework's own sweep (its
// tests in common/armi), not by a daemon's.
#pragma once

namespace testkit {

struct OutsideWait {
    const char* daemon;  // "every daemon" for the shared layers
    const char* call;    // the call, and what it waits on
    const char* thread;  // the thread it runs on
    const char* bound;   // how the wait is bounded, or what still holds
    const char* sweep;   // the case of the daemon's sweep that stalls it; "" when none (see bound)
};

inline constexpr OutsideWait kOutsideWaits[] = {
    {"every daemon", "log layer: console copy of a line on file descriptor 1 or 2 (a terminal, a pipe)",
     "any thread, the loop included, under the log's lock",
     "non-blocking writer: 100 ms for the first line the console does not take, none after it until it takes "
     "one again; dropped lines are counted",
     "console held"},
    {"every daemon", "log layer: the lines of the signal handlers and the forwarding thread on fd 2",
     "signal handlers, the log layer's forwarding thread", "non-blocking writer, at most 1 s a record", ""},
    {"every daemon", "log layer: the start's test line on a standard error kept as it is (fd 2)",
     "main thread", "the console copy's non-blocking writer", "console held at start"},
    {"every daemon", "libdlt: a line to the DLT daemon's FIFO, and libdlt's own messages",
     "any thread (the main thread at registration), under the log's lock",
     "libdlt writes its FIFO without blocking and buffers what the daemon does not take; its own messages, "
     "which "
     "it printed on standard output with a blocking write, are dropped",
     "console held at start"},
    {"vigilux", "syslog(): a line to /dev/log (a datagram socket) as the log's destination",
     "any thread, the loop included, under the log's lock",
     "none: glibc's syslog sends blocking; a syslog daemon that stops reading holds the thread", ""},
    {"marlend", "ring-tone file load (setRingtonePath4Hu, playRingtoneOnHu)", "loop",
     "regular files only, opened without blocking (a FIFO, a folder or a device is refused)",
     "ring file FIFO"},
    {"marlend", "ring-tone player: ALSA open, write, drain, pause, resume and close of the sound device",
     "the player's own thread",
     "the loop only sets requests and wakes the player; the end waits at most 500 ms for it",
     "sound card stalls"},
    {"marlend", "ring-tone player: ALSA's file device writing into a pipe (the PC run's sink)",
     "the player's own thread",
     "as above: a write inside ALSA is the player's, and the end does not wait for it",
     "file device pipe full"},
    {"marlend", "handset control line: open and write of /dev/tarn/bthctrl/enable", "loop (activation)",
     "opened without blocking: a FIFO without a reader is refused", "handset enable line FIFO"},
    {"marlend", "audio route: open and write of /dev/tarn/audioroute/config", "loop",
     "opened read-write, which does not wait for a FIFO's other end; the write fails on one",
     "route file FIFO"},
    {"marlend", "handset cradle: serial port writes and reads", "loop",
     "asio's asynchronous operations on a non-blocking descriptor", "cradle port held"},
    {"marlend", "Broadcom controller bring-up (ReconfigureBtChip): UART writes and reads, reset line",
     "loop (activation, inside the kit's radio start)",
     "reads wait at most 1 s each and the steps sleep; a write the UART does not take is retried at once "
     "without a bound, and the reset line is opened blocking",
     ""},
    {"marlend", "the kit's UART and serial-port links", "the kit's UART receive and stack threads",
     "threads of their own; the loop is reached by posted closures", ""},
    {"dovrel", "CSR controller bring-up (bcsp_link): UART reads and writes, reset line",
     "loop (activation, inside the kit's radio start), then the link's receive thread",
     "UART opened non-blocking; the bring-up's steps sleep and wait for answers on the loop, and the reset "
     "line is opened blocking (a FIFO without a reader holds it)",
     ""},
    {"kelvane", "modem serial ports and multiplexer", "the modem engine's service and reader threads",
     "ports opened non-blocking", ""},
    {"kelvane", "SIM-detect line", "the SIM-presence monitor's thread", "opened non-blocking", ""},
    {"wickmor", "the vehicle link /dev/rpmsg0: reads and writes", "loop",
     "a non-blocking descriptor; what the device does not take waits in a bounded queue (a state message "
     "replaces its unsent predecessor, at most 64 answers, the rest refused), and a link that takes nothing "
     "for 3 s is closed and opened again; after the loop has ended, the last messages are flushed within a "
     "bound",
     "vehicle link takes nothing"},
    {"wickmor", "the files \"release\" and \"version\" in the working directory (sendAppVersionInfo)",
     "loop (activation)",
     "regular files only, opened without blocking and read only when they hold at most 4096 bytes: a FIFO, a "
     "folder or a larger file counts as missing (logged)",
     "version files FIFO or too large"},
    {"wickmor", "its proxies' connects to marlend, kelvane, lumidor and optivault",
     "loop (activation; the head-unit adapter's again on a request)",
     "the RPC framework's connect, which never waits: a service whose accept queue is full refuses at once, "
     "and the activation fails as without that service",
     "service accept queue full"},
    {"optivault", "variant coding record /dev/tarn/variant-coding", "main thread before the loop serves",
     "opened blocking: a FIFO without a writer holds the start", ""},
    {"lumidor", "wpa_supplicant's control socket", "loop", "asio's asynchronous datagram operations", ""},
    {"brisklet", "the mobile-data counters /sys/class/net/usb0/statistics/rx_bytes and tx_bytes",
     "main thread at the start, then the loop (every second)",
     "regular (and sysfs) files only, opened without blocking, at most 32 bytes read: a FIFO or a longer "
     "file "
     "counts as no counter (logged once)",
     "data counter FIFO or too long"},
    {"brisklet", "the head unit's TCP clients of the telephone and provider services",
     "loop (the broker's thread)",
     "the broker's asynchronous reads and writes: each connection's queue of writes holds at most 4 MiB "
     "(closed beyond), and what its messages still arriving hold is bounded by the server's budget",
     "head unit stops reading"},
    {"brisklet", "the WCC peer (TCP)", "loop",
     "asynchronous connect (given up after 10 s), reads and writes; the peer's requests are not read while "
     "1 KiB of answers waits for it, and the link is dropped beyond 16 KiB",
     "WCC peer stops reading"},
    {"brisklet", "its proxies' connects to wickmor, optivault, marlend, lumidor and kelvane",
     "loop (activation)",
     "the RPC framework's connect, which never waits: a service whose accept queue is full refuses at once, "
     "and the activation fails as without that service",
     "service accept queue full"},
    {"every daemon", "the RPC framework: writes to a peer (a service's replies and events, a proxy's calls)",
     "loop",
     "asynchronous writes; a peer holds at most 4 MiB that its socket has not taken (one longer message when "
     "nothing waits): a write beyond it ends the connection as a lost one (logged; the calls on it complete "
     "with error 103)",
     ""},
    {"every daemon", "the RPC framework: reads from a peer", "loop",
     "asynchronous reads; a message still arriving is held up to the frame's limit (16 MiB)", ""},
    {"every daemon", "the RPC framework: a proxy's connect to its service (open)", "loop",
     "connected without waiting: at once, or refused (EAGAIN) while the service's accept queue is full", ""},
};

}  // namespace testkit
