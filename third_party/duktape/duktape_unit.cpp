// The engine compiled as C++ from the build's edited copy of the amalgamated source, plus the one
// thing only this translation unit can do: throw the engine's own fatal exception type, which the
// engine lets pass through its catch points instead of turning it into a script error.
#include "duktape.c"

[[noreturn]] void brenvo_duk_throw_fatal(const char* message) { throw duk_fatal_exception(message); }
