// Support shared by the fuzz programs that start a framework object or the script engine. The
// engine keeps its memory in mappings of its own, which the leak checker does not scan, so
// everything reachable only from there would be reported as leaked: the engine library's
// allocations are suppressed (only here, only for fuzz programs).
#pragma once

extern "C" const char* __lsan_default_suppressions() { return "leak:libmozjs-102.so\n"; }
