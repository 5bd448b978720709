// The library-wide calls: version, status texts, the per-thread error
// message, and read scopes.
#include <string>

#include "libvessand/handles.h"
#include "store/read_section.h"

namespace libvessand {
namespace {
// The last failure's message on this thread.
thread_local std::string lastMessage;
}  // namespace

// The calling thread's open read scopes: only the outermost enters and
// leaves the store's read section, and a follower's view lookup asks this
// count rather than the section (one load at a fixed offset from the thread
// pointer instead of a call into another library).
constinit thread_local unsigned readScopes [[gnu::tls_model("initial-exec")]] = 0;

int Failed(int status, std::string_view msg) {
  try {
    lastMessage.assign(msg);
  } catch (...) {
    lastMessage.clear();  // no memory for the text: the status still says it
  }
  return status;
}

int FailedWith(const base::Error& err) {
  return Failed(err.Errno() != 0 ? VESSAND_EIO : VESSAND_ECORRUPT, err.Message());
}

}  // namespace libvessand

extern "C" {

const char* vessand_version(void) { return "1.1.0"; }

const char* vessand_strerror(int status) {
  switch (status) {
    case VESSAND_OK:
      return "ok";
    case VESSAND_NOTFOUND:
      return "not found";
    case VESSAND_EINVAL:
      return "invalid argument";
    case VESSAND_EIO:
      return "cannot read the file";
    case VESSAND_ECORRUPT:
      return "not a valid snapshot";
    case VESSAND_ENOMEM:
      return "out of memory";
    case VESSAND_ERANGE:
      return "buffer too small";
    case VESSAND_ENOSCOPE:
      return "follower view lookup outside a read scope";
    default:
      return "unknown status";
  }
}

const char* vessand_errmsg(void) { return libvessand::lastMessage.c_str(); }

void vessand_read_begin(void) {
  if (libvessand::readScopes++ == 0) store::EnterReadSection();
}

void vessand_read_end(void) {
  // An end without its begin is the caller's mistake; it must not leave a
  // section that was never entered.
  if (libvessand::readScopes == 0) return;
  if (--libvessand::readScopes == 0) store::ExitReadSection();
}

}  // extern "C"
