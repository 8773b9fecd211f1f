// Compiled into every program that links the application library, in ThreadSanitizer builds only.
//
// Debian's Qt 5 and GLib libraries are not built with ThreadSanitizer, so their locks are
// invisible to it:
// - libQt5Core: every argument a queued signal hands from the engine bridge's worker thread to the
//   receiving thread (through QCoreApplication::postEvent and QObject::event) looks raced, since
//   the event queue's mutex is Qt's own;
// - libQt5Network: the access manager's HTTP thread takes requests and hands back replies (and
//   their proxies) through Qt's own locks and events as well;
// - libglib-2.0: Qt's event dispatcher wakes its threads (the network bearer thread among them)
//   through GLib's eventfd, whose reads and writes GLib orders with its own locks.
// Reports with a frame in those libraries are suppressed for that reason; races between our own
// threads stay visible.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libQt5Core.so\nrace:libQt5Network.so\nrace:libglib-2.0.so\n";
}
