#pragma once
// Process-wide state of the script engine: V8 with its platform. Every isolate creation
// initialises the engine on first use.

namespace tcd::script {

// Initialises V8 once per process. Safe to call from any thread and any number of times.
void InitScriptEngine();

// The V8 stack of a thread that runs scripts, in KB: the stack of a thread that calls into a
// runtime must be larger by the room its native functions need (see kScriptThreadStackBytes).
inline constexpr int kScriptStackKb = 384;
// The stack size for the driver's own threads that call runtimes: the script stack and 128 KB for
// the native code below it (socket writes, platform calls, logging). Sanitizer builds make native
// frames several times larger.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr unsigned long kScriptThreadStackBytes = 4096 * 1024UL;
#else
inline constexpr unsigned long kScriptThreadStackBytes = (kScriptStackKb + 128) * 1024UL;
#endif

}  // namespace tcd::script
