"""CMake's regular expressions (PASS_REGULAR_EXPRESSION and its kin) as Python patterns.

CMake knows ^ and $ (the start and end of the whole text), . (any character, a newline too),
[...] and [^...] (no escapes inside; ] or - first is literal), * + ? | ( ) and \\<char> (that
character). Every other character, { and } among them, stands for itself."""
import re

SPECIAL = "^$.[()|?+*\\"


def _bracket(pattern, i):
    """The class that starts at pattern[i] ("["), as CMake reads it, and the index after it."""
    j = i + 1
    negate = j < len(pattern) and pattern[j] == "^"
    j += negate
    chars = []
    if j < len(pattern) and pattern[j] in "]-":
        chars.append(pattern[j])
        j += 1
    while j < len(pattern) and pattern[j] != "]":
        if pattern[j] != "-":
            chars.append(pattern[j])
            j += 1
            continue
        j += 1
        if j >= len(pattern) or pattern[j] == "]":
            chars.append("-")
            continue
        low, high = ord(pattern[j - 2]) + 1, ord(pattern[j])
        if low > high + 1:
            raise ValueError(f"invalid range in [] at {i}")
        chars += [chr(c) for c in range(low, high + 1)]
        j += 1
    if j >= len(pattern):
        raise ValueError(f"unmatched [ at {i}")
    return ("[^" if negate else "[") + "".join(re.escape(c) for c in chars) + "]", j + 1


def translate(pattern):
    """The Python pattern (for re.DOTALL) that matches what the CMake pattern matches; raises
    ValueError where CMake would not compile it."""
    out = []
    # Whether a *, + or ? may follow: not at the start of a branch, after an anchor or after one.
    repeatable = False
    i = 0
    while i < len(pattern):
        c = pattern[i]
        if c in "*+?":
            if not repeatable:
                raise ValueError(f"{c} at {i} follows nothing or another *, + or ?")
            out.append(c)
            repeatable = False
            i += 1
            continue
        if c == "\\":
            if i + 1 == len(pattern):
                raise ValueError("trailing \\")
            out.append(re.escape(pattern[i + 1]))
            i += 2
        elif c == "[":
            text, i = _bracket(pattern, i)
            out.append(text)
        else:
            out.append({"^": "^", "$": r"\Z", ".": ".", "(": "(?:", ")": ")", "|": "|"}.get(
                c, re.escape(c)))
            i += 1
        repeatable = c not in "^$(|"
    return "".join(out)


def compile_cmake(pattern):
    """The compiled pattern; ValueError where CMake would not compile it."""
    try:
        return re.compile(translate(pattern), re.DOTALL)
    except re.error as error:
        raise ValueError(str(error)) from None
