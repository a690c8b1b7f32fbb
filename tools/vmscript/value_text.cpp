// Showing a script's answer: the value's kind is read from the engine's own encoding of it (the
// word a CoJSValue holds), since the script's readers tell integers from other numbers but not
// 0 from false or an object.
#include "tools/vmscript/value_text.h"

#include <js/Value.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "platform/win32/wstr.h"

namespace vmscript {

std::string NumberText(double number) {
    if (std::isnan(number)) return "NaN";
    if (number == 0) return "0";
    if (std::isinf(number)) return number > 0 ? "Infinity" : "-Infinity";
    if (number < 0) return "-" + NumberText(-number);

    // The shortest round-trip digits in scientific form, "d.ddde+XX", split into digits and the
    // position of the decimal point (n: the value is 0.digits times 10^n).
    char buffer[64];
    const std::to_chars_result written = std::to_chars(buffer, buffer + sizeof(buffer), number,
                                                       std::chars_format::scientific);
    const std::string_view form(buffer, static_cast<size_t>(written.ptr - buffer));
    const size_t e = form.find('e');
    std::string digits;
    for (char c : form.substr(0, e)) {
        if (c != '.') digits += c;
    }
    const int n = std::atoi(std::string(form.substr(e + 1)).c_str()) + 1;
    const int k = static_cast<int>(digits.size());

    if (k <= n && n <= 21) return digits + std::string(static_cast<size_t>(n - k), '0');
    if (0 < n && n <= 21) return digits.substr(0, static_cast<size_t>(n)) + "." + digits.substr(static_cast<size_t>(n));
    if (-6 < n && n <= 0) return "0." + std::string(static_cast<size_t>(-n), '0') + digits;
    std::string text = digits.substr(0, 1);
    if (k > 1) text += "." + digits.substr(1);
    text += n - 1 >= 0 ? "e+" : "e-";
    text += std::to_string(std::abs(n - 1));
    return text;
}

ShownValue ShowValue(ICoScript* script, CoJSValue value) {
    const JS::Value decoded = JS::Value::fromRawBits(value.bits);
    ShownValue shown;
    if (decoded.isUndefined() || decoded.isNull()) return shown;
    if (decoded.isString()) {
        shown.kind = ShownValue::Kind::kText;
        const WCHAR* text = script->ValueToUCString(value);
        if (text != nullptr) plat::Utf16ToMultiByteLossy(65001, std::u16string_view(text), "\xEF\xBF\xBD", shown.text);
        return shown;
    }
    if (decoded.isNumber()) {
        shown.kind = ShownValue::Kind::kNumber;
        shown.text = NumberText(decoded.toNumber());
        return shown;
    }
    if (decoded.isBoolean()) {
        shown.kind = ShownValue::Kind::kBoolean;
        shown.text = decoded.toBoolean() ? "true" : "false";
        return shown;
    }
    shown.kind = ShownValue::Kind::kOther;
    shown.text = decoded.isObject() ? "an object" : decoded.isSymbol() ? "a symbol" : decoded.isBigInt() ? "a big integer" : "a value";
    return shown;
}

}  // namespace vmscript
