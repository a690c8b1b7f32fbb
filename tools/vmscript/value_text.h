// How vmscript shows what a script function answered: a string as its text, a number as the
// script's own String(number) writes it, a boolean as true or false, and nothing for undefined and
// null. Objects, functions, symbols and big integers have no text of their own here.
#pragma once

#include <string>

#include "framework/include/velmora/script.h"

namespace vmscript {

struct ShownValue {
    enum class Kind { kNothing, kText, kNumber, kBoolean, kOther };
    Kind kind = Kind::kNothing;
    // UTF-8: the text for kText, kNumber and kBoolean; for kOther what the value is ("an object",
    // "a symbol", "a big integer").
    std::string text;
};

// Reads `value` (an answer of `script`) while the script still lives: strings are copied out
// through the script's own reader, as UTF-8 (U+FFFD for a lone surrogate).
ShownValue ShowValue(ICoScript* script, CoJSValue value);

// A number as the language writes it: "NaN", "Infinity", "-Infinity", "0" for both zeros, the
// shortest digits that read back as the same double, with an exponent ("1e+21", "1.5e-7") only
// outside 1e-6 to 1e21.
std::string NumberText(double number);

}  // namespace vmscript
