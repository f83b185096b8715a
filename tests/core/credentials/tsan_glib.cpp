// GLib's own futex-based locks are invisible to ThreadSanitizer, so a thread-sanitized run reports races
// inside GLib, GIO and libsecret themselves. Those are left out; a report that reaches our code stays.
// ThreadSanitizer looks this function up by name; other builds never call it.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libglib-2.0.so\n"
         "race:libgobject-2.0.so\n"
         "race:libgio-2.0.so\n"
         "race:libsecret-1.so\n";
}
