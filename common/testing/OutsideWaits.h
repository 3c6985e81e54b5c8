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
     "a write the UART does not take waits for room (poll) at most 1 s on the time scale, then fails; "
     "both queues are discarded before the close",
     "kit's line held"},
    {"marlend", "the kit's UART reader (poll of the port) and stack thread (poll of its timer and wake-up)",
     "the kit's UART receive and stack threads",
     "threads of their own: the reader waits without a bound, the stack thread up to 10 s, each on its own "
     "descriptors and under no lock (the reader takes the hardware lock, which no loop takes, only around "
     "its callbacks); the loop is reached by posted closures",
     ""},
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
     "opened blocking: a FIFO without a writer holds the start", ""},
    {"lumidor", "wpa_supplicant's control socket", "loop", "asio's asynchronous datagram operations", ""},
    {"brisklet", "the head unit's TCP clients and the WCC peer", "the broker's I/O thread and the loop",
     "Boost.Asio's asynchronous operations", ""},
    {"every daemon", "the RPC framework's sockets", "loop",
     "asynchronous writes with a bounded buffer per peer; asynchronous reads", ""},
};

}  // namespace testkit
