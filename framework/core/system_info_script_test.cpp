// The system information as scripts read it, in a framework object's own script system.
#include <gtest/gtest.h>

#include "framework/script/script_test_support.h"
#include "platform/win32/builtin_modules.h"

namespace velmora {
namespace {

class InfoScript : public script::testing::OperatorFixture {
protected:
    void TearDown() override {
        OperatorFixture::TearDown();
        plat::ResetBuiltinModules();
    }
};

TEST_F(InfoScript, FactsAndTheDiagnosticProvidersVersion) {
    // The DirectX version is probed at its first read, so switching the module on now counts.
    ASSERT_TRUE(plat::SetBuiltinModuleEnabled("dxdiagn.dll", true));
    CheckOwn(R"js(
        function expect(c, what) { if (!c) throw new Error(what); }
        expect(info.dxMajor === 9, "dxMajor " + info.dxMajor);
        expect(info.dxMinor === 0, "dxMinor " + info.dxMinor);
        expect(info.osMajor === 6 && info.osMinor === 1, "os version");
        expect(info.osDescription === "Microsoft Windows NT Professional Service Pack 1 (Build 7601)",
               "description " + info.osDescription);
        expect(info.cpuCores >= 1 && info.cpuThreads >= 1, "processors");
        expect((info.cpuFeature & CPU_CPUID) !== 0 || info.cpuVendor === "UnknownVendr", "features");
        var a = info.Counter, b = info.Counter;
        expect(typeof a === "number" && b >= a, "counter");
        info.dxMajor = 3;
        expect(info.dxMajor === 9, "read-only");
    )js");
}

}  // namespace
}  // namespace velmora
