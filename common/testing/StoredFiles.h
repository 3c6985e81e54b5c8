// Every file the unit stores: who owns it, where it is, what reads and writes it, what a damaged or
// unreadable file costs the user, and which test program's store sweep reaches it (StoreSweep.h).
// A new stored file joins this list: a check of the tree (StoredFilesTest.cpp) finds every call
// that writes, renames or removes a file and asks that it be listed here with the file it touches,
// a store or a file that stores nothing; a store's writer names each such call's function.
#pragma once

#include <string>
#include <vector>

namespace testkit {

struct StoredFile {
    std::string name;    // as the sweep registers it
    std::string owner;   // the program
    std::string path;    // as the owner names it
    std::string reader;  // the code that reads it (function and source)
    std::string writer;  // the code that writes, keeps aside or removes it (functions and sources)
    std::string cost;    // what a damaged or unreadable file costs the user
    // The test program whose store sweep reaches it; empty while none does, with the reason in
    // unswept.
    std::string sweptBy;
    std::string unswept;
};

const std::vector<StoredFile>& storedFiles();

// A file the unit writes, renames or removes that stores nothing a user made: a device line, a
// socket, a log.
struct OtherFile {
    std::string name;
    std::string what;  // the files, and what the code does with them
    std::string why;   // why it is no store
};

const std::vector<OtherFile>& otherFiles();

// A file layer: the calls inside it are its own; a call of one of its writers (the functions its
// header declares that write) elsewhere is a call of fileCalls().
struct FileLayer {
    std::string source;
    std::string header;
    std::string what;
};

const std::vector<FileLayer>& fileLayers();

// A call of the unit's own sources, outside the file layers, that writes, renames or removes a
// file or opens one to write (FileCalls.h says which calls count and how the function is named),
// and the files it touches: names of storedFiles() or otherFiles(). A function with two such calls
// has two entries.
struct FileCall {
    std::string source;
    std::string function;
    std::string call;
    std::vector<std::string> files;
};

const std::vector<FileCall>& fileCalls();

}  // namespace testkit
