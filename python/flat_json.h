// The dict of a projection's JSON text, built straight from the text.
//
// json.loads is a general parser: it builds its scanner state, memoizes keys
// per call and dispatches on every value. A projection is always one flat
// object whose members are strings, integers, booleans or null, so a reader
// that knows only that form, and builds each value as it scans it, does the
// same work in well under half the time. Anything outside that form (a
// nested value, a float, an integer of 19 digits or more, invalid UTF-8, a
// syntax error, a byte order mark...) is left to json.loads, so the result is
// always exactly the one json.loads gives: same members, values and types.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>

namespace vessand_py {

// A new dict equal to json.loads(bytes(text[0, n))) when the text is one
// flat object of the form above. nullptr with no Python error set: the text
// is outside that form (or not JSON) and json.loads must decide. nullptr
// with an error set: a failure of Python's own, such as MemoryError.
//
// The GIL must be held. Creating the dict may start a collection of the
// cyclic garbage collector, whose finalizers run arbitrary Python code: the
// caller keeps the text alive and unchanged across the call, whatever that
// code does (the text must not be a view that such code could unmap).
PyObject* FlatObject(const char* text, size_t n);

}  // namespace vessand_py
