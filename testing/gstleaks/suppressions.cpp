// Leak-checker settings of a program that starts GStreamer: GLib keeps one
// start-up allocation for the whole process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libglib-2.0.so\n"; }
