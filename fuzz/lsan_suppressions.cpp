// Linked into every harness. Leaks inside third-party libraries that we cannot free (as in the
// test main): x265 keeps buffers of every opened encoder, fontconfig keeps what it parsed from its
// configuration. Read by LeakSanitizer.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libx265.so\n"
         "leak:libfontconfig.so\n";
}
