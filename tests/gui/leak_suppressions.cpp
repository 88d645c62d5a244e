// fontconfig, which Qt asks for the fonts, keeps its configuration for the
// life of the process and never frees it; the leak checker would report it
// at every exit of this program. Nothing of ours is hidden by this.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}
