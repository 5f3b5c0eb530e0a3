// The sanitized build of the desktop program and its window tests: where the
// undefined-behaviour checker finds its list of reports that are not faults.
//
// The web engine (JavaScriptCore) is built without run-time type information
// and hands its own shared pointers to the standard library's shared-pointer
// code; the dynamic linker binds that code to the copy compiled, with the
// checks, into this program. Releasing the engine's last reference then runs
// the vptr check on an engine object that carries no type information, and it
// reports "invalid vptr" inside shared_ptr_base.h with the engine's frames
// below (JSC::VM::~VM). The list names that header alone: every check stays on
// for this program's own code.
extern "C" const char* __ubsan_default_options() {
  return "suppressions=" KESTOV_UBSAN_SUPPRESSIONS ":print_stacktrace=1";
}
