#include "platform/com/com_error.h"

#include <new>

namespace plat::com {

HRESULT HResultFromCurrentException() noexcept {
    // Outside a catch block there is nothing to rethrow, and a bare rethrow would terminate.
    if (!std::current_exception()) return E_UNEXPECTED;
    try {
        throw;
    } catch (const ComError& e) {
        return e.Result();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

}  // namespace plat::com
