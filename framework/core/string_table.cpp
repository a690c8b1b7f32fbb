// The library's string table: its project name and the texts of its log messages (Chinese, the
// library's one resource language), read by id with LoadStringW on the library's module. The
// quotation marks around %s are part of the texts.
#include "framework/core/module.h"

namespace velmora {
namespace {

constexpr plat::StringResource kStrings[] = {
    {100, u"Velmora"},
    {401, u"创建ICoFileSystem接口失败！"},
    {402, u"创建ICoScriptSystem接口失败！"},
    {403, u"创建ICoOptions接口失败！"},
    {404, u"装载动态库并试图创建Velmora插件注册接口时发生了异常。"},
    {405, u"动态库的接口未完全释放，无法立即卸载动态库 \"%s\" 。"},
    {406, u"不能在指定的目录文件下建立错误报告。"},
    {407, u"创建ICoUtility接口失败！"},
    {408, u"创建ICoReport接口失败！"},
    {409, u"获取插件信息时发生了异常。"},
    {410, u"正在查询一个不存在的接口，或在创建接口实例时发生了异常。"},
    {411, u"创建ICoImageFile接口失败！"},
    {412, u"创建ICoMemory接口失败！"},
    {413, u"创建ICoMediaFile接口失败！"},
    {414, u"创建ICoMusicFile接口失败！"},
    {601, u"Plugin: \"%s\" Registered!"},
    {602, u"Plugin: \"%s\" Unloaded!"},
    {603, u"Plugin: \"%s\" Loaded!"},
};

}  // namespace

const plat::StringResource* CVelmoraModule::StringTable(size_t* count) {
    *count = sizeof kStrings / sizeof kStrings[0];
    return kStrings;
}

}  // namespace velmora
