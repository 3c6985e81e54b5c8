// The store sweep: every stored file of the list (StoredFiles.h) that a test program registers is
// started on in every state a start can find it in (the user's file, a damaged one, one whose read
// fails with EIO, EACCES or EMFILE, a FIFO or a folder in its place, every name for a copy taken),
// and each step of the start and of one change the user makes fails (no room at a write, a failed
// sync or rename, ...) or ends the process there (a kill), in turn; a step on files that stand as
// they stood at an earlier one is that case again. After each: nothing the user stored is lost
// (the file holds it, or what could not be read is kept as a copy) and every answer says whether
// the change was stored; after a kill, a start that nothing disturbs stores the change and leaves
// nothing but the file and its copies, no two copies alike.
//
// A store joins it in its own test program (which links tarn_store_sweep):
//     const testkit::StoreSweepEntry kEntry("auto-connect list", [] { return testkit::SweptStore{...}; });
// with the name under which storedFiles() lists it and that program as its sweptBy; the entry is
// the test StoreSweep.AutoConnectList of that program.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>

namespace testkit {

struct SweptStore {
    // The file, as this process names it (absolute, or from the working directory).
    std::string path;
    // The user's file as its writer wrote it, and the same file damaged so that a start reads it
    // as damage (a wrong checksum, a count that disagrees).
    std::string stored;
    std::string damaged;
    // What the user has stored according to a file's bytes, one fact each; nullopt when a start
    // would not read them whole.
    std::function<std::optional<std::set<std::string>>(const std::string& bytes)> facts;
    // A start of the store on its file, then one change the user makes: true when the change was
    // answered as stored. Everything it builds ends before it returns; a change made again is
    // answered as stored again.
    std::function<bool()> startAndChange;
    // The facts the change adds, and those of the user's file that it removes.
    std::set<std::string> added;
    std::set<std::string> removed;
};

// Registers the sweep of a store of this program, under its name in storedFiles(), as a test;
// make is called when it runs (in the program's test root; the working directory is restored
// afterwards).
class StoreSweepEntry {
public:
    StoreSweepEntry(const std::string& name, std::function<SweptStore()> make);
};

// Sweeps one store: the test of a registered store, or of one a program drives itself.
void sweepStore(const SweptStore& store);

}  // namespace testkit
