// The timers (ICoTimer): seconds since a reset, with pause and resume, a call-rate measurement,
// cyclic times and frame indices, over three sources:
//   - CCoCPUTimer, the performance-counter timer, a sub-object of the utility (GetTimer);
//   - CCoTimer, a timer on a count source (the utility's ICoInfo::GetCounter, the framework
//     clock), which it keeps alive;
//   - CCoCrossTimer, a child timer on its parent timer's absolute time, which it keeps alive; any
//     timer makes one with CreateSubTimer.
// A timer made through the class map has no source: all its times read 0. Timers take no lock;
// one timer must not be used from several threads at once.
//
// Where the plain arithmetic would break: a measurement interval of 0 counts (a coarse or
// standing clock) makes no measurement, and a mean of less than one count per call gives
// calls x frequency / elapsed; GetFrameIndex answers 0 for a count below 1 and for a product
// that is not finite or does not fit 64 bits; GetCycleTime answers 0 for a period of 0 or NaN.
// Paused and "relative base taken" are flags of their own, so a real reading of 0 is a reading.
#pragma once

#include <cstdint>

#include "framework/include/velmora/utility.h"
#include "platform/com/com_ptr.h"
#include "platform/com/object.h"

namespace velmora {

// The arithmetic all timers share, over readings of type T (counts or seconds) and a frequency
// (counts per second; 1 for seconds). `counting` chooses the rate the counting timers store
// (calls per second) over the child timer's (seconds per call).
template <class T>
class TimerCore {
public:
    TimerCore(double frequency, bool counting) : frequency_(frequency), counting_(counting) {}
    virtual ~TimerCore() = default;

    double AbsoluteTime() const;
    double Time() const;
    double RelativeTime();
    INT FrameIndex(FLOAT rate, INT count) const;
    double CycleTime(double period) const;
    FLOAT FrameRate(FLOAT interval);
    void Pause();
    void Resume();
    void Reset();

    void SetFrequency(double frequency) { frequency_ = frequency; }
    double Frequency() const { return frequency_; }

protected:
    // The source's reading now; false when it cannot be read.
    virtual bool Now(T* now) const = 0;

private:
    double Seconds(T span) const { return frequency_ > 0 ? static_cast<double>(span) / frequency_ : 0.0; }
    double frequency_;
    bool counting_;
    bool paused_ = false;
    T pauseMark_{};
    T start_{};
    T rateMark_{};
    FLOAT rate_ = 0.0f;
    std::uint32_t calls_ = 0;
    bool baseTaken_ = false;
    double relativeBase_ = 0.0;
};

// Makes a child timer of `parent`, started at the parent's absolute time. E_POINTER for a null
// out, E_OUTOFMEMORY when it cannot be made; *out null on failure.
HRESULT CreateCrossTimer(ICoTimer* parent, ICoTimer** out);

// Makes a clock timer on `source` (its GetCounter) at `frequency` counts per second, reset.
// E_POINTER for a null out, E_INVALIDARG for a null source; *out null on failure.
HRESULT CreateCountTimer(ICoInfo* source, double frequency, ICoTimer** out);

// The performance-counter timer of the utility.
class CCoCPUTimer final : public plat::com::SubObject<ICoTimer>, private TimerCore<LONGLONG> {
public:
    explicit CCoCPUTimer(IUnknown* owner);
    // Reads the counter's frequency and resets: start = rate mark = the counter now.
    void Start();

    HRESULT STDMETHODCALLTYPE CreateSubTimer(ICoTimer** out) override;
    double STDMETHODCALLTYPE GetAbsoluteTime() override { return AbsoluteTime(); }
    double STDMETHODCALLTYPE GetRelativeTime() override { return RelativeTime(); }
    INT STDMETHODCALLTYPE GetFrameIndex(FLOAT rate, INT count) override { return FrameIndex(rate, count); }
    double STDMETHODCALLTYPE GetCycleTime(double period) override { return CycleTime(period); }
    FLOAT STDMETHODCALLTYPE GetFrameRate(FLOAT interval) override { return FrameRate(interval); }
    double STDMETHODCALLTYPE GetTime() override { return Time(); }
    HRESULT STDMETHODCALLTYPE Pause() override;
    HRESULT STDMETHODCALLTYPE Resume() override;
    HRESULT STDMETHODCALLTYPE Reset() override;

private:
    bool Now(LONGLONG* now) const override;
};

// The class map entries of CLSID_CoTimer and CLSID_CoCrossTimer: made only inside an outer object
// (without one: E_FAIL, out null), without a source.
HRESULT CoTimerClassObject(REFIID iid, void** out);
HRESULT CoCrossTimerClassObject(REFIID iid, void** out);

}  // namespace velmora
