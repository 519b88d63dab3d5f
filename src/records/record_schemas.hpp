// The field tables of the shared records: which keys each record has, in
// declaration order, and what a missing member or array element means.
#pragma once

#include "records/account.hpp"
#include "records/address.hpp"
#include "records/calendar_event.hpp"
#include "records/contact.hpp"
#include "records/json_reader.hpp"
#include "records/message.hpp"
#include "records/notify_item.hpp"

namespace velto::records::json_read {

template <> const RecordSchema& record_schema<AccountConfig>();
template <> const RecordSchema& record_schema<Address>();
template <> const RecordSchema& record_schema<AttachmentData>();
template <> const RecordSchema& record_schema<SendRequest>();
template <> const RecordSchema& record_schema<AttachmentInfo>();
template <> const RecordSchema& record_schema<InnerEmail>();
template <> const RecordSchema& record_schema<TypedValue>();
template <> const RecordSchema& record_schema<PostalAddress>();
template <> const RecordSchema& record_schema<Contact>();
template <> const RecordSchema& record_schema<EventAttachment>();
template <> const RecordSchema& record_schema<CalendarEvent>();
template <> const RecordSchema& record_schema<NotifyItem>();

}  // namespace velto::records::json_read
