// Linked into the Qt programs of a ThreadSanitizer build only.
//
// Debian's Qt 5 libraries are not built with ThreadSanitizer, so the lock of Qt's event queue is
// invisible to it: every argument a queued signal hands from the engine bridge's worker thread to
// the receiving thread (through QCoreApplication::postEvent and QObject::event, both inside
// libQt5Core) is reported as a race. Reports with a frame in libQt5Core are suppressed for that
// reason; races between our own threads stay visible.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libQt5Core.so\n";
}
