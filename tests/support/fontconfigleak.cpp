// Compiled into each test program that reaches fontconfig (a static library would drop it).
// fontconfig 2.14 loses one block while it parses its configuration, once per process. That block is
// theirs, not a leak of ours, so the leak checker of this test program leaves fontconfig out.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}
