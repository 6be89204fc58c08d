// The sanitizer options every instrumented program of ours starts with; the runtimes look these
// functions up by name before main. Options in the environment (ASAN_OPTIONS, ...) still win.
//
// A report ends the process (the tests' child processes included) and goes to a file of its own
// under the build folder's sanitizer-reports, where scripts/test finds it even when the process
// was a child whose output no one read.

// One name for every tool: where several share a build, they share the option too.
#define BM_REPORT "log_path=" BM_SANITIZER_REPORTS "/report"

extern "C" {

const char* __asan_default_options() {
  return "halt_on_error=1:detect_leaks=1:abort_on_error=0:" BM_REPORT;
}

const char* __lsan_default_options() {
  return "print_suppressions=0:suppressions=" BM_LSAN_SUPPRESSIONS ":" BM_REPORT;
}

const char* __ubsan_default_options() {
  return "halt_on_error=1:print_stacktrace=1:" BM_REPORT;
}

// whisper.cpp and ggml are not instrumented: their worker threads meet through atomics that
// ThreadSanitizer cannot see, so the memory calls of theirs that it intercepts (memcpy) would look
// unsynchronised. Calls from modules without instrumentation are therefore not checked; locks,
// and every access of our own code, still are. A forked copy of a test process may start
// threads of its own (the spawn tests do); ThreadSanitizer would otherwise end it at once.
const char* __tsan_default_options() {
  return "halt_on_error=1:second_deadlock_stack=1:ignore_noninstrumented_modules=1:die_after_fork=0:"
         BM_REPORT;
}

}  // extern "C"
