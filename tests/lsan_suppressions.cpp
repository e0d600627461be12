// LeakSanitizer's suppressions for the sanitizer build of the tests (read
// through this hook, so no environment is needed): fontconfig, reached
// through cairo's font faces, keeps caches for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
