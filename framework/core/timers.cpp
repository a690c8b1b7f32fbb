// The timer arithmetic and the three timer classes.
#include "framework/core/timers.h"

#include <cmath>
#include <new>

#include "platform/com/factory.h"
#include "platform/win32/clock.h"

namespace velmora {

// Reads the source without regard to start_ or the pause state, so child timers, which use this as
// their clock, run on while their parent is paused or reset.
template <class T>
double TimerCore<T>::AbsoluteTime() const {
    T now{};
    return Now(&now) ? Seconds(now) : 0.0;
}

// The source is read even while paused, so an unreadable one gives 0 in either state. A Reset made
// while paused puts start_ after pauseMark_ and the time turns negative: paused at count 110 and
// reset at 117, it stands at -7 counts.
template <class T>
double TimerCore<T>::Time() const {
    T now{};
    if (!Now(&now)) return 0.0;
    // While paused the time stands at the pause mark.
    return Seconds((paused_ ? pauseMark_ : now) - start_);
}

template <class T>
double TimerCore<T>::RelativeTime() {
    const double time = Time();
    if (!baseTaken_) {
        baseTaken_ = true;
        relativeBase_ = time;
        return 0.0;
    }
    return time - relativeBase_;
}

template <class T>
INT TimerCore<T>::FrameIndex(FLOAT rate, INT count) const {
    if (count < 1) return 0;
    // The half rounds non-negative products to the nearest frame: 1.02 s at rate 30 gives 31.1,
    // cast to 31, and 31 % 10 is 1. The cast truncates towards zero, so -0.4 s gives -11.5, then
    // -11, and index -1.
    const double frame = Time() * static_cast<double>(rate) + 0.5;
    // Only values that fit a signed 64-bit integer convert.
    if (!std::isfinite(frame) || frame >= 9223372036854775808.0 || frame < -9223372036854775808.0) return 0;
    return static_cast<INT>(static_cast<std::int64_t>(frame) % count);
}

template <class T>
double TimerCore<T>::CycleTime(double period) const {
    if (period == 0.0 || std::isnan(period)) return 0.0;
    return std::fmod(Time(), period);
}

template <class T>
FLOAT TimerCore<T>::FrameRate(FLOAT interval) {
    T now{};
    if (paused_ || !Now(&now)) return rate_;
    // Counted before the interval is checked, so the call that completes an interval belongs to
    // its mean.
    ++calls_;
    const T elapsed = now - rateMark_;
    const double needed = static_cast<double>(interval) * frequency_;
    if (static_cast<double>(elapsed) < needed) return rate_;
    if (elapsed <= T{}) return rate_;  // no time has passed: nothing to measure yet
    if (counting_) {
        const auto counts = static_cast<std::int64_t>(elapsed);
        // Whole-number division: 60 calls over 10000000 counts give a mean of 166666 and a rate of
        // about 60.0002. With 6 calls in 1 count the mean truncates to 0, which selects the
        // formula that divides by the counts instead.
        const std::int64_t mean = counts / static_cast<std::int64_t>(calls_);
        rate_ = mean != 0 ? static_cast<FLOAT>(frequency_ / static_cast<double>(mean))
                          : static_cast<FLOAT>(static_cast<double>(calls_) * frequency_ / static_cast<double>(counts));
    } else {
        rate_ = static_cast<FLOAT>(static_cast<double>(elapsed) / calls_);
    }
    calls_ = 0;
    rateMark_ = now;
    return rate_;
}

template <class T>
void TimerCore<T>::Pause() {
    T now{};
    if (paused_ || !Now(&now)) return;
    pauseMark_ = now;
    paused_ = true;
}

template <class T>
void TimerCore<T>::Resume() {
    if (!paused_) return;
    T now{};
    if (Now(&now)) {
        // Both marks move forward by the length of the pause, so neither the time nor the rate
        // interval includes it: started at 100, paused at 110 and resumed at 130, start_ becomes
        // 120 and the time is still 10.
        const T span = now - pauseMark_;
        start_ += span;
        rateMark_ += span;
    }
    paused_ = false;
}

template <class T>
void TimerCore<T>::Reset() {
    baseTaken_ = false;
    relativeBase_ = 0.0;
    T now{};
    if (!Now(&now)) return;
    // paused_ and pauseMark_ stay as they are, so a paused timer remains paused through a Reset.
    start_ = rateMark_ = now;
    rate_ = 0.0f;
    calls_ = 0;
}

// The member bodies live in this source file, so other files link against these two
// instantiations; a new reading type needs its own line here.
template class TimerCore<LONGLONG>;
template class TimerCore<double>;

namespace {

// The ICoTimer face of a standalone timer over TimerCore<T>.
template <class D, class T>
class StandaloneTimer : public plat::com::Object<D, plat::com::Entry<ICoTimer, IID_ICoTimer>>, public TimerCore<T> {
public:
    static constexpr bool kAggregatable = true;
    StandaloneTimer(double frequency, bool counting) : TimerCore<T>(frequency, counting) {}

    HRESULT STDMETHODCALLTYPE CreateSubTimer(ICoTimer** out) override { return CreateCrossTimer(this, out); }
    double STDMETHODCALLTYPE GetAbsoluteTime() override { return this->AbsoluteTime(); }
    double STDMETHODCALLTYPE GetRelativeTime() override { return this->RelativeTime(); }
    INT STDMETHODCALLTYPE GetFrameIndex(FLOAT rate, INT count) override { return this->FrameIndex(rate, count); }
    double STDMETHODCALLTYPE GetCycleTime(double period) override { return this->CycleTime(period); }
    FLOAT STDMETHODCALLTYPE GetFrameRate(FLOAT interval) override { return this->FrameRate(interval); }
    double STDMETHODCALLTYPE GetTime() override { return this->Time(); }
    // The qualified name is needed, since a plain Pause() would call this override again without
    // end. Resume and Reset below do the same.
    HRESULT STDMETHODCALLTYPE Pause() override {
        TimerCore<T>::Pause();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Resume() override {
        TimerCore<T>::Resume();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reset() override {
        TimerCore<T>::Reset();
        return S_OK;
    }
};

}  // namespace

// A timer on a count source; without one (made through the class map) it reads 0.
class CCoTimer final : public StandaloneTimer<CCoTimer, LONGLONG> {
public:
    CCoTimer() : StandaloneTimer(0.0, true) {}
    void Bind(ICoInfo* source, double frequency) {
        source_ = plat::com::ComPtr<ICoInfo>(source);
        SetFrequency(frequency);
    }

private:
    bool Now(LONGLONG* now) const override {
        if (source_ == nullptr) return false;
        *now = static_cast<LONGLONG>(source_->GetCounter());
        return true;
    }
    plat::com::ComPtr<ICoInfo> source_;
};

// A child timer on its parent's absolute time; without a parent it reads 0.
class CCoCrossTimer final : public StandaloneTimer<CCoCrossTimer, double> {
public:
    CCoCrossTimer() : StandaloneTimer(1.0, false) {}
    void Bind(ICoTimer* parent) { parent_ = plat::com::ComPtr<ICoTimer>(parent); }

private:
    // A reading climbs the chain of parents until it reaches a count source. A parent that cannot
    // read its own source answers 0.0, which counts as a valid reading here.
    bool Now(double* now) const override {
        if (parent_ == nullptr) return false;
        *now = parent_->GetAbsoluteTime();
        return true;
    }
    plat::com::ComPtr<ICoTimer> parent_;
};

HRESULT CreateCrossTimer(ICoTimer* parent, ICoTimer** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    CCoCrossTimer* timer = nullptr;
    if (FAILED(plat::com::CreateObject(&timer))) return E_OUTOFMEMORY;
    // Bind has to come before Reset: without a source Reset returns before it sets start_, and the
    // time would then run from the source's zero instead of from now.
    timer->Bind(parent);
    timer->Reset();
    *out = timer;
    return S_OK;
}

HRESULT CreateCountTimer(ICoInfo* source, double frequency, ICoTimer** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (source == nullptr) return E_INVALIDARG;
    CCoTimer* timer = nullptr;
    if (FAILED(plat::com::CreateObject(&timer))) return E_OUTOFMEMORY;
    timer->Bind(source, frequency);
    timer->Reset();
    *out = timer;
    return S_OK;
}

CCoCPUTimer::CCoCPUTimer(IUnknown* owner) : SubObject(owner), TimerCore<LONGLONG>(0.0, true) {}

// Until this runs the frequency is the constructor's 0, for which Seconds answers 0; that also
// holds if the frequency query fails on the first call.
void CCoCPUTimer::Start() {
    LARGE_INTEGER frequency{};
    if (QueryPerformanceFrequency(&frequency)) SetFrequency(static_cast<double>(frequency.QuadPart));
    TimerCore<LONGLONG>::Reset();
}

bool CCoCPUTimer::Now(LONGLONG* now) const {
    LARGE_INTEGER count{};
    if (!QueryPerformanceCounter(&count)) return false;
    *now = count.QuadPart;
    return true;
}

HRESULT CCoCPUTimer::CreateSubTimer(ICoTimer** out) { return CreateCrossTimer(this, out); }

HRESULT CCoCPUTimer::Pause() {
    TimerCore<LONGLONG>::Pause();
    return S_OK;
}

HRESULT CCoCPUTimer::Resume() {
    TimerCore<LONGLONG>::Resume();
    return S_OK;
}

HRESULT CCoCPUTimer::Reset() {
    TimerCore<LONGLONG>::Reset();
    return S_OK;
}

// Objects made this way do not pass through Bind, so Now returns false and the core takes its
// early returns.
HRESULT CoTimerClassObject(REFIID iid, void** out) {
    return plat::com::ClassFactory<CCoTimer, plat::com::FactoryCreation::kAggregatedOnly>::GetClassObject(iid, out);
}

HRESULT CoCrossTimerClassObject(REFIID iid, void** out) {
    return plat::com::ClassFactory<CCoCrossTimer, plat::com::FactoryCreation::kAggregatedOnly>::GetClassObject(iid,
                                                                                                             out);
}

}  // namespace velmora
