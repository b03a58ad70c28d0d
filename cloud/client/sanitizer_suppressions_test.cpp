// Leak-checker settings of this test binary: GLib keeps one start-up
// allocation (made when GStreamer starts) for the whole process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libglib-2.0.so\n"; }
