/*
 * Finds the places in C++ source text that write, rename or remove files, by scanning tokens
 * instead of compiling. The text is first blanked to bare code of the same length, then split into
 * tokens, and each token is given the function, class or macro it stands in. Scanner walks those
 * tokens and yields call sites together with the names each function calls; writingFunctions uses
 * both to spread "writes" from callees to callers across several sources. Offsets must stay equal
 * between the blanked code and the original text, because line numbers and literal contents are
 * read back from the original.
 */
#include "testing/FileCalls.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <utility>

namespace testkit {

namespace {

bool identStart(char c) {
    return std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '_';
}

bool identChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

// The end of the logical line that begins at or before from (line ends escaped by a backslash
// continue it).
size_t logicalLineEnd(const std::string& text, size_t from) {
    size_t end = from;
    while (end < text.size() && text[end] != '\n') {
        // A backslash and the newline after it are stepped over together. In "a\", newline, "b",
        // newline the result is 4, the second newline, and not 2.
        end += text[end] == '\\' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1;
    }
    return end;
}

// The start of the run of letters, digits and '_' that ends before i.
size_t wordStart(const std::string& text, size_t i) {
    while (i > 0 && identChar(text[i - 1])) {
        --i;
    }
    return i;
}

// Where the literal whose quote is at open ends: its closing quote, or the line's end.
size_t literalClose(const std::string& text, size_t open) {
    size_t k = open + 1;
    while (k < text.size() && text[k] != text[open] && text[k] != '\n') {
        // An escape takes its next character along, so an escaped quote does not close the literal
        // and an escaped newline does not end it. That step of two may pass the end of the text,
        // hence the min below.
        k += text[k] == '\\' ? 2 : 1;
    }
    return std::min(k, text.size());
}

// The whole word before the quote has to be one of these; a longer identifier that merely ends in
// R does not start a raw string.
bool isRawPrefix(const std::string& prefix) {
    return prefix == "R" || prefix == "u8R" || prefix == "uR" || prefix == "UR" || prefix == "LR";
}

// A piece of the blanked code. at is its offset there, which is also its offset in the original
// text.
struct Token {
    enum Kind { Ident, Number, Literal, Punct } kind;
    std::string text;
    size_t at;
};

// Expects the output of codeOf: with comments and literal contents still in place, quotes and
// brackets inside them would be taken for code.
std::vector<Token> tokenize(const std::string& code) {
    std::vector<Token> tokens;
    size_t i = 0;
    const size_t n = code.size();
    while (i < n) {
        const char c = code[i];
        size_t end = i + 1;
        Token::Kind kind = Token::Punct;
        if (std::isspace(static_cast<unsigned char>(c)) != 0) {
            ++i;
            continue;
        }
        if (identStart(c)) {
            kind = Token::Ident;
            while (end < n && identChar(code[end])) {
                ++end;
            }
        } else if (std::isdigit(static_cast<unsigned char>(c)) != 0) {
            kind = Token::Number;
            while (end < n && (identChar(code[end]) || code[end] == '.' || code[end] == '\'')) {
                ++end;
            }
        } else if (c == '"' || c == '\'') {
            // The contents are blanked: the next quote of the same kind closes it.
            kind = Token::Literal;
            // Escaped quotes are blanks by now, so no escape handling is needed, and a raw string
            // is a single literal too, since its delimiter and parentheses are blanked as well.
            const size_t close = code.find(c, i + 1);
            end = close == std::string::npos ? n : close + 1;
        } else {
            // Only these pairs stay whole; other operators fall into single characters. "::" must
            // not look like the ':' of an initialiser list, "->" must not end in a '>' of its own,
            // and "&&" must not look like '&': declaredAt would otherwise take the call in "ok &&
            // unlink(p)" for a declaration.
            for (const char* pair : {"::", "->", "&&", "||"}) {
                if (code.compare(i, 2, pair) == 0) {
                    end = i + 2;
                }
            }
        }
        tokens.push_back({kind, code.substr(i, end - i), i});
        i = end;
    }
    return tokens;
}

// The index of the token that closes the bracket opened at open, or tokens.size().
size_t closing(const std::vector<Token>& tokens, size_t open) {
    // One depth serves all three bracket kinds, so the code is expected to be balanced. Literals
    // are skipped by kind, and the token at open brings the depth to 1.
    int depth = 0;
    for (size_t i = open; i < tokens.size(); ++i) {
        const std::string& t = tokens[i].text;
        if (tokens[i].kind != Token::Punct) {
            continue;
        }
        if (t == "(" || t == "[" || t == "{") {
            ++depth;
        } else if ((t == ")" || t == "]" || t == "}") && --depth == 0) {
            return i;
        }
    }
    return tokens.size();
}

// The arguments of the call whose '(' is at open: their token ranges [first, last).
std::vector<std::pair<size_t, size_t>> argumentsOf(const std::vector<Token>& tokens, size_t open) {
    std::vector<std::pair<size_t, size_t>> args;
    const size_t close = closing(tokens, open);
    size_t first = open + 1;
    int depth = 0;
    for (size_t i = open + 1; i < close; ++i) {
        const std::string& t = tokens[i].text;
        if (tokens[i].kind != Token::Punct) {
            continue;
        }
        if (t == "(" || t == "[" || t == "{") {
            ++depth;
        } else if (t == ")" || t == "]" || t == "}") {
            --depth;
        } else if (t == "," && depth == 0) {
            args.emplace_back(first, i);
            first = i + 1;
        }
    }
    // "f()" has no arguments, as close equals first and nothing was collected. "f(a, g(b, c))" has
    // two: the inner comma stands at depth 1 and does not split.
    if (close > first || !args.empty()) {
        args.emplace_back(first, close);
    }
    return args;
}

// These words are identifiers to the tokenizer but cannot be a return type. They keep "return
// unlink(p)" a call, while "int unlink(" is a declaration.
bool isKeywordBeforeCall(const std::string& word) {
    static const std::set<std::string> words = {"return", "else",   "case",   "do",        "throw",
                                                "new",    "delete", "sizeof", "co_return", "co_await",
                                                "not",    "and",    "or",     "xor"};
    return words.count(word) != 0;
}

// Whether the name at k (its qualifiers from j) is declared or defined there rather than called:
// a type, '*', '&' or '>' stands before it.
bool declaredAt(const std::vector<Token>& tokens, size_t j) {
    if (j == 0) {
        return false;
    }
    const Token& before = tokens[j - 1];
    if (before.kind == Token::Ident) {
        return !isKeywordBeforeCall(before.text);
    }
    return before.kind == Token::Punct &&
           (before.text == "*" || before.text == "&" || before.text == ">" || before.text == "~");
}

// The macros the code defines: the token ranges of their #define lines, with their names.
struct Macro {
    size_t first, last;
    std::string name;
};

std::vector<Macro> macrosOf(const std::string& code, const std::vector<Token>& tokens) {
    std::vector<Macro> macros;
    for (size_t i = 0; i + 2 < tokens.size(); ++i) {
        if (tokens[i].text != "#" || tokens[i + 1].text != "define") {
            continue;
        }
        // The end is taken from the text and not from the tokens, since tokens carry no line ends.
        // A body continued with backslashes thus belongs to the macro as a whole.
        const size_t end = logicalLineEnd(code, tokens[i].at);
        size_t last = i;
        while (last < tokens.size() && tokens[last].at < end) {
            ++last;
        }
        macros.push_back({i, last, tokens[i + 2].text});
        // The loop's own increment then goes on at the first token after the macro. last is always
        // beyond i, because the '#' itself lies before the end of its line.
        i = last - 1;
    }
    return macros;
}

// Other covers blocks, data and enumerations: braces that must be counted but give no name.
struct Scope {
    enum Kind { Namespace, Class, Function, Other } kind;
    std::string name;
};

// What a '{' opens, from the tokens since the last statement or scope: a scope, or (Other with
// initializer set) the braces of a member's initializer before a constructor's body.
struct Opening {
    Scope scope;
    bool initializer = false;
};

// The first '(' at the top of the header that is no attribute's.
size_t firstParen(const std::vector<Token>& h) {
    for (size_t i = 0; i < h.size(); ++i) {
        if (h[i].text == "(") {
            const bool attribute = i > 0 && (h[i - 1].text == "__attribute__" || h[i - 1].text == "alignas" ||
                                             h[i - 1].text == "__declspec" || h[i - 1].text == "decltype");
            if (!attribute) {
                return i;
            }
        }
        // Attribute parentheses and square brackets are jumped over whole, so in
        // "[[deprecated("x")]] int f(int a)" the parenthesis found is the one after f. The result
        // is h.size() when there is none.
        if (h[i].text == "(" || h[i].text == "[") {
            i = closing(h, i);
        }
    }
    return h.size();
}

// The declarator's name before the '(' at paren: "name", "Class::name", "~Class", "operator=".
std::string declaratorName(const std::vector<Token>& h, size_t paren) {
    size_t j = paren;
    std::string name;
    if (j > 0 && h[j - 1].kind == Token::Punct && h[j - 1].text != ")" && h[j - 1].text != ">") {
        // operator<symbols>
        size_t k = j;
        // Walks back over the operator's symbols to the word before them. For "List::operator[]("
        // it passes ']' and '[', finds "operator" and makes "operator[]"; the loop at the end then
        // puts "List::" in front.
        while (k > 0 && h[k - 1].kind == Token::Punct) {
            --k;
        }
        if (k > 0 && h[k - 1].text == "operator") {
            for (size_t m = k - 1; m < j; ++m) {
                name += h[m].text;
            }
            j = k - 1;
        }
    } else if (j > 0 && h[j - 1].kind == Token::Ident) {
        name = h[j - 1].text;
        --j;
        if (j > 0 && h[j - 1].text == "~") {
            name = "~" + name;
            --j;
        }
    }
    // Adds the qualifiers from the inside out: "A::B::run(" goes from "run" to "B::run" to
    // "A::B::run". A return type stops the loop, as no "::" stands between it and the name.
    while (j >= 2 && h[j - 1].text == "::" && h[j - 2].kind == Token::Ident) {
        name = h[j - 2].text + "::" + name;
        j -= 2;
    }
    return name;
}

// Decides from the header tokens what the brace opens; the order of the tests matters. Namespaces
// come first, then data and enumerations, then classes, which have no parenthesis, and functions
// last. "enum class Kind" contains the word class, so the enum test has to come before the class
// test.
Opening classify(const std::vector<Token>& h) {
    Opening o{{Scope::Other, ""}};
    if (h.empty()) {
        return o;
    }
    for (size_t i = 0; i < h.size(); ++i) {
        if (h[i].text == "namespace" ||
            (h[i].text == "extern" && i + 1 < h.size() && h[i + 1].kind == Token::Literal)) {
            o.scope.kind = Scope::Namespace;
            return o;
        }
    }
    const size_t paren = firstParen(h);
    // Only the part before the first parenthesis is searched, so the '=' of a default argument
    // such as "void f(int a = 0)" does not turn a function into data. The '=' of "operator=" is
    // let through for the same reason.
    for (size_t i = 0; i < paren; ++i) {
        if (h[i].text == "=" && (i == 0 || h[i - 1].text != "operator")) {
            // A lambda that initialises a variable is its function; anything else is data.
            if (i + 1 < h.size() && h[i + 1].text == "[" && i > 0 && h[i - 1].kind == Token::Ident) {
                o.scope = {Scope::Function, h[i - 1].text};
            }
            return o;
        }
        if (h[i].text == "enum") {
            return o;
        }
    }
    if (paren == h.size()) {
        for (size_t i = 0; i < h.size(); ++i) {
            if (h[i].text == "class" || h[i].text == "struct" || h[i].text == "union") {
                o.scope.kind = Scope::Class;
                if (i + 1 < h.size() && h[i + 1].kind == Token::Ident && h[i + 1].text != "final") {
                    o.scope.name = h[i + 1].text;
                }
                return o;
            }
        }
        return o;
    }
    const size_t close = closing(h, paren);
    bool initializers = false;
    // The search starts at the end of the parameters. The ':' of an access label such as "public:"
    // can stand earlier in the same header and must not count as the start of an initialiser list.
    for (size_t i = close; i < h.size(); ++i) {
        initializers = initializers || h[i].text == ":";
    }
    const Token& last = h.back();
    // In "A(int x) : m_x{x}, m_y(x) {" the first brace follows the name m_x, so it belongs to an
    // initialiser. The second follows ')', so it opens the body; after a braced last initialiser
    // it would follow '}', with the same outcome.
    if (initializers && (last.kind == Token::Ident || last.text == ">")) {
        o.initializer = true;
        return o;
    }
    o.scope = {Scope::Function, declaratorName(h, paren)};
    return o;
}

// For each token, the function it is in.
std::vector<std::string> functionsOf(const std::vector<Token>& tokens, const std::vector<Macro>& macros) {
    std::vector<std::string> at(tokens.size());
    std::vector<bool> inMacro(tokens.size(), false);
    for (const Macro& m : macros) {
        for (size_t i = m.first; i < m.last; ++i) {
            inMacro[i] = true;
            at[i] = m.name;
        }
    }
    // The walk keeps a stack with one entry per open brace. headerStart marks where the tokens of
    // the next possible header begin, and function is -1 while no function is open.
    std::vector<Scope> stack;
    size_t headerStart = 0;
    int function = -1;    // the index in stack of the outermost function
    std::string current;  // the function, or the classes around a member
    auto classes = [&stack] {
        std::string name;
        for (const Scope& s : stack) {
            if (s.kind == Scope::Class && !s.name.empty()) {
                name += name.empty() ? s.name : "::" + s.name;
            }
        }
        return name;
    };
    for (size_t i = 0; i < tokens.size(); ++i) {
        // Macro tokens keep the macro's name, and their braces stay off the stack: a macro body
        // need not be balanced, and it would shift the scopes of the code after it.
        if (inMacro[i]) {
            continue;
        }
        at[i] = current;
        const std::string& t = tokens[i].text;
        if (tokens[i].kind != Token::Punct) {
            continue;
        }
        if (t == "{" && (function >= 0 || (!stack.empty() && stack.back().kind == Scope::Other))) {
            // Inside a function, or inside data or an enumeration: no scope of its own.
            stack.push_back({Scope::Other, ""});
        } else if (t == "{") {
            std::vector<Token> header;
            for (size_t k = headerStart; k < i; ++k) {
                if (!inMacro[k]) {
                    header.push_back(tokens[k]);
                }
            }
            const Opening o = classify(header);
            if (o.initializer) {
                // Jumps to the initialiser's closing brace and leaves headerStart alone, so the
                // next '{' sees the whole constructor header again. The tokens passed over here
                // get their function when the body opens.
                i = closing(tokens, i);
                continue;
            }
            // Taken before the push. classes() counts class scopes only, so namespaces do not show
            // in names: add() in struct Log in namespace n becomes "Log::add". Tokens in a class
            // but outside its functions carry the class name alone.
            const std::string around = classes();
            stack.push_back(o.scope);
            current = classes();
            if (o.scope.kind == Scope::Function) {
                function = static_cast<int>(stack.size()) - 1;
                current = around.empty() ? o.scope.name : around + "::" + o.scope.name;
                // The header was walked before its brace showed that it belongs to a function, so
                // its tokens are named afterwards. A call in a constructor's initialiser list is
                // thereby counted to the constructor.
                for (size_t k = headerStart; k <= i; ++k) {
                    if (!inMacro[k]) {
                        at[k] = current;
                    }
                }
            }
            headerStart = i + 1;
        } else if (t == "}") {
            if (!stack.empty()) {
                stack.pop_back();
            }
            // With the function at index 2 of the stack, closing an inner block leaves at least 3
            // entries and the function goes on. Closing its own brace leaves 2, which ends it.
            if (function >= 0 && static_cast<int>(stack.size()) <= function) {
                function = -1;
            }
            if (function < 0) {
                current = classes();
            }
            // Inside a function headerStart stays put, as the braces there are never classified.
            // Outside, a closing brace ends what came before, just as a semicolon does.
            if (function < 0) {
                headerStart = i + 1;
            }
        } else if (t == ";" && function < 0) {
            headerStart = i + 1;
        }
    }
    return at;
}

// The C library's calls that write, rename or remove a file, with how many arguments they take
// (fewest, most).
const std::map<std::string, std::pair<size_t, size_t>>& libraryCalls() {
    static const std::map<std::string, std::pair<size_t, size_t>> calls = {
        {"creat", {2, 2}},     {"rename", {2, 2}},   {"renameat", {4, 4}}, {"renameat2", {5, 5}},
        {"unlink", {1, 1}},    {"unlinkat", {3, 3}}, {"remove", {1, 1}},   {"truncate", {2, 2}},
        {"ftruncate", {2, 2}}, {"link", {2, 2}},     {"linkat", {5, 5}},   {"symlink", {2, 2}},
        {"symlinkat", {3, 3}}, {"mkfifo", {2, 2}},   {"mkfifoat", {3, 3}}, {"mknod", {3, 3}},
        {"mknodat", {4, 4}},   {"mkdir", {2, 2}},    {"mkdirat", {3, 3}},  {"rmdir", {1, 1}},
        {"mkstemp", {1, 1}},   {"mkostemp", {2, 2}}, {"mkstemps", {2, 2}}, {"mkostemps", {3, 3}},
        {"mkdtemp", {1, 1}},   {"tmpfile", {0, 0}},
    };
    return calls;
}

// The opens that take flags: the flags' argument and how many arguments they take.
struct FlagsOpen {
    // flags counts from 0 and has to be less than fewest: flagsOpen and modeOpen check only the
    // number of arguments before they index with it.
    size_t flags, fewest, most;
};

const std::map<std::string, FlagsOpen>& flagOpens() {
    static const std::map<std::string, FlagsOpen> opens = {
        {"open", {1, 2, 3}},
        {"open64", {1, 2, 3}},
        {"openat", {2, 3, 4}},
        {"tarn_file_open_regular", {1, 3, 3}},
    };
    return opens;
}

// The opens of a stream that take a mode: the mode's argument and how many arguments they take.
const std::map<std::string, FlagsOpen>& modeOpens() {
    static const std::map<std::string, FlagsOpen> opens = {
        {"fopen", {1, 2, 2}},
        {"freopen", {1, 3, 3}},
        {"fdopen", {1, 2, 2}},
    };
    return opens;
}

const std::set<std::string>& writeFlags() {
    static const std::set<std::string> flags = {"O_WRONLY", "O_RDWR", "O_TRUNC", "O_CREAT", "O_APPEND"};
    return flags;
}

const std::set<std::string>& streamTypes() {
    // A mention of one of these types is a site by itself, whether or not a call follows. The
    // input-only streams are not in the set and are not reported.
    static const std::set<std::string> types = {"ofstream", "fstream",        "wofstream",
                                                "wfstream", "basic_ofstream", "basic_fstream",
                                                "filebuf",  "wfilebuf",       "basic_filebuf"};
    return types;
}

const std::set<std::string>& filesystemCalls() {
    // Several of these names are also found in the C library or among the standard algorithms, so
    // a name alone proves nothing; Scanner::filesystem looks at the qualifier too.
    static const std::set<std::string> calls = {"copy",
                                                "copy_file",
                                                "copy_symlink",
                                                "create_directory",
                                                "create_directories",
                                                "create_hard_link",
                                                "create_symlink",
                                                "create_directory_symlink",
                                                "remove",
                                                "remove_all",
                                                "rename",
                                                "resize_file"};
    return calls;
}

// The source's view of std::filesystem: its aliases, and whether it takes in its names.
struct Filesystem {
    std::set<std::string> aliases;
    bool usingNamespace = false;
};

Filesystem filesystemOf(const std::vector<Token>& tokens) {
    Filesystem fs;
    for (size_t i = 0; i + 3 < tokens.size(); ++i) {
        size_t k = i + 3;
        if (tokens[i].text == "namespace" && tokens[i + 2].text == "=") {
            // Steps over the leading "::" of "namespace fs = ::std::filesystem", so both spellings
            // are compared from "std" on.
            k = tokens[k].text == "::" ? k + 1 : k;
            if (k + 2 < tokens.size() && tokens[k].text == "std" && tokens[k + 1].text == "::" &&
                tokens[k + 2].text == "filesystem") {
                fs.aliases.insert(tokens[i + 1].text);
            }
        }
        if (tokens[i].text == "using" && tokens[i + 1].text == "namespace" && tokens[i + 2].text == "std" &&
            tokens[i + 3].text == "::" && i + 4 < tokens.size() && tokens[i + 4].text == "filesystem") {
            fs.usingNamespace = true;
        }
    }
    return fs;
}

// What the scan of a source found: the calls, and which names each function calls.
struct Scan {
    std::vector<FileCallSite> sites;
    std::map<std::string, std::set<std::string>> called;
};

std::string unqualified(const std::string& name) {
    const size_t colons = name.rfind("::");
    return colons == std::string::npos ? name : name.substr(colons + 2);
}

// Scans one source. The text and the writers are held by reference and must outlive the object,
// while the derived data is computed once in the constructor.
class Scanner {
public:
    Scanner(const std::string& text, const std::set<std::string>& writers)
        : m_text(text),
          m_code(codeOf(text)),
          m_tokens(tokenize(m_code)),
          m_functions(functionsOf(m_tokens, macrosOf(m_code, m_tokens))),
          m_filesystem(filesystemOf(m_tokens)),
          m_own(declaredNames(m_tokens)),
          m_writers(writers),
          m_consumed(m_tokens.size(), false) {}

    // Collects the last part of each declared name: "int Log::remove(" yields "remove". library()
    // then no longer takes an unqualified remove in this source for the C function. It is static
    // because it also runs while the constructor is still building the members.
    static std::set<std::string> declaredNames(const std::vector<Token>& tokens) {
        std::set<std::string> names;
        for (size_t k = 0; k + 1 < tokens.size(); ++k) {
            if (tokens[k].kind == Token::Ident && tokens[k + 1].text == "(" &&
                declaredAt(tokens, start(tokens, k))) {
                names.insert(tokens[k].text);
            }
        }
        return names;
    }

    Scan run() {
        Scan scan;
        for (size_t k = 0; k < m_tokens.size(); ++k) {
            if (m_tokens[k].kind == Token::Ident) {
                visit(k, scan);
            }
        }
        return scan;
    }

private:
    // The first token of the qualified name that ends at k.
    static size_t start(const std::vector<Token>& tokens, size_t k) {
        size_t j = k;
        while (j >= 1 && tokens[j - 1].text == "::") {
            // Goes back one qualifier at a time: from the last token of "std::filesystem::remove"
            // to "filesystem" and on to "std". In "return ::unlink(p)" the keyword is no
            // qualifier, so the name starts at the "::" itself and the qualifier is "::".
            if (j >= 2 && tokens[j - 2].kind == Token::Ident && !isKeywordBeforeCall(tokens[j - 2].text)) {
                j -= 2;
            } else {
                return j - 1;
            }
        }
        return j;
    }

    std::string qualifierOf(size_t k) const {
        std::string qualifier;
        for (size_t j = start(m_tokens, k); j < k; ++j) {
            qualifier += m_tokens[j].text;
        }
        return qualifier;  // "", "::", "std::", "fs::", "std::filesystem::" ...
    }

    void add(Scan& scan, size_t k, const std::string& call, bool decided = true) {
        const size_t at = m_tokens[k].at;
        // Lines count from 1, by the newlines before the token. The original text can be used with
        // an offset from the blanked code, as blanking keeps the length.
        const int line =
            1 + static_cast<int>(std::count(m_text.begin(), m_text.begin() + static_cast<long>(at), '\n'));
        scan.sites.push_back({m_functions[k], call, line, decided});
    }

    // Whether the call of name with this qualifier is the C library's.
    bool library(const std::string& name, const std::string& qualifier) const {
        // With "::" or "std::" the call is taken as the library's in any case. Without a qualifier
        // it is so only while the source declares no function of that name.
        return qualifier == "::" || qualifier == "std::" || (qualifier.empty() && m_own.count(name) == 0);
    }

    bool filesystem(const std::string& name, const std::string& qualifier) const {
        if (filesystemCalls().count(name) == 0) {
            return false;
        }
        if (qualifier == "std::filesystem::" || qualifier == "::std::filesystem::" ||
            qualifier == "filesystem::") {
            return true;
        }
        // Cuts the trailing "::", so "fs::" is looked up as "fs". Both an empty qualifier and a
        // plain "::" give the empty string, which is no alias.
        const std::string alias = qualifier.size() > 2 ? qualifier.substr(0, qualifier.size() - 2) : "";
        return m_filesystem.aliases.count(alias) != 0 ||
               (qualifier.empty() && m_filesystem.usingNamespace && m_own.count(name) == 0);
    }

    // Reads the contents between the quotes from the original text, since in the token they are
    // blanks. The token has to hold both quotes.
    std::string literal(const Token& t) const { return m_text.substr(t.at + 1, t.text.size() - 2); }

    // Stream types and flags are tested first because they count without a call. What follows
    // needs a '(' and leaves out members and declarations: "file.open(p)" calls a method of an
    // object, not the C function.
    void visit(size_t k, Scan& scan) {
        const Token& t = m_tokens[k];
        const size_t first = start(m_tokens, k);
        const bool member =
            first > 0 && (m_tokens[first - 1].text == "." || m_tokens[first - 1].text == "->");
        const std::string qualifier = qualifierOf(k);
        if (streamTypes().count(t.text) != 0 &&
            (qualifier.empty() || qualifier == "std::" || qualifier == "::std::")) {
            add(scan, k, "std::" + t.text);
            return;
        }
        // A flag outside an open's own argument, as in "int flags = O_CREAT", is a site of its
        // own. Inside one it was marked by flagsOpen, which ran earlier because the call's name
        // precedes its arguments.
        if (writeFlags().count(t.text) != 0 && !m_consumed[k]) {
            add(scan, k, t.text);
            return;
        }
        const bool isCall = k + 1 < m_tokens.size() && m_tokens[k + 1].text == "(";
        if (!isCall || member) {
            return;
        }
        if (declaredAt(m_tokens, first)) {
            return;
        }
        // Recorded before the call is sorted, so calls of the project's own functions and macros
        // are kept as well. writingFunctions needs them to get from a writer to its callers.
        scan.called[m_functions[k]].insert(t.text);
        const auto args = argumentsOf(m_tokens, k + 1);
        // The given writers go first and match by their last name, whatever the qualifier. The
        // filesystem comes before the C library, so that an unqualified rename under "using
        // namespace std::filesystem" is reported as the filesystem's.
        if (m_writers.count(t.text) != 0) {
            add(scan, k, t.text);
        } else if (filesystem(t.text, qualifier)) {
            add(scan, k, "std::filesystem::" + t.text);
        } else if (!library(t.text, qualifier)) {
            return;
        } else if (flagOpens().count(t.text) != 0) {
            flagsOpen(k, flagOpens().at(t.text), args, scan);
        } else if (modeOpens().count(t.text) != 0) {
            modeOpen(k, modeOpens().at(t.text), args, scan);
        } else if (libraryCalls().count(t.text) != 0) {
            const auto counts = libraryCalls().at(t.text);
            // The number of arguments tells namesakes apart: std::remove(first, last, value) has
            // three, the C library's remove takes one, so the algorithm is not reported.
            if (args.size() >= counts.first && args.size() <= counts.second) {
                add(scan, k, t.text);
            }
        }
    }

    // An open that writes when its flags say so; one whose flags are not constants here is taken
    // as writing, undecided.
    void flagsOpen(size_t k, const FlagsOpen& open, const std::vector<std::pair<size_t, size_t>>& args,
                   Scan& scan) {
        if (args.size() < open.fewest || args.size() > open.most) {
            return;
        }
        bool writes = false;
        bool constant = true;
        for (size_t i = args[open.flags].first; i < args[open.flags].second; ++i) {
            m_consumed[i] = true;
            const Token& f = m_tokens[i];
            writes = writes || writeFlags().count(f.text) != 0;
            // Numbers and operators count as constant, and so do names that begin with O_.
            // "O_RDONLY | O_CLOEXEC" is therefore constant and writes nothing, so it is not
            // reported. A variable such as flags makes the argument unknown.
            constant = constant && (f.kind != Token::Ident || f.text.rfind("O_", 0) == 0);
        }
        // writes doubles as the decided mark: "flags | O_CREAT" is reported as decided, since one
        // writing flag is enough, and "flags" alone as undecided.
        if (writes || !constant) {
            add(scan, k, m_tokens[k].text, writes);
        }
    }

    // A stream opened with a mode: writing with w, a or +; a mode that is no literal here is taken
    // as writing, undecided.
    void modeOpen(size_t k, const FlagsOpen& open, const std::vector<std::pair<size_t, size_t>>& args,
                  Scan& scan) {
        if (args.size() < open.fewest || args.size() > open.most) {
            return;
        }
        const auto mode = args[open.flags];
        // Only a single string literal can be judged: "rb" is dropped and "r+" reported as
        // decided. A choice such as "append ? "a" : "r"" has several tokens and ends up undecided.
        if (mode.second - mode.first == 1 && m_tokens[mode.first].kind == Token::Literal &&
            m_tokens[mode.first].text[0] == '"') {
            if (literal(m_tokens[mode.first]).find_first_of("wa+") != std::string::npos) {
                add(scan, k, m_tokens[k].text);
            }
            return;
        }
        add(scan, k, m_tokens[k].text, false);
    }

    // Members are initialised in the order declared here. m_tokens is made from m_code, and the
    // ones after it from m_tokens, so moving a line up would read a member that is not yet built.
    const std::string& m_text;
    const std::string m_code;
    const std::vector<Token> m_tokens;
    const std::vector<std::string> m_functions;
    const Filesystem m_filesystem;
    const std::set<std::string> m_own;
    const std::set<std::string>& m_writers;
    std::vector<bool> m_consumed;
};

}  // namespace

// Overwrites comments, literal contents and directives other than #define with blanks. Quotes and
// newlines stay, and nothing is inserted or removed, so offsets and line numbers hold for both
// texts.
std::string codeOf(const std::string& text) {
    std::string code = text;
    const size_t n = text.size();
    auto blank = [&code, n](size_t from, size_t to) {
        for (size_t k = from; k < to && k < n; ++k) {
            if (code[k] != '\n') {
                code[k] = ' ';
            }
        }
    };
    bool lineStart = true;  // only blanks since the line began
    size_t i = 0;
    while (i < n) {
        const char c = text[i];
        if (c == '\n') {
            lineStart = true;
            ++i;
            continue;
        }
        if (lineStart && c == '#') {
            size_t name = i + 1;
            while (name < n && (text[name] == ' ' || text[name] == '\t')) {
                ++name;
            }
            // Macros are kept because their bodies can hold calls. Other directives go as a whole
            // logical line; otherwise an apostrophe in an #error message would open a literal. The
            // last test makes sure that the word ends after "define".
            if (text.compare(name, 6, "define") != 0 || (name + 6 < n && identChar(text[name + 6]))) {
                const size_t end = logicalLineEnd(text, i);
                blank(i, end);
                i = end;
                continue;
            }
        }
        if (std::isspace(static_cast<unsigned char>(c)) == 0) {
            lineStart = false;
        }
        if (c == '/' && i + 1 < n && text[i + 1] == '/') {
            const size_t end = logicalLineEnd(text, i);
            blank(i, end);
            i = end;
        } else if (c == '/' && i + 1 < n && text[i + 1] == '*') {
            const size_t close = text.find("*/", i + 2);
            const size_t end = close == std::string::npos ? n : close + 2;
            blank(i, end);
            i = end;
        } else if (c == '"' || c == '\'') {
            const size_t word = wordStart(text, i);
            const size_t open = text.find('(', i + 1);
            // In 1'000 the word before the quote starts with a digit, so the quote separates
            // digits. In u8'x' the word starts with a letter, and a character literal begins.
            if (c == '\'' && word < i && std::isdigit(static_cast<unsigned char>(text[word])) != 0) {
                ++i;  // a digit separator
                continue;
            }
            if (c == '"' && isRawPrefix(text.substr(word, i - word)) && open != std::string::npos) {
                // The text between the quote and the first '(' is the delimiter: for R"x(...)x"
                // the end looked for is )x". Quotes, backslashes and newlines before that are
                // content, which is why literalClose cannot be used here.
                const std::string close = ")" + text.substr(i + 1, open - i - 1) + "\"";
                const size_t found = text.find(close, open);
                const size_t end = found == std::string::npos ? n : found + close.size();
                blank(i + 1, end - 1);
                i = end;
                continue;
            }
            const size_t close = literalClose(text, i);
            blank(i + 1, close);
            i = close + 1;
        } else {
            ++i;
        }
    }
    return code;
}

// writers are names of functions known to write. Calls of them are reported next to the direct
// ones; with an empty set only the built-in tables decide.
std::vector<FileCallSite> findFileCalls(const std::string& text, const std::set<std::string>& writers) {
    return Scanner(text, writers).run().sites;
}

// Gives unqualified names, of functions both declared and defined in the text, each once.
std::set<std::string> declaredFunctions(const std::string& text) {
    return Scanner::declaredNames(tokenize(codeOf(text)));
}

// Sources are joined by unqualified names, so A::save and B::save are one entry: when either
// writes, a caller of either counts as writing.
std::set<std::string> writingFunctions(const std::vector<std::string>& texts) {
    std::set<std::string> writing;
    std::map<std::string, std::set<std::string>> called;
    const std::set<std::string> none;
    for (const std::string& text : texts) {
        const Scan scan = Scanner(text, none).run();
        for (const FileCallSite& site : scan.sites) {
            // Undecided sites do not make a function a writer, and sites outside a function, class
            // or macro have no name to record.
            if (site.decided && !site.function.empty()) {
                writing.insert(unqualified(site.function));
            }
        }
        for (const auto& [function, names] : scan.called) {
            called[unqualified(function)].insert(names.begin(), names.end());
        }
    }
    // Repeats until a round adds nothing, as a caller may be looked at before its callee. If put
    // writes, save calls put and main calls save, the first round adds save, the second main and
    // the third ends the loop. It must end, since names are only added and the callers are finite.
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [function, names] : called) {
            if (writing.count(function) != 0) {
                continue;
            }
            for (const std::string& name : names) {
                if (writing.count(name) != 0) {
                    writing.insert(function);
                    grew = true;
                    break;
                }
            }
        }
    }
    return writing;
}

bool unitSource(const std::string& relative) {
    static const std::set<std::string> apart = {"test",    "tests",     "bench",  "fuzz",
                                                "testing", "simulator", "scripts"};
    size_t from = 0;
    // Compares whole directory names at each depth. "common/testing/X.cpp" is refused at its
    // second part, while "common/tests.cpp" passes, because the last part is checked only against
    // the endings below.
    for (size_t slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', from)) {
        if (apart.count(relative.substr(from, slash - from)) != 0) {
            return false;
        }
        from = slash + 1;
    }
    const std::string name = relative.substr(from);
    for (const std::string end : {"Test.cpp", "Fuzz.cpp", "Bench.cpp"}) {
        // The length is checked first: for "a.cpp" the subtraction 5 - 8 would wrap around, and
        // compare would throw on the position.
        if (name.size() >= end.size() && name.compare(name.size() - end.size(), end.size(), end) == 0) {
            return false;
        }
    }
    return true;
}

// Looks for the type name, a variable name, '(' or '{', and a literal in direct succession.
// Entries in comments are blanked and do not match. Names come in source order, with duplicates
// kept.
std::vector<std::string> sweepRegistrations(const std::string& text) {
    std::vector<std::string> names;
    const std::vector<Token> tokens = tokenize(codeOf(text));
    for (size_t i = 0; i + 3 < tokens.size(); ++i) {
        if (tokens[i].text == "StoreSweepEntry" && tokens[i + 1].kind == Token::Ident &&
            (tokens[i + 2].text == "(" || tokens[i + 2].text == "{") &&
            tokens[i + 3].kind == Token::Literal) {
            const Token& name = tokens[i + 3];
            // Taken from the original text, since the token holds only blanks between its quotes.
            // Escapes stay as they are spelled in the source.
            names.push_back(text.substr(name.at + 1, name.text.size() - 2));
        }
    }
    return names;
}

}  // namespace testkit
