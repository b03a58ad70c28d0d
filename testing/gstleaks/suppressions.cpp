// Sanitizer settings of a program that starts GStreamer, read by the sanitizers
// without any setting.
#if defined(__SANITIZE_ADDRESS__)
#define NIMBRA_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NIMBRA_LSAN 1
#endif
#endif

#ifdef NIMBRA_LSAN
#include <sanitizer/lsan_interface.h>

// Leaks: the libraries' constructors allocate once for the whole process as
// the libraries load, where the leak checker cannot always see the blocks
// referenced (GLib abandons its first quark table when the table grows). The
// leak checker is off from before the first library's constructor until the
// program's own start: an entry of the program's pre-initialisation array
// runs before every library's constructor. A leak of GLib or GStreamer
// objects at run time is reported.
//
// Allocations keep the fast unwinder: GLib is built without frame pointers,
// so the stack of a block GLib allocates ends at g_malloc in a report. Run
// with ASAN_OPTIONS=fast_unwind_on_malloc=0 to see the whole stack; it makes
// the GStreamer tests four times as slow.
namespace {
bool ignoring = false;  // an enable without its disable ends the process
void ignoreWhileLibrariesLoad() {
  __lsan_disable();
  ignoring = true;
}
__attribute__((constructor(101))) void programStarts() {
  if (ignoring) __lsan_enable();
  ignoring = false;
}
}  // namespace
__attribute__((section(".preinit_array"), used)) void (*const nimbraLibrariesLoad)() = ignoreWhileLibrariesLoad;
#endif

// Plugins load later, through dlopen: their constructors' blocks are let off
// by their place on the stack, where the unwinder reaches it. The DTLS threads
// of GStreamer leave OpenSSL state behind when the process ends (their stacks
// show only libcrypto frames). The sanitizer's own buffer of a thread that is
// starting as the process ends (pthread_getattr_np, freed a moment later by
// the sanitizer) is no leak of the program's.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:_dl_init\nleak:libcrypto.so.3\nleak:GetThreadStackTopAndBottom\n";
}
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
