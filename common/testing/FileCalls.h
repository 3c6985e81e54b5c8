// Finds, in the text of a C or C++ source, the calls that write, rename or remove a file or open
// one to write, each with the function it is in: what the list of stored files (StoredFiles.h) is
// checked against. Comments, string and character literals and #include lines hold no call.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace testkit {

struct FileCallSite {
    // The function it is in, as its definition names it, inside the classes around it
    // ("Class::name"); outside any function the classes around it ("Class" for a member), or
    // nothing; a macro's name for a call in a #define.
    std::string function;
    // What is called: the function ("unlink", "gsm_FileWrite", "std::filesystem::remove"), the
    // stream type ("std::ofstream") or the flag that opens to write, passed on ("O_WRONLY").
    std::string call;
    int line = 0;
    // Whether the call itself decides that it writes: not an open whose flags, or an fopen whose
    // mode, comes from elsewhere (a variable, the caller).
    bool decided = true;
};

// The text with comments, the contents of string and character literals and preprocessor lines
// other than #define blanked: the same length, the same line ends.
std::string codeOf(const std::string& text);

// The calls in text (a source whole) that write, rename or remove a file: the C library's
// (open, openat, creat and tarn_file_open_regular with flags that write or come from elsewhere;
// fopen, freopen, fdopen with a mode that writes or comes from elsewhere; rename, unlink, remove,
// truncate, link, symlink, mkfifo, mknod, mkdir, rmdir, mkstemp and their relatives), the file
// streams, std::filesystem's copies, removals, renames and creations, a write flag passed on, and
// the calls of writers (functions of the file layers that write). A member call (x.remove(), p->
// unlink()) is none, nor the call of a function of the source's own that bears a C library name.
std::vector<FileCallSite> findFileCalls(const std::string& text, const std::set<std::string>& writers);

// The functions defined in the texts (the sources of a file layer) that write: whose body holds a
// call found above that decides it writes, or calls such a function. By their names without
// class or namespace.
std::set<std::string> writingFunctions(const std::vector<std::string>& texts);

// The names of the functions the text declares or defines.
std::set<std::string> declaredFunctions(const std::string& text);

// Whether a source of the tree (its path from the top) is one of the unit's own: not a test, a
// fuzz target, a benchmark, test infrastructure, a stand-in of the simulated platform or a script.
bool unitSource(const std::string& relative);

// The names registered in text as store sweeps (StoreSweepEntry made with a name).
std::vector<std::string> sweepRegistrations(const std::string& text);

}  // namespace testkit
