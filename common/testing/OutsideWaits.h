// Every call of the daemons that can wait on something outside the process (a device, a pipe, a
// terminal, a file that may be a FIFO, a peer), the thread it runs on, and how it is bounded. None
// may wait without a bound on a loop thread or under a lock that a loop thread takes. A row whose
// sweep is named is run by that daemon's sweep: its other end stops taking or giving (a full pipe, a
// held terminal, a paused device, a FIFO), and the loop must still answer within a second. Files
// that the daemons store are read and written through the file layer and have a sweep of their own;
// they are not listed here.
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
     "3 s on the time seam's clock (the child's exec closes it at once); the loop's ready handlers are "
     "served "
     "meanwhile",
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
    {"wickmor", "the vehicle link /dev/rpmsg0", "loop", "asio on a non-blocking descriptor", ""},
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
    {"brisklet", "the head unit's TCP clients and the WCC peer", "the broker's I/O thread and the loop",
     "Boost.Asio's asynchronous operations", ""},
    {"every daemon", "the RPC framework's sockets", "loop",
     "asynchronous writes with a bounded buffer per peer; asynchronous reads", ""},
};

}  // namespace testkit
