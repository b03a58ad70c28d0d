// Sanitizer settings of a program that starts GStreamer, read by the sanitizers
// without any setting.
// Leaks: GLib's constructor allocates its quark table while the library
// loads, once for the whole process, where the leak checker cannot see it
// referenced (only allocations made from a library's load are let off: a
// leak of GLib or GStreamer objects at run time is reported); and the DTLS
// threads of GStreamer leave OpenSSL state behind when the process ends
// (their stacks show only libcrypto frames). The sanitizer's own buffer of a
// thread that is starting as the process ends (pthread_getattr_np, freed a
// moment later by the sanitizer) is no leak of the program's.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:_dl_init\nleak:libcrypto.so.3\nleak:GetThreadStackTopAndBottom\n";
}
// GLib is built without frame pointers: only the slow unwinder sees past
// g_malloc, and the suppression above needs the whole stack.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
// GLib synchronises through futexes and eventfds that ThreadSanitizer does not
// see, so it reports races inside GLib, GStreamer and the elements they run.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libglib-2.0.so\n"
         "race:libgobject-2.0.so\n"
         "race:libgio-2.0.so\n"
         "race:libgstreamer-1.0.so\n"
         "race:libgstbase-1.0.so\n"
         "race:libgstapp-1.0.so\n"
         "race:libgstsdp-1.0.so\n"
         "race:libgstwebrtc-1.0.so\n"
         "race:libgstwebrtcnice-1.0.so\n"
         "race:libgstsctp-1.0.so\n"
         "race:libnice.so\n"
         "race:libgstwebrtc.so\n"
         "race:libgstnice.so\n"
         "race:libgstsctp.so\n"
         "race:libgstdtls.so\n"
         "race:libgstsrtp.so\n"
         "race:libgstcoreelements.so\n"
         "race:libcrypto.so.3\n"
         "race:libssl.so.3\n"
         "thread:libgstsctp.so\n"
         "mutex:libgstsctp.so\n"
         "deadlock:libglib-2.0.so\n"
         "deadlock:libgstreamer-1.0.so\n";
}
