// The sanitizers' default options, built into every program of a KIVO_SANITIZE build so that
// scripts/run, CTest and a program started by hand all run with them, without anyone setting
// ASAN_OPTIONS, UBSAN_OPTIONS or LSAN_OPTIONS. Options set in those variables still apply on top.
// Each suppression file says why each of its lines is there.

extern "C" {

// A report names where it happened: the whole stack, not the top frame alone.
const char* __ubsan_default_options() {
    return "print_stacktrace=1:suppressions=" KIVO_SANITIZER_DIR "/ubsan.supp";
}

// A leak's stack is taken whole, through the system libraries too (they keep no frame pointers, so
// the fast unwinder stops at their first frame): the suppressions name the libraries' own functions,
// and a block the program allocates through GLib (g_strdup, g_malloc) keeps the program's frames.
const char* __lsan_default_options() {
    return "fast_unwind_on_malloc=0:suppressions=" KIVO_SANITIZER_DIR "/lsan.supp";
}

}  // extern "C"
