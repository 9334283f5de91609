// Built into every program of a thread-sanitized build (the daemon under test
// runs in a mount namespace where a suppressions file on disk may not be
// visible). glibc's tzset guards its state with an internal lock the sanitizer
// cannot see; glog calls it for every line.
extern "C" const char* __tsan_default_suppressions() { return "race:tzset_internal\n"; }
