// The Python module vessand: libvessand's snapshot and follower handles with
// Python's ownership and idioms (context managers, iteration, dicts,
// exceptions) and nothing of their own beside that, except the reader that
// turns a projection's JSON text into its dict (flat_json.h).
//
// Threads: every call below holds the GIL while it calls the library, so a
// close() never overlaps a library call on the same handle. Only the
// opening of a file or a follower, and a follower's close (once the handle
// has left the object), run without it. A read that runs Python code midway
// (making a dict can start the garbage collector, whose finalizers may
// switch threads or call close()) keeps its snapshot open until it ends:
// see Handle.

#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "flat_json.h"
#include "vessand/vessand.h"

namespace py = pybind11;

namespace vessand_py {
namespace {

// vessand.SnapshotError and json.loads, held for the interpreter's life.
PyObject* snapshotError = nullptr;
PyObject* jsonLoads = nullptr;

// Takes over a new reference; nullptr means a Python error is set.
template <class T = py::object>
T steal(PyObject* o) {
  if (o == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<T>(o);
}

// The C++ object of an instance of one of the module's classes, whose type
// the caller has checked. An instance made by __new__ without __init__ has
// none (pybind11 would hand out uninitialised storage for it): TypeError.
template <class T>
T& initialised(PyObject* self) {
  const py::detail::value_and_holder vh =
      reinterpret_cast<py::detail::instance*>(self)->get_value_and_holder();
  if (!vh || !vh.holder_constructed()) {
    throw py::type_error(std::string(Py_TYPE(self)->tp_name) + " object is not initialised");
  }
  return *vh.value_ptr<T>();
}

// The same for a self of any type.
template <class T>
T& objectOf(py::handle self) {
  if (!py::isinstance<T>(self)) {
    throw py::type_error(std::string("expected a ") +
                         reinterpret_cast<PyTypeObject*>(py::type::of<T>().ptr())->tp_name +
                         " object, not " + Py_TYPE(self.ptr())->tp_name);
  }
  return initialised<T>(self.ptr());
}

// A member function as a method of T's class.
template <class T, class R, class... A>
auto method(R (T::*fn)(A...)) {
  return [fn](py::handle self, A... a) -> R { return (objectOf<T>(self).*fn)(a...); };
}
template <class T, class R, class... A>
auto method(R (T::*fn)(A...) const) {
  return [fn](py::handle self, A... a) -> R { return (objectOf<T>(self).*fn)(a...); };
}

// Text of the library's (UTF-8, but it may quote a path's raw bytes).
py::str messageText(const char* msg, size_t n) {
  return steal<py::str>(PyUnicode_DecodeUTF8(msg, static_cast<Py_ssize_t>(n), "backslashreplace"));
}

// Raises SnapshotError with the message of the failed call on this thread.
[[noreturn]] void raiseStatus(int status) {
  const char* msg = vessand_errmsg();
  if (msg == nullptr || *msg == '\0') msg = vessand_strerror(status);
  PyErr_SetObject(snapshotError, messageText(msg, std::strlen(msg)).ptr());
  throw py::error_already_set();
}

[[noreturn]] void raiseClosed(const char* what) {
  throw py::value_error(std::string("operation on a closed vessand.") + what);
}

// An SKU argument: a str (its UTF-8 bytes) or bytes, viewed in place.
struct Sku {
  const char* data;
  size_t size;
};

Sku skuArg(py::handle sku) {
  if (PyUnicode_Check(sku.ptr())) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(sku.ptr(), &n);
    if (p == nullptr) throw py::error_already_set();
    return {p, static_cast<size_t>(n)};
  }
  if (PyBytes_Check(sku.ptr())) {
    return {PyBytes_AS_STRING(sku.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(sku.ptr()))};
  }
  throw py::type_error(std::string("an SKU is str or bytes, not ") + Py_TYPE(sku.ptr())->tp_name);
}

// An SKU met while iterating: a str when its bytes are UTF-8, else bytes.
py::object skuObject(const char* p, size_t n) {
  PyObject* s = PyUnicode_DecodeUTF8(p, static_cast<Py_ssize_t>(n), nullptr);
  if (s == nullptr && PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
    PyErr_Clear();
    s = PyBytes_FromStringAndSize(p, static_cast<Py_ssize_t>(n));
  }
  return steal(s);
}

py::bytes bytesOf(const char* p, size_t n) {
  return steal<py::bytes>(PyBytes_FromStringAndSize(p, static_cast<Py_ssize_t>(n)));
}

// The dict of a projection's JSON text: json.loads's result, built directly
// when the text is the flat object every projection is. text must stay
// valid across the call even if Python code runs meanwhile (see
// FlatObject). A text json.loads refuses raises SnapshotError from its error.
py::object projection(const char* text, size_t n, py::handle sku) {
  if (PyObject* dict = FlatObject(text, n)) return py::reinterpret_steal<py::object>(dict);
  if (PyErr_Occurred()) throw py::error_already_set();
  py::bytes copy = bytesOf(text, n);
  if (PyObject* value = PyObject_CallOneArg(jsonLoads, copy.ptr())) {
    return py::reinterpret_steal<py::object>(value);
  }
  if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
  py::error_already_set cause;
  const std::string msg = "vessand: the projection of SKU " + py::repr(sku).cast<std::string>() +
                          " is not JSON: " + py::str(cause.value()).cast<std::string>();
  py::raise_from(cause, snapshotError, msg.c_str());
  throw py::error_already_set();
}

// A path argument: str, bytes or os.PathLike, as the file system's bytes.
py::bytes pathArg(py::handle path) {
  PyObject* out = nullptr;
  if (PyUnicode_FSConverter(path.ptr(), &out) == 0) throw py::error_already_set();
  return py::reinterpret_steal<py::bytes>(out);
}

// --- one open snapshot handle ----------------------------------------------

// Owns a vessand_snapshot. A read of its mapping may run Python code before
// it ends (creating a dict can start the garbage collector, and its
// finalizers can call close()), so close() only marks the handle closed
// while a Read is alive, and the last Read releases it.
class Handle {
 public:
  explicit Handle(vessand_snapshot* h) : h(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { vessand_snapshot_close(h); }

  bool Closed() const { return closing; }
  // For calls that end before any Python code can run.
  const vessand_snapshot* Raw() const { return h; }
  void Close() {
    closing = true;
    if (readers == 0) release();
  }

  // Keeps the mapping while it lives; the handle must not be closed yet.
  class Read {
   public:
    explicit Read(Handle& handle) : handle(handle) { ++handle.readers; }
    Read(const Read&) = delete;
    Read& operator=(const Read&) = delete;
    ~Read() {
      if (--handle.readers == 0 && handle.closing) handle.release();
    }
    const vessand_snapshot* Get() const { return handle.h; }

   private:
    Handle& handle;
  };

 private:
  void release() { vessand_snapshot_close(std::exchange(h, nullptr)); }

  vessand_snapshot* h;
  int readers = 0;  // GIL-guarded, as is everything here
  bool closing = false;
};

// One step of an iteration over h: the tuple (sku, dict), or a null object
// at the end.
py::object nextItem(const vessand_snapshot* h, uint64_t& cursor) {
  const char *sku = nullptr, *json = nullptr;
  size_t skuLen = 0, jsonLen = 0;
  const int st = vessand_snapshot_next(h, &cursor, &sku, &skuLen, &json, &jsonLen);
  if (st == VESSAND_NOTFOUND) return py::object();
  if (st != VESSAND_OK) raiseStatus(st);
  py::object key = skuObject(sku, skuLen);
  py::object value = projection(json, jsonLen, key);
  return steal(PyTuple_Pack(2, key.ptr(), value.ptr()));
}

// --- vessand.Snapshot -------------------------------------------------------

class Snapshot {
 public:
  explicit Snapshot(py::handle pathArgument) {
    path = steal(PyOS_FSPath(pathArgument.ptr()));
    const py::bytes fsPath = pathArg(path);
    const char* p = PyBytes_AS_STRING(fsPath.ptr());
    vessand_snapshot* h = nullptr;
    int st;
    {
      py::gil_scoped_release nogil;  // maps the file and checks every record
      st = vessand_snapshot_open(p, &h);
    }
    if (st != VESSAND_OK) raiseStatus(st);
    handle = std::make_unique<Handle>(h);
  }

  py::object Get(py::handle sku) {
    const Sku k = skuArg(sku);
    Handle::Read read(Live());
    const char* json = nullptr;
    size_t len = 0;
    const int st = vessand_snapshot_get(read.Get(), k.data, k.size, &json, &len);
    if (st == VESSAND_NOTFOUND) return py::none();
    if (st != VESSAND_OK) raiseStatus(st);
    return projection(json, len, sku);
  }

  py::object GetJson(py::handle sku) {
    const Sku k = skuArg(sku);
    const char* json = nullptr;
    size_t len = 0;
    const int st = vessand_snapshot_get(Live().Raw(), k.data, k.size, &json, &len);
    if (st == VESSAND_NOTFOUND) return py::none();
    if (st != VESSAND_OK) raiseStatus(st);
    // bytes are not tracked by the garbage collector: making them runs no
    // Python code, so the view is still valid.
    return bytesOf(json, len);
  }

  bool Contains(py::handle sku) {
    const Sku k = skuArg(sku);
    const char* json = nullptr;
    size_t len = 0;
    const int st = vessand_snapshot_get(Live().Raw(), k.data, k.size, &json, &len);
    if (st != VESSAND_OK && st != VESSAND_NOTFOUND) raiseStatus(st);
    return st == VESSAND_OK;
  }

  uint64_t Len() { return vessand_snapshot_count(Live().Raw()); }

  py::str Tenant() {
    const char* t = vessand_snapshot_tenant(Live().Raw());
    // A tenant name is a file name too: undecodable bytes come out as
    // os.fsdecode gives them.
    return steal<py::str>(
        PyUnicode_DecodeUTF8(t, static_cast<Py_ssize_t>(std::strlen(t)), "surrogateescape"));
  }

  bool Closed() const { return handle == nullptr || handle->Closed(); }
  void Close() {
    if (!Closed()) handle->Close();
  }

  std::string Repr() {
    std::string out = "<vessand.Snapshot " + py::repr(path).cast<std::string>();
    if (Closed()) return out + " closed>";
    return out + " tenant=" + py::repr(Tenant()).cast<std::string>() +
           " records=" + std::to_string(Len()) + ">";
  }

  // The open handle; ValueError once closed.
  Handle& Live() {
    if (Closed()) raiseClosed("Snapshot");
    return *handle;
  }

 private:
  py::object path;  // as given, through os.fspath
  std::unique_ptr<Handle> handle;
};

// Iterates a Snapshot, which it keeps alive; raises ValueError once the
// snapshot is closed.
class SnapshotIterator {
 public:
  explicit SnapshotIterator(py::handle owner)
      : owner(py::reinterpret_borrow<py::object>(owner)), snap(&objectOf<Snapshot>(owner)) {}

  py::object Next() {
    if (done) throw py::stop_iteration();
    Handle::Read read(snap->Live());
    py::object item = nextItem(read.Get(), cursor);
    if (!item) {
      done = true;
      throw py::stop_iteration();
    }
    return item;
  }

 private:
  py::object owner;
  Snapshot* snap;  // owner's
  uint64_t cursor = 0;
  bool done = false;
};

// --- vessand.Follower -------------------------------------------------------

// A JSON text copied out of a follower: in place up to 4 KiB (a projection
// is a few hundred bytes), on the heap beyond.
class TextBuffer {
 public:
  char* Data() { return heap ? heap.get() : local; }
  size_t Capacity() const { return cap; }
  void Reserve(size_t n) {
    if (n <= cap) return;
    heap = std::make_unique<char[]>(n);
    cap = n;
  }

 private:
  char local[4096];
  std::unique_ptr<char[]> heap;
  size_t cap = sizeof local;
};

// A read scope of this thread, for views that end before any Python code
// runs.
class ReadScope {
 public:
  ReadScope() { vessand_read_begin(); }
  ~ReadScope() { vessand_read_end(); }
  ReadScope(const ReadScope&) = delete;
  ReadScope& operator=(const ReadScope&) = delete;
};

class Follower {
 public:
  Follower(py::handle pathArgument, double graceSeconds) {
    if (!std::isfinite(graceSeconds) || graceSeconds < 0) {
      throw py::value_error("grace_seconds must be a finite number of seconds, 0 or more");
    }
    const double ms = std::ceil(graceSeconds * 1000);  // a positive grace stays positive
    if (ms > UINT32_MAX) throw py::value_error("grace_seconds is too large");
    path = steal(PyOS_FSPath(pathArgument.ptr()));
    const py::bytes fsPath = pathArg(path);
    const char* p = PyBytes_AS_STRING(fsPath.ptr());
    int st;
    {
      py::gil_scoped_release nogil;  // may open and check the file already there
      st = vessand_follower_open(p, static_cast<uint32_t>(ms), &h);
    }
    if (st != VESSAND_OK) raiseStatus(st);
  }
  Follower(const Follower&) = delete;
  Follower& operator=(const Follower&) = delete;
  ~Follower() { vessand_follower_close(h); }

  py::object Get(py::handle sku) {
    const Sku k = skuArg(sku);
    const vessand_follower* f = Live();
    // Copied out, so no read scope stays open while Python code runs (the
    // dict's making can run finalizers, which may close a follower).
    TextBuffer text;
    size_t len = 0;
    for (;;) {
      const int st = vessand_follower_copy(f, k.data, k.size, text.Data(), text.Capacity(), &len);
      if (st == VESSAND_OK) break;
      if (st == VESSAND_NOTFOUND) return py::none();
      if (st != VESSAND_ERANGE) raiseStatus(st);
      text.Reserve(len);  // a swap between the calls may change the size again
    }
    return projection(text.Data(), len, sku);
  }

  py::object GetJson(py::handle sku) {
    const Sku k = skuArg(sku);
    const vessand_follower* f = Live();
    const char* json = nullptr;
    size_t len = 0;
    PyObject* bytes = nullptr;
    int st;
    {
      ReadScope scope;
      st = vessand_follower_get(f, k.data, k.size, &json, &len);
      // Making bytes runs no Python code (they are not tracked by the
      // garbage collector), so the scope holds nothing but this copy.
      if (st == VESSAND_OK) bytes = PyBytes_FromStringAndSize(json, static_cast<Py_ssize_t>(len));
    }
    if (st == VESSAND_NOTFOUND) return py::none();
    if (st != VESSAND_OK) raiseStatus(st);
    return steal(bytes);
  }

  bool Contains(py::handle sku) {
    const Sku k = skuArg(sku);
    const vessand_follower* f = Live();
    const char* json = nullptr;
    size_t len = 0;
    int st;
    {
      ReadScope scope;
      st = vessand_follower_get(f, k.data, k.size, &json, &len);
    }
    if (st != VESSAND_OK && st != VESSAND_NOTFOUND) raiseStatus(st);
    return st == VESSAND_OK;
  }

  uint64_t Len() { return vessand_follower_count(Live()); }
  uint64_t Swaps() { return vessand_follower_swaps(Live()); }
  uint64_t Failures() { return vessand_follower_failures(Live()); }

  py::object Tenant() {
    vessand_snapshot* pinned = Pin();
    if (pinned == nullptr) return py::none();
    Handle pin(pinned);
    const char* t = vessand_snapshot_tenant(pin.Raw());
    return steal(
        PyUnicode_DecodeUTF8(t, static_cast<Py_ssize_t>(std::strlen(t)), "surrogateescape"));
  }

  py::object LastError() {
    const vessand_follower* f = Live();
    std::string buf(256, '\0');
    for (;;) {
      size_t len = 0;
      const int st = vessand_follower_last_error(f, buf.data(), buf.size(), &len);
      if (st == VESSAND_NOTFOUND) return py::none();
      if (st != VESSAND_OK) raiseStatus(st);
      if (len < buf.size()) return messageText(buf.data(), len);  // whole, with its terminator
      buf.resize(len + 1);
    }
  }

  // The snapshot served now, pinned; nullptr while none is installed.
  vessand_snapshot* Pin() {
    vessand_snapshot* s = nullptr;
    const int st = vessand_follower_snapshot(Live(), &s);
    if (st == VESSAND_NOTFOUND) return nullptr;
    if (st != VESSAND_OK) raiseStatus(st);
    return s;
  }

  bool Closed() const { return h == nullptr; }
  void Close() {
    vessand_follower* f = std::exchange(h, nullptr);
    if (f == nullptr) return;
    // Other threads now find the follower closed; stopping its watch may
    // take a moment.
    py::gil_scoped_release nogil;
    vessand_follower_close(f);
  }

  std::string Repr() {
    std::string out = "<vessand.Follower " + py::repr(path).cast<std::string>();
    if (Closed()) return out + " closed>";
    return out + " records=" + std::to_string(Len()) + " swaps=" + std::to_string(Swaps()) + ">";
  }

  vessand_follower* Live() {
    if (h == nullptr) raiseClosed("Follower");
    return h;
  }

 private:
  py::object path;  // as given, through os.fspath
  vessand_follower* h = nullptr;
};

// Iterates the snapshot a Follower served when the iteration began (pinned
// by the iterator, whatever the follower swaps in meanwhile); raises
// ValueError once the follower is closed.
class FollowerIterator {
 public:
  explicit FollowerIterator(py::handle owner)
      : owner(py::reinterpret_borrow<py::object>(owner)), follower(&objectOf<Follower>(owner)) {
    if (vessand_snapshot* s = follower->Pin()) pin = std::make_unique<Handle>(s);
  }

  py::object Next() {
    if (follower->Closed()) {
      if (pin != nullptr && !pin->Closed()) pin->Close();
      raiseClosed("Follower");
    }
    if (pin == nullptr || pin->Closed()) throw py::stop_iteration();
    Handle::Read read(*pin);
    py::object item = nextItem(read.Get(), cursor);
    if (!item) {
      pin->Close();  // the file is let go at the end, not when the iterator goes
      throw py::stop_iteration();
    }
    return item;
  }

 private:
  py::object owner;
  Follower* follower;  // owner's
  std::unique_ptr<Handle> pin;
  uint64_t cursor = 0;
};

// --- the lookups' calling convention ----------------------------------------
// pybind11's dispatcher spends about 200 ns on a call (an argument tuple,
// overload resolution, casters), more than a whole lookup. The lookups are
// therefore plain METH_FASTCALL methods on the pybind11 classes, with the
// same names and the same errors.

// Sets the Python error of a C++ exception thrown by a call; nullptr.
PyObject* raised() {
  try {
    throw;
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (py::builtin_exception& e) {
    e.set_error();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return nullptr;
}

// The single argument sku, given by position or by name.
PyObject* skuParameter(const char* method, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  if (nargs == 1 && kwnames == nullptr) return args[0];
  if (nargs == 0 && kwnames != nullptr && PyTuple_GET_SIZE(kwnames) == 1 &&
      PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, 0), "sku") == 0) {
    return args[0];
  }
  throw py::type_error(std::string(method) + "() takes one argument, sku");
}

template <class T, py::object (T::*Method)(py::handle), const char* Name>
PyObject* skuMethod(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  try {
    PyObject* sku = skuParameter(Name, args, nargs, kwnames);
    return (initialised<T>(self).*Method)(sku).release().ptr();
  } catch (...) {
    return raised();
  }
}

template <class T>
PyObject* containsMethod(PyObject* self, PyObject* sku) {
  try {
    return PyBool_FromLong(initialised<T>(self).Contains(sku));
  } catch (...) {
    return raised();
  }
}

template <class T>
PyObject* nextMethod(PyObject* self, PyObject*) {
  try {
    return initialised<T>(self).Next().release().ptr();
  } catch (py::stop_iteration&) {
    PyErr_SetNone(PyExc_StopIteration);
    return nullptr;
  } catch (...) {
    return raised();
  }
}

template <class Fn>
PyCFunction cfunction(Fn fn) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

constexpr char getName[] = "get";
constexpr char getJsonName[] = "get_json";
constexpr int fastcall = METH_FASTCALL | METH_KEYWORDS;

constexpr const char* snapshotGetDoc =
    "get(sku) -> dict or None\n\nThe projection stored under sku (str or bytes), as\n"
    "json.loads(get_json(sku)) gives it.";
constexpr const char* followerGetDoc =
    "get(sku) -> dict or None\n\nThe projection stored under sku (str or bytes) in the\n"
    "file served now, as json.loads of its JSON text gives it.";
constexpr const char* getJsonDoc =
    "get_json(sku) -> bytes or None\n\nThe JSON text of the projection stored under sku.";

// Puts a plain method on a pybind11 class; setting a dunder name also fills
// the type's slot (sq_contains, tp_iternext).
void addMethod(py::handle cls, PyMethodDef* def) {
  PyObject* descr = PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), def);
  if (descr == nullptr) throw py::error_already_set();
  const int set = PyObject_SetAttrString(cls.ptr(), def->ml_name, descr);
  Py_DECREF(descr);
  if (set < 0) throw py::error_already_set();
}

// --- the module ---------------------------------------------------------------

constexpr const char* moduleDoc = R"doc(Read vessand's catalog snapshots.

vessand publishes one snapshot file per shop, <out-dir>/<tenant>.bin. This
module maps such a file through libvessand and answers SKU lookups from it:
get() gives the stored projection as a dict (exactly what json.loads of its
JSON text gives), get_json() the JSON text itself.

    import vessand

    with vessand.Snapshot("out/default.bin") as snap:
        print(snap.tenant, len(snap))
        print(snap.get("B0000000"))             # a dict, or None
        print(snap.get_json(b"B0000000"))       # bytes, or None
        print("no-such-sku" in snap)            # False
        for sku, projection in snap:            # in SKU order
            print(sku, projection["price_inc_vat"])
            break

    # A Follower serves whatever file is renamed onto the path, as vessand
    # rewrites it.
    with vessand.Follower("out/default.bin") as follow:
        print(follow.get("B0000000"), follow.swaps, follow.last_error)

SKUs are str (looked up by their UTF-8 bytes) or bytes. Iteration yields
(sku, dict) in SKU order, the SKU as str, or as bytes when it is not UTF-8.

Errors of the library (a missing file, a corrupt one, ...) raise
SnapshotError with the library's message; a stored text that is not JSON
raises SnapshotError from json.loads's error. Using a closed object raises
ValueError, as for closed files; close() may be called any number of times.

Threads: objects may be shared between threads. Every call holds the GIL
(lookups are far shorter than a GIL switch), except the opening of a file
or a follower and a follower's close, which release it.
)doc";

}  // namespace
}  // namespace vessand_py

PYBIND11_MODULE(vessand, m) {
  using namespace vessand_py;
  m.doc() = moduleDoc;

  snapshotError = PyErr_NewExceptionWithDoc(
      "vessand.SnapshotError",
      "A failure of libvessand (its message is the exception's), or a stored\n"
      "projection that is not JSON.",
      PyExc_Exception, nullptr);
  if (snapshotError == nullptr) throw py::error_already_set();
  m.add_object("SnapshotError", py::handle(snapshotError));
  jsonLoads = py::object(py::module_::import("json").attr("loads")).release().ptr();

  // The lookups' method tables live as long as the module's types.
  static PyMethodDef snapshotMethods[] = {
      {"get", cfunction(skuMethod<Snapshot, &Snapshot::Get, getName>), fastcall, snapshotGetDoc},
      {"get_json", cfunction(skuMethod<Snapshot, &Snapshot::GetJson, getJsonName>), fastcall,
       getJsonDoc},
      {"__contains__", cfunction(containsMethod<Snapshot>), METH_O, "Whether sku is stored."},
  };
  static PyMethodDef followerMethods[] = {
      {"get", cfunction(skuMethod<Follower, &Follower::Get, getName>), fastcall, followerGetDoc},
      {"get_json", cfunction(skuMethod<Follower, &Follower::GetJson, getJsonName>), fastcall,
       getJsonDoc},
      {"__contains__", cfunction(containsMethod<Follower>), METH_O,
       "Whether sku is stored in the file served now."},
  };
  static PyMethodDef snapshotIteratorNext = {"__next__", cfunction(nextMethod<SnapshotIterator>),
                                             METH_NOARGS, "The next (sku, dict)."};
  static PyMethodDef followerIteratorNext = {"__next__", cfunction(nextMethod<FollowerIterator>),
                                             METH_NOARGS, "The next (sku, dict)."};

  py::class_<Snapshot> snapshot(m, "Snapshot", py::is_final(), R"doc(Snapshot(path)

One snapshot file, mapped and checked when opened (SnapshotError if it
cannot be read or is not a valid snapshot). It keeps answering from the file
it opened, also after a newer one is renamed over the path. close() (or the
end of a with block) unmaps it.)doc");
  snapshot.def(py::init<py::object>(), py::arg("path"))
      .def("__len__", method(&Snapshot::Len), "The number of records in the file.")
      .def(
          "__iter__", [](py::handle self) { return SnapshotIterator(self); },
          "Iterates (sku, dict) in SKU order.")
      .def_property_readonly("tenant", method(&Snapshot::Tenant),
                             "The tenant named in the file (bytes that are not UTF-8 decoded "
                             "as os.fsdecode decodes them).")
      .def_property_readonly("closed", method(&Snapshot::Closed))
      .def("close", method(&Snapshot::Close), "Unmaps the file; later calls do nothing.")
      .def("__enter__",
           [](py::handle self) {
             objectOf<Snapshot>(self).Live();
             return py::reinterpret_borrow<py::object>(self);
           })
      .def("__exit__",
           [](py::handle self, py::args) {
             objectOf<Snapshot>(self).Close();
             return false;
           })
      .def("__repr__", method(&Snapshot::Repr));
  for (PyMethodDef& def : snapshotMethods) addMethod(snapshot, &def);

  py::class_<SnapshotIterator> snapshotIterator(m, "SnapshotIterator", py::is_final(),
                                                "Iterator over a Snapshot's (sku, dict) pairs.");
  snapshotIterator.def("__iter__", [](py::object self) { return self; });
  addMethod(snapshotIterator, &snapshotIteratorNext);

  py::class_<Follower> follower(m, "Follower", py::is_final(),
                                R"doc(Follower(path, grace_seconds=30)

The snapshot published at path: lookups answer from the file there now and
from every file later renamed onto the name (the directory must exist; the
file need not yet, and lookups miss until it appears). A file that fails its
checks is not taken: the follower keeps what it serves, counts a failure and
keeps the message in last_error. A displaced file stays mapped at least
grace_seconds (0 means the library's default, 30 s) and until no read on it
is running.

tenant and each iteration answer from one file: the one served when they
began (an iteration keeps its file mapped until it ends or is dropped).)doc");
  follower.def(py::init<py::object, double>(), py::arg("path"), py::arg("grace_seconds") = 30.0)
      .def("__len__", method(&Follower::Len),
           "The number of records in the file served now (0 if none).")
      .def(
          "__iter__", [](py::handle self) { return FollowerIterator(self); },
          "Iterates (sku, dict) in SKU order over the file served now.")
      .def_property_readonly("tenant", method(&Follower::Tenant),
                             "The tenant named in the file served now; None before one is.")
      .def_property_readonly("swaps", method(&Follower::Swaps),
                             "Files installed since the follower opened (the first one too).")
      .def_property_readonly("failures", method(&Follower::Failures), "Files that failed to load.")
      .def_property_readonly("last_error", method(&Follower::LastError),
                             "The message of the last load failure or watch problem, or None.")
      .def_property_readonly("closed", method(&Follower::Closed))
      .def("close", method(&Follower::Close),
           "Stops following and lets go of every file; later calls do nothing.")
      .def("__enter__",
           [](py::handle self) {
             objectOf<Follower>(self).Live();
             return py::reinterpret_borrow<py::object>(self);
           })
      .def("__exit__",
           [](py::handle self, py::args) {
             objectOf<Follower>(self).Close();
             return false;
           })
      .def("__repr__", method(&Follower::Repr));
  for (PyMethodDef& def : followerMethods) addMethod(follower, &def);

  py::class_<FollowerIterator> followerIterator(
      m, "FollowerIterator", py::is_final(),
      "Iterator over the (sku, dict) pairs of the file a Follower served when the iteration "
      "began.");
  followerIterator.def("__iter__", [](py::object self) { return self; });
  addMethod(followerIterator, &followerIteratorNext);
}
