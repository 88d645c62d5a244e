// What the sanitizers should not report in the GUI tests.
//
// fontconfig, which Qt asks for the fonts, keeps its configuration for the
// life of the process and never frees it; the leak checker would report it
// at every exit of this program.
//
// Qt itself is not built for ThreadSanitizer: its own threads (font and
// image loading) and its atomics are invisible to it, so the memory handed
// between them looks unsynchronised. The same holds for GLib, under Qt's
// event dispatcher and its D-Bus thread (which the accessibility bridge
// starts). The memory operations made inside these libraries are left out; races in our own code, the animation thread
// and the managers' workers among them, are still reported.

extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}

extern "C" const char* __tsan_default_suppressions()
{
    return "called_from_lib:libQt6Core.so.6\n"
           "called_from_lib:libQt6Gui.so.6\n"
           "called_from_lib:libQt6Widgets.so.6\n"
           "called_from_lib:libQt6Svg.so.6\n"
           "called_from_lib:libQt6DBus.so.6\n"
           "called_from_lib:libdbus-1.so.3\n"
           "called_from_lib:libfontconfig.so.1\n"
           "called_from_lib:libglib-2.0.so.0\n";
}
