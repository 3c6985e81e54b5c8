// Every file the unit stores: who owns it, where it is, what reads and writes it, what a damaged or
// unreadable file costs the user, and which test program's store sweep reaches it (StoreSweep.h).
// A new stored file joins this list: a check of the tree finds every source that writes a file
// and asks that it be named here, as a store's writer or as a file that stores nothing.
#pragma once

#include <string>
#include <vector>

namespace testkit {

struct StoredFile {
    std::string name;    // as the sweep registers it
    std::string owner;   // the program
    std::string path;    // as the owner names it
    std::string reader;  // the code that reads it (function and source)
    std::string writer;  // the code that writes it (function and source)
    std::string cost;    // what a damaged or unreadable file costs the user
    // The test program whose store sweep reaches it; empty while none does, with the reason in
    // unswept.
    std::string sweptBy;
    std::string unswept;
};

const std::vector<StoredFile>& storedFiles();

// A source that writes files of which none is a store, and why.
struct NotAStore {
    std::string source;
    std::string why;
};

const std::vector<NotAStore>& writersOfNoStore();

}  // namespace testkit
