// Every call of the daemons that can wait on something outside the process (a device, a pipe, a
// terminal, a file that may be a FIFO, a peer), the thread it runs on, and how it is bounded. None
// may wait without a bound on a loop thread or under a lock that a loop thread takes. A row whose
// sweep is named is run by that daemon's sweep (testing/OutsideWaitSweep.h; the shared layers' by
// marlend's program): its other end stops taking or giving (a full pipe, a held terminal, a paused
// device, a FIFO), and the loop must still answer within a second. Each row names a case of its own.
// Files that the daemons store are read and written through the file layer and have a sweep of their
// own; they are not listed here.
#pragma once

namespace testkit {

struct OutsideWait {
    const char* daemon;  // "every daemon" for the shared layers, "RPC framework" for its sockets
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
     "libdlt writes its FIFO without blocking and buffers what the daemon does not take; at exit it tries no "
     "more (its at-exit time-out is set to 0 before the registration); its own messages, which it printed on "
     "standard output with a blocking write, are dropped",
     "DLT daemon stops reading"},
    {"vigilux", "log destination: a line to the syslog daemon's socket /dev/log (a datagram socket)",
     "any thread, the loop included, under the log's lock and the destination's own",
     "sent without blocking: a line the daemon does not take at once is dropped and counted, and the next "
     "line it takes says how many",
     "syslog stops reading"},
    {"vigilux", "pre-execute command of a program (/bin/sh -c), waited for before the program starts",
     "main thread, which runs the loop, at the start",
     "3 s on the time seam's clock, then SIGTERM to the command's process group and SIGKILL 0.5 s later; "
     "the loop's ready handlers are served meanwhile",
     "pre-execute command never ends"},
    {"vigilux", "post-execute command of a program that ended, and of each program at the shutdown", "loop",
     "as the pre-execute command; a stop signal meanwhile waits for the end of the cycle",
     "post-execute command never ends"},
    {"vigilux", "a started program's report of a failed exec (a pipe from the child forked for it)",
     "main thread, which runs the loop, at the start",
     "3 s on the time seam's clock (the child's exec closes it at once); the loop's ready handlers "
     "are served meanwhile",
     "program stopped before its exec"},
    {"vigilux", "settings files (XML) read at the start", "main thread before the loop runs",
     "read whole through the file layer: regular files only, opened without blocking, at most 1 MiB; "
     "anything else ends the start",
     "settings file FIFO"},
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
    {"marlend", "Broadcom controller bring-up (ReconfigureBtChip): UART writes",
     "loop (activation, inside the kit's radio start)",
     "UART opened without blocking; a write the UART does not take waits for room (poll) within the "
     "command's 1 s on the time scale, then the bring-up ends as on a controller that does not answer",
     "controller stops taking"},
    {"marlend", "Broadcom controller bring-up: the reply to each command (UART reads)",
     "loop (activation, inside the kit's radio start)",
     "poll within the command's 1 s on the time scale; the first command not answered ends the bring-up",
     "controller stops answering"},
    {"marlend", "Broadcom controller bring-up: reset line (open and write of /dev/tarn/bthu/reset)",
     "loop (activation, inside the kit's radio start)",
     "opened without blocking: a FIFO without a reader is refused and the reset not pulsed",
     "reset line FIFO"},
    {"marlend", "Broadcom controller bring-up: close of the UART",
     "loop (activation, inside the kit's radio start)",
     "both queues are discarded first, so the close never waits for output that flow control holds",
     "output held at close"},
    {"marlend", "Broadcom controller bring-up: patch file and settings file (/dev/tarn/bthu/btconf.conf)",
     "loop (activation, inside the kit's radio start)",
     "regular files only, opened without blocking (a FIFO is refused as a missing file)",
     "bring-up file FIFO"},
    {"marlend", "the kit's UART port: writes (UART_Write) and close (UART_Shutdown)",
     "the thread that sends an HCI command (the loop: radio start, audio-path commands); the loop at the "
     "kit's end",
     "a write the UART takes nothing of is tried again every 20 ms for at most 500 ms, then fails; both "
     "queues are discarded before the close",
     "kit's line held"},
    {"marlend", "the kit's UART reader (poll of the port) and stack thread (poll of its timer and wake-up)",
     "the kit's UART receive and stack threads",
     "threads of their own: the reader waits without a bound, the stack thread up to 10 s, each on its own "
     "descriptors and under no lock (the reader takes the hardware lock, which no loop takes, only around "
     "its callbacks); the loop is reached by posted closures",
     ""},
    {"dovrel", "CSR controller bring-up (bcsp_link): UART writes, the link's acknowledgements among them",
     "loop (activation, inside the kit's radio start), and the link's receive thread, under the link's write "
     "lock",
     "UART opened non-blocking; a frame the UART does not take within 500 ms fails the attempt, and the lock "
     "is "
     "held no longer",
     "controller port held"},
    {"dovrel",
     "CSR controller bring-up: the chip's answers (link establishment, revision, PS keys, warm reset)",
     "loop (activation, inside the kit's radio start)",
     "19 link cycles of 100 ms; 1 s in all for each answer, whatever else the chip sends; the first key "
     "without an answer ends the attempt; three attempts: a chip that stops answering holds the loop 6.5 s "
     "at most",
     "controller never answers"},
    {"dovrel", "CSR controller bring-up: the reset line", "loop (activation)",
     "opened without blocking: a FIFO without a reader is refused", "reset line FIFO"},
    {"dovrel", "CSR controller bring-up: the PS-key files and the board configuration file",
     "loop (activation)",
     "regular files only, opened without blocking and read whole within a bound (1 MiB, 64 KiB): a FIFO, a "
     "folder or a device is refused",
     "controller file FIFO"},
    {"dovrel", "CSR controller bring-up: the close of the UART", "loop (activation)",
     "output is discarded first, so the close never waits for output that flow control holds; no sweep: the "
     "close of a pty never waits",
     ""},
    {"dovrel", "the kit's UART after the bring-up (port layer): writes, reads and close",
     "the kit's stack thread under the kit's lock, which the loop takes at kit calls; with the stand-in kit "
     "the loop itself writes HCI commands",
     "non-blocking port; a write the UART takes nothing of within 500 ms is given up; reads take what is "
     "there; the close discards output first",
     "kit UART held"},
    {"dovrel", "SIM access data socket /tmp/PhoneService_SapDataServer (kelvane)", "loop",
     "asio's asynchronous reads and writes; a peer that does not read holds 3 messages, later ones are "
     "dropped; the drain at a new SIM link reads only what is there; no sweep: nothing waits for the peer",
     ""},
    {"kelvane",
     "the modem library's ports: the AT ports and the multiplexer's port (serial lines), the remote-SIM "
     "port and the SIM access data socket",
     "the modem library's thread, under the library lock that the loop takes at every call; the "
     "multiplexer's reader thread",
     "opened without blocking; a read takes what is there, a write what the port takes (the multiplexer "
     "keeps the rest in its bounded backlog); by reading, the close of a real serial line (not a pty) "
     "waits up to the driver's closing time for output that flow control holds back",
     "modem port takes nothing"},
    {"kelvane", "SIM-detect line /dev/tarn/modem/sim-detect: the library's read of the SIM's presence",
     "the modem library's thread, under the library lock that the loop takes at every call",
     "opened without blocking; a FIFO, or a line that gives nothing, is a failed read (logged), and the "
     "simulated value stands in",
     "SIM-detect line FIFO"},
    {"kelvane",
     "SIM-present line /dev/tarn/modem/sim-present: the library's forwarding of the SIM's presence",
     "the modem library's thread, under the library lock that the loop takes at every call",
     "opened without blocking; a FIFO without a reader, or one that takes nothing, is a failed open or "
     "write (logged)",
     "SIM-present line FIFO"},
    {"kelvane", "the module's USB product id /sys/bus/usb/devices/1-1/idProduct: the library's crash monitor",
     "the modem library's thread, under the library lock that the loop takes at every call",
     "opened without blocking; a FIFO, or a file that gives nothing, is a failed read (logged)",
     "product id FIFO"},
    {"kelvane", "power line /dev/tarn/modem/pwron: the library's power-on pulse at its start and restart",
     "the modem library's thread, under the library lock that the loop takes at every call",
     "opened without blocking; a FIFO without a reader is a failed open (logged); the pulse's sleep lets "
     "go of the lock",
     "power line FIFO"},
    {"kelvane", "reset line /dev/tarn/modem/reset: the library's reset pulse at the multiplexer's start",
     "the modem library's thread, under the library lock that the loop takes at every call",
     "opened without blocking; a FIFO without a reader is a failed open (logged); the pulse's sleep (3 s) "
     "lets go of the lock",
     "reset line FIFO"},
    {"kelvane",
     "SIM-detect line /dev/tarn/modem/sim-detect: the SIM-presence monitor's watch, and the one-shot read "
     "of getLocalSimPresence and of the PIN re-entry",
     "the monitor's own thread; the loop",
     "opened without blocking, and read only when it is a file or a device (a FIFO is refused); the "
     "monitor waits in poll with its stop event",
     "SIM monitor line FIFO"},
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
     "opened without blocking and read with one pread of the record, which a FIFO or a terminal refuses "
     "(the defaults then)",
     "variant coding FIFO"},
    {"lumidor", "wpa_supplicant's control socket", "loop",
     "a non-blocking datagram socket: connect and send never wait (a full queue counts as wpa_supplicant "
     "lost), replies arrive asynchronously and each is awaited at most 5 s",
     "wpa_supplicant stops reading"},
    {"lumidor", "platform boundary on the PC: each interface change recorded in /tmp/tarn_platform.log",
     "loop",
     "regular files only, opened without blocking: a FIFO there is refused (the change is not recorded)",
     "platform log FIFO"},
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
    {"RPC framework", "the RPC framework: writes to a peer (a service's replies and events, a proxy's calls)",
     "loop",
     "asynchronous writes; a peer holds at most 4 MiB that its socket has not taken (one longer message when "
     "nothing waits): a write beyond it ends the connection as a lost one (logged; the calls on it complete "
     "with error 103)",
     "peers stop reading"},
    {"RPC framework", "the RPC framework: reads from a peer", "loop",
     "asynchronous reads; a message still arriving is held up to the frame's limit (16 MiB)",
     "client stops mid-frame"},
    {"RPC framework", "the RPC framework: a proxy's connect to its service (open)", "loop",
     "connected without waiting: at once, or refused (EAGAIN) while the service's accept queue is full",
     "accept queue full"},
};

}  // namespace testkit
