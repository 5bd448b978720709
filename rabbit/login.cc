/*
 * Builds the properties a client announces at login and turns the reply of a failed login into an
 * error.
 */
#include "rabbit/amqp_text_internal.h"
#include "rabbit/login_internal.h"

namespace rabbit {

PropertyTable::PropertyTable(const std::string& name) : name_(name) {
  capEntries_[0].key = amqp_cstring_bytes("consumer_cancel_notify");
  capEntries_[0].value.kind = AMQP_FIELD_KIND_BOOLEAN;
  capEntries_[0].value.value.boolean = 1;
  int n = 0;
  entries_[n].key = amqp_cstring_bytes("capabilities");
  entries_[n].value.kind = AMQP_FIELD_KIND_TABLE;
  // The tables hold pointers into this object's own arrays, here capEntries_ and below entries_,
  // so a bytewise copy would still point into the original.
  entries_[n].value.value.table = amqp_table_t{1, capEntries_};
  ++n;
  if (!name_.empty()) {
    entries_[n].key = amqp_cstring_bytes("connection_name");
    entries_[n].value.kind = AMQP_FIELD_KIND_UTF8;
    entries_[n].value.value.bytes = bytes(name_);
    ++n;
  }
  // n is 1 without a name and 2 with one, so an empty name sends no connection_name entry.
  table_ = amqp_table_t{n, entries_};
}

base::Error loginError(const amqp_rpc_reply_t& r) {
  switch (r.reply_type) {
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return base::Errorf("rabbit: login: {}", amqp_error_string2(r.library_error));
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      // decoded is an untyped pointer whose struct depends on the method id, so the cast below
      // holds only after this check.
      if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        auto* c = static_cast<amqp_connection_close_t*>(r.reply.decoded);
        return base::Errorf("rabbit: login: {}", exceptionText(c->reply_code, c->reply_text));
      }
      return base::Errorf("rabbit: login: unexpected method {:#x}", r.reply.id);
    default:
      return base::Errorf("rabbit: login failed");
  }
}

}  // namespace rabbit
