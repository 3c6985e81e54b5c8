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
    {"kelvane", "modem serial ports and multiplexer", "the modem engine's service and reader threads",
     "ports opened non-blocking", ""},
    {"kelvane", "SIM-detect line", "the SIM-presence monitor's thread", "opened non-blocking", ""},
    {"wickmor", "the vehicle link /dev/rpmsg0", "loop", "asio on a non-blocking descriptor", ""},
    {"optivault", "variant coding record /dev/tarn/variant-coding", "main thread before the loop serves",
     "opened blocking: a FIFO without a writer holds the start", ""},
    {"lumidor", "wpa_supplicant's control socket", "loop", "asio's asynchronous datagram operations", ""},
    {"brisklet", "the head unit's TCP clients and the WCC peer", "the broker's I/O thread and the loop",
     "Boost.Asio's asynchronous operations", ""},
    {"every daemon", "the RPC framework's sockets", "loop",
     "asynchronous writes with a bounded buffer per peer; asynchronous reads", ""},
};

}  // namespace testkit
