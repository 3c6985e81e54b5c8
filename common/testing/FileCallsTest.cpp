// The finder of calls that write files sees each form of such a call, in the function it is in,
// and nothing in comments, strings, member calls or a source's own functions.
#include "testing/FileCalls.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using Calls = std::vector<std::pair<std::string, std::string>>;  // function, call

// The pairs keep the order of the calls in the text, so comparing whole vectors fails on a call
// that is missing, extra, out of order or put in the wrong function.
Calls callsIn(const std::string& text) {
    Calls calls;
    // The set serves every snippet. It needs only the file layers' own functions: the C library's
    // calls, the streams and std::filesystem are found without it. The names are bare, so
    // config::writeFileAtomically(p, c, e) is matched, and reported, as writeFileAtomically.
    for (const testkit::FileCallSite& site : testkit::findFileCalls(
             text, {"gsm_FileWrite", "gsm_FileRemove", "tarn_file_keep_aside", "writeFileAtomically"})) {
        // The line and the decided flag are dropped here; the test of the writers checks them.
        calls.emplace_back(site.function, site.call);
    }
    return calls;
}

// One row of a table: text is scanned as a source of its own, so nothing declared in one row (an
// alias, a using directive, a function of its own) reaches the next.
struct Snippet {
    const char* what;
    const char* text;
    // In the order of the text. An empty list states that the text holds no such call.
    Calls calls;
};

void expectCalls(const std::vector<Snippet>& snippets) {
    for (const Snippet& s : snippets) {
        // The trace lasts for one turn of the loop, so a failure names its own row; with EXPECT_EQ
        // the rows after it still run.
        SCOPED_TRACE(s.what);
        EXPECT_EQ(callsIn(s.text), s.calls) << s.text;
    }
}

// The expected names show what is reported. A C library call loses its qualifier (::open gives
// "open", std::fopen gives "fopen"), while streams and std::filesystem are spelled in full, even
// through an alias: fs::copy_file gives "std::filesystem::copy_file". O_RDONLY | O_TRUNC counts
// because truncating changes the file though the descriptor only reads. Flags or a mode held in a
// variable count too, as the text can't show that they only read. openLine is no known writer, so
// the O_WRONLY handed to it is itself the call.
TEST(FileCalls, EachFormOfACallThatWritesIsSeenInItsFunction) {
    expectCalls({
        {"an output stream", "void f() { std::ofstream out(path); }", {{"f", "std::ofstream"}}},
        {"a stream both ways",
         "void f() { std::fstream io(path, std::ios::in | std::ios::out); }",
         {{"f", "std::fstream"}}},
        {"open to write", "int f() { return open(path, O_WRONLY); }", {{"f", "open"}}},
        {"open to read and write", "int f() { return open(path, O_RDWR | O_CLOEXEC); }", {{"f", "open"}}},
        {"open to truncate", "int f() { return open(path, O_RDONLY | O_TRUNC); }", {{"f", "open"}}},
        {"open to create",
         "int f() { return open(path, O_WRONLY | O_CREAT | O_EXCL, 0600); }",
         {{"f", "open"}}},
        {"open from the top namespace", "int f() { return ::open(path.c_str(), O_RDWR); }", {{"f", "open"}}},
        {"open with the caller's flags",
         "static int f(const char* p, int flags) { return open(p, flags); }",
         {{"f", "open"}}},
        {"openat to write",
         "int f(int d) { return openat(d, \"x\", O_WRONLY | O_APPEND); }",
         {{"f", "openat"}}},
        {"the regular-file open to write",
         "int f() { return tarn_file_open_regular(p, O_WRONLY | O_CREAT, 0644); }",
         {{"f", "tarn_file_open_regular"}}},
        {"creat", "int f() { return creat(path, 0600); }", {{"f", "creat"}}},
        {"fdopen to write", "FILE* f(int fd) { return fdopen(fd, \"wb\"); }", {{"f", "fdopen"}}},
        {"fopen to write", "void f() { FILE* out = fopen(path, \"w\"); }", {{"f", "fopen"}}},
        {"fopen to append", "void f() { FILE* out = std::fopen(path, \"a\"); }", {{"f", "fopen"}}},
        {"fopen to update", "void f() { FILE* out = fopen(path, \"r+\"); }", {{"f", "fopen"}}},
        {"fopen with a mode from elsewhere",
         "void f(const char* mode) { FILE* out = fopen(path, mode); }",
         {{"f", "fopen"}}},
        {"freopen to write", "void f() { freopen(path, \"w\", stdout); }", {{"f", "freopen"}}},
        {"rename", "int f() { return rename(from, to); }", {{"f", "rename"}}},
        {"unlink", "void f() { (void)unlink(path); }", {{"f", "unlink"}}},
        {"remove", "void f() { std::remove(m_path.c_str()); }", {{"f", "remove"}}},
        {"truncate",
         "void f() { truncate(path, 0); ftruncate(fd, 0); }",
         {{"f", "truncate"}, {"f", "ftruncate"}}},
        {"links, FIFOs and folders",
         "void f() { link(a, b); symlink(a, b); mkfifo(a, 0600); mkdir(d, 0700); rmdir(d); }",
         {{"f", "link"}, {"f", "symlink"}, {"f", "mkfifo"}, {"f", "mkdir"}, {"f", "rmdir"}}},
        {"temporary files",
         "void f() { mkstemp(name); mkostemp(name, O_CLOEXEC); tmpfile(); }",
         {{"f", "mkstemp"}, {"f", "mkostemp"}, {"f", "tmpfile"}}},
        {"std::filesystem's copies and removals",
         "void f() { std::filesystem::copy(a, b); std::filesystem::remove(a); std::filesystem::rename(a, b); "
         "}",
         {{"f", "std::filesystem::copy"},
          {"f", "std::filesystem::remove"},
          {"f", "std::filesystem::rename"}}},
        {"std::filesystem through an alias",
         "namespace fs = std::filesystem;\nvoid f() { fs::copy_file(a, b); fs::remove_all(d, error); }",
         {{"f", "std::filesystem::copy_file"}, {"f", "std::filesystem::remove_all"}}},
        {"std::filesystem taken in",
         "using namespace std::filesystem;\nvoid f() { create_directories(d); }",
         {{"f", "std::filesystem::create_directories"}}},
        {"the file layers' writers",
         "int f() { gsm_FileWrite(dir, path, data, size); gsm_FileRemove(path); return "
         "tarn_file_keep_aside(path); }",
         {{"f", "gsm_FileWrite"}, {"f", "gsm_FileRemove"}, {"f", "tarn_file_keep_aside"}}},
        {"a writer in its namespace",
         "bool f() { return config::writeFileAtomically(p, c, e).stored; }",
         {{"f", "writeFileAtomically"}}},
        {"a write flag passed on",
         "static int pulse(const char* file) { int fd = openLine(file, O_WRONLY); }",
         {{"pulse", "O_WRONLY"}}},
        {"a call in a #define", "#define DROP(p) unlink(p)\n", {{"DROP", "unlink"}}},
        {"a stream for one write",
         "void Generated::f() { std::ofstream(p) << x; }",
         {{"Generated::f", "std::ofstream"}}},
    });
}

// Several rows differ from a real call by one detail. A backslash at the end of a line comment
// carries the comment on to the next line, so the unlink there is no code. The quote in 1'000
// opens no character literal, and the '"' after it opens no string; misreading either would shift
// what counts as code from there on. std::remove over a range with a value is the algorithm,
// whereas std::remove(m_path.c_str()) in the test above removes a file. Timeouts::unlink is
// defined in the text, so the plain unlink(m_first) means that one.
TEST(FileCalls, CommentsStringsReadsMembersAndOwnFunctionsHoldNone) {
    expectCalls({
        {"a line comment", "void f() { // unlink(path);\n}", {}},
        {"a block comment", "void f() { /* fopen(path, \"w\"); std::ofstream o; */ }", {}},
        {"a comment that goes on on the next line", "void f() { // a \\\nunlink(path);\n}", {}},
        {"a string", "void f() { log(\"unlink(path) and open(p, O_WRONLY)\"); }", {}},
        {"a raw string", "void f() { log(R\"x(remove(p); std::ofstream o;)x\"); }", {}},
        {"a character and a digit separator", "void f() { int n = 1'000; char c = '\"'; log(c, n); }", {}},
        {"an #include", "#include <fstream>\nvoid f() {}", {}},
        {"a read", "void f() { open(p, O_RDONLY | O_CLOEXEC); fopen(p, \"rb\"); std::ifstream in(p); }", {}},
        {"member calls", "void f() { list.remove(x); p->unlink(); m_stream.open(); s.rename(a, b); }", {}},
        {"the algorithm", "void f() { v.erase(std::remove(v.begin(), v.end(), x), v.end()); }", {}},
        {"a function of the source's own",
         "void Timeouts::unlink(Link& link) { link.next = nullptr; }\nvoid Timeouts::f() { unlink(m_first); "
         "}",
         {}},
        {"another class's function", "void f() { Collection::remove(name); }", {}},
        {"a declaration", "int unlink(const char* path);\nbool remove(const std::string& name);", {}},
    });
}

// Classes go into the name and namespaces don't: A::g inside namespace n stays "A::g", and extern
// "C" adds nothing. A lambda is no function of its own, so its call belongs to the function around
// it.
TEST(FileCalls, TheFunctionIsTheOneTheCallIsIn) {
    // Several rows have braces that open no function body: the initialiser m_x{x}, the rows of a
    // table, an enumeration, an if block. Each must be closed again without upsetting the nesting.
    // In the last row the first brace closed ends the if and the second ends f, so rename falls in
    // g. The stream member is in no function, so only its class B is named.
    expectCalls({
        {"a member defined in its class",
         "class A {\npublic:\n  void f() { unlink(p); }\n};",
         {{"A::f", "unlink"}}},
        {"a member of a nested class",
         "struct A { struct B { void f() { unlink(p); } }; };",
         {{"A::B::f", "unlink"}}},
        {"a member defined outside",
         "namespace n {\nvoid A::g() const { unlink(p); }\n}",
         {{"A::g", "unlink"}}},
        {"a constructor with initialisers",
         "A::A(int x) : m_x{x}, m_y(x) { unlink(p); }",
         {{"A::A", "unlink"}}},
        {"a stream member",
         "A::A(const std::string& p) : m_out(p) {}\nclass B { std::ofstream m_out; };",
         {{"B", "std::ofstream"}}},
        {"a destructor", "A::~A() { unlink(p); }", {{"A::~A", "unlink"}}},
        {"a lambda in a function", "void f() { run([p] { unlink(p); }); }", {{"f", "unlink"}}},
        {"a C function returning a struct",
         "static struct S* find(void) { unlink(p); return 0; }",
         {{"find", "unlink"}}},
        {"extern \"C\"", "extern \"C\" {\nint f(void) { return unlink(p); }\n}", {{"f", "unlink"}}},
        {"after a table",
         "static const T kTable[] = {{g(1), 2}, {g(3), 4}};\nvoid f() { unlink(p); }",
         {{"f", "unlink"}}},
        {"after an enumeration", "enum class E : int { a, b };\nvoid f() { unlink(p); }", {{"f", "unlink"}}},
        {"an attribute", "__attribute__((unused)) static void f(void) { unlink(p); }", {{"f", "unlink"}}},
        {"one after another",
         "void f() { if (x) { unlink(p); } }\nvoid g() { rename(a, b); }",
         {{"f", "unlink"}, {"g", "rename"}}},
    });
}

// Only a call whose flags or mode come from elsewhere is undecided; the layers' writers are found
// by what their bodies call.
TEST(FileCalls, WritersAreTheFunctionsThatWriteOrCallOneThatDoes) {
    // Both calls stand in one expression and give two sites in the order of the text: the first
    // takes its flags from the parameter, the second names O_WRONLY itself.
    const std::vector<testkit::FileCallSite> sites =
        testkit::findFileCalls("int f(int flags) { return open(p, flags) + open(p, O_WRONLY); }", {});
    // An ASSERT, since the lines below index both sites.
    ASSERT_EQ(sites.size(), 2u);
    EXPECT_FALSE(sites[0].decided);
    EXPECT_TRUE(sites[1].decided);
    // Lines count from 1, and the text has no line break.
    EXPECT_EQ(sites[1].line, 1);
    // Writing spreads from callee to caller and from one text to the other: renameStep calls
    // rename, layer_commit in the second text calls renameStep, and layer_write calls
    // layer_commit. The open in openAny is undecided, so openAny is no writer and neither is
    // layer_read, which passes it O_RDONLY. If undecided calls counted, each reader going through
    // such a helper would be taken for a writer.
    const std::set<std::string> writers = testkit::writingFunctions({
        "static int openAny(const char* p, int flags) { return open(p, flags); }\n"
        "int layer_read(const char* p) { return openAny(p, O_RDONLY); }\n"
        "static int renameStep(const char* a, const char* b) { return rename(a, b); }\n",
        "int layer_commit(const char* t, const char* p) { return renameStep(t, p); }\n"
        "int layer_write(const char* p) { return layer_commit(p, p); }\n",
    });
    // The sets must be equal, so this also checks that openAny and layer_read are absent.
    EXPECT_EQ(writers, (std::set<std::string>{"renameStep", "layer_commit", "layer_write"}));
}

TEST(FileCalls, TheUnitsSourcesAreThoseOfNoTestStandInOrScript) {
    // The folder that rules a source out may lie at the top (simulator) or deeper
    // (config/src/bench). common/util/FileTest.cpp lies among ordinary sources, so there the
    // file's name has to tell. An .inc file counts as a source like any other.
    const std::pair<const char*, bool> paths[] = {
        {"hu/src/AutoConnectList.cpp", true},        {"telsg/gen/TelSGServiceClient.cpp", true},
        {"tools/provforge/CountryRows.inc", true},   {"nad/gsmlib/test/MasFileTest.cpp", false},
        {"common/util/FileTest.cpp", false},         {"common/testing/StoreSweep.cpp", false},
        {"simulator/modem/ModemSim.cpp", false},     {"rpc/fuzz/UriFuzz.cpp", false},
        {"config/src/bench/ConfigBench.cpp", false}, {"scripts/run-tests-fixtures/program.cpp", false},
    };
    for (const auto& [path, unit] : paths) {
        EXPECT_EQ(testkit::unitSource(path), unit) << path;
    }
}

TEST(FileCalls, ASweepIsRegisteredOnlyInCode) {
    // What is returned is the string given to the constructor, without its quotes, not the
    // variable's name kSweep.
    EXPECT_EQ(
        testkit::sweepRegistrations("const testkit::StoreSweepEntry kSweep(\"SIM list\", [] { return x; });"),
        std::vector<std::string>{"SIM list"});
    // One text holds the three places where a registration is no code: a line comment, a block
    // comment and a string. The escaped quotes around b are part of that string, which runs on to
    // its last quote.
    EXPECT_TRUE(testkit::sweepRegistrations("// const testkit::StoreSweepEntry kSweep(\"SIM list\", make);\n"
                                            "/* testkit::StoreSweepEntry k(\"a\", make); */\n"
                                            "log(\"StoreSweepEntry k(\\\"b\\\", make)\");")
                    .empty());
}

}  // namespace
