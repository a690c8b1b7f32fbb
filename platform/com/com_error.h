// An exception carrying an HRESULT, and the one place that turns any exception into an HRESULT.
// COM methods never let an exception out: they catch everything and answer the HRESULT that
// HResultFromCurrentException gives.
#pragma once

#include <cstdio>
#include <exception>

#include "platform/win32/errors.h"
#include "platform/win32/types.h"

namespace plat::com {

// Defined wholly in this header: each module has its own copy of the type, and a ComError
// thrown in one module is still caught as a ComError in another, because the C++ run-time
// matches exception types by name across shared libraries.
class ComError : public std::exception {
public:
    // A success code is not an error: it is stored as E_FAIL, so a caught ComError can never be
    // mistaken for success.
    explicit ComError(HRESULT hr) noexcept : hr_(FAILED(hr) ? hr : E_FAIL) {
        std::snprintf(text_, sizeof text_, "HRESULT 0x%08X", static_cast<unsigned>(hr_));
    }

    HRESULT Result() const noexcept { return hr_; }
    // "HRESULT 0x8XXXXXXX".
    const char* what() const noexcept override { return text_; }

private:
    HRESULT hr_;
    char text_[24];
};

// Meant for a catch block. Answers the HRESULT of the exception being handled: ComError gives
// its HRESULT, std::bad_alloc E_OUTOFMEMORY, anything else E_FAIL; with no exception being
// handled, E_UNEXPECTED. Always a failure code.
PLAT_API HRESULT HResultFromCurrentException() noexcept;

}  // namespace plat::com
