// Field tables of the shared records. Each table lists the fields in
// declaration order: the order of the array form and the order in which a
// missing required member is looked for.
#include "records/record_schemas.hpp"

namespace velto::records::json_read {
namespace {

// Describes each shared record as a constant table that ties a JSON key to a struct member and to
// a rule for its absence. The macro at the end wraps each table in a specialization of
// record_schema, which is how the generic reader gets from a C++ type to its table. Row order is
// part of the input format, because the array form is matched by position: inserting or swapping
// rows changes what existing arrays mean. The two longest tables, 24 rows for the contact and 23
// for the account, are checked against the reader's 64-bit set.
constexpr Presence kOptional = Presence::optional;
// Differs from kOptional in the array form: an element with this rule may be left off the end,
// while a kOptional one must hold its place. It helps only when no later row needs an element. The
// rule is chosen apart from the C++ type: NotifyItem::persistent is a plain bool and still uses
// kOptional.
constexpr Presence kDefault = Presence::trailing_default;

// Every optional field of the account is still required as an array element
// (null stands for absent there).
constexpr FieldRule kAccountConfig[] = {
    field<&AccountConfig::id>("id"),
    field<&AccountConfig::name>("name"),
    field<&AccountConfig::account_type>("account_type"),
    field<&AccountConfig::email>("email"),
    field<&AccountConfig::imap_host>("imap_host", kOptional),
    field<&AccountConfig::imap_port>("imap_port", kOptional),
    field<&AccountConfig::imap_tls>("imap_tls", kOptional),
    field<&AccountConfig::smtp_host>("smtp_host", kOptional),
    field<&AccountConfig::smtp_port>("smtp_port", kOptional),
    field<&AccountConfig::smtp_tls>("smtp_tls", kOptional),
    field<&AccountConfig::caldav_url>("caldav_url", kOptional),
    field<&AccountConfig::carddav_url>("carddav_url", kOptional),
    field<&AccountConfig::pelum_url>("pelum_url", kOptional),
    field<&AccountConfig::username>("username"),
    field<&AccountConfig::password>("password"),
    field<&AccountConfig::oauth2_token>("oauth2_token", kOptional),
    field<&AccountConfig::oauth2_refresh_token>("oauth2_refresh_token", kOptional),
    field<&AccountConfig::oauth2_token_expires_at>("oauth2_token_expires_at", kOptional),
    field<&AccountConfig::oauth2_client_id>("oauth2_client_id", kOptional),
    field<&AccountConfig::oauth2_client_secret>("oauth2_client_secret", kOptional),
    field<&AccountConfig::oauth2_token_url>("oauth2_token_url", kOptional),
    field<&AccountConfig::smime_p12_path>("smime_p12_path", kOptional),
    field<&AccountConfig::smime_p12_password>("smime_p12_password", kOptional),
};

// Both rows are required, so an address without a display name must still carry the name key. An
// empty object is found to lack "name" before "email", since the search follows row order.
constexpr FieldRule kAddress[] = {
    field<&Address::name>("name"),
    field<&Address::email>("email"),
};

// No row has a presence rule, so all three keys are needed in an object and all three elements in
// an array.
constexpr FieldRule kAttachmentData[] = {
    field<&AttachmentData::filename>("filename"),
    field<&AttachmentData::content_type>("content_type"),
    field<&AttachmentData::data_base64>("data_base64"),
};

// The shortest array form has 11 elements: through save_to_sent, with
// attachments given.
constexpr FieldRule kSendRequest[] = {
    field<&SendRequest::from>("from"),
    field<&SendRequest::to>("to"),
    field<&SendRequest::cc>("cc"),
    field<&SendRequest::bcc>("bcc"),
    field<&SendRequest::subject>("subject"),
    field<&SendRequest::text_body>("text_body"),
    field<&SendRequest::html_body>("html_body"),
    field<&SendRequest::attachments>("attachments", kDefault),
    field<&SendRequest::in_reply_to>("in_reply_to", kOptional),
    field<&SendRequest::references>("references", kOptional),
    field<&SendRequest::save_to_sent>("save_to_sent"),
    field<&SendRequest::sign_message>("sign_message", kDefault),
    field<&SendRequest::encrypt_message>("encrypt_message", kDefault),
};

// The key "inline" is a C++ keyword and cannot name a member, hence is_inline; the JSON side must
// keep the short key. The last three rows may be missing from an object, but the array form still
// needs all 7 elements.
constexpr FieldRule kAttachmentInfo[] = {
    field<&AttachmentInfo::id>("id"),
    field<&AttachmentInfo::filename>("filename"),
    field<&AttachmentInfo::content_type>("content_type"),
    field<&AttachmentInfo::size>("size"),
    field<&AttachmentInfo::content_id>("content_id", kOptional),
    field<&AttachmentInfo::is_inline>("inline", kOptional),
    field<&AttachmentInfo::inner_email>("inner_email", kOptional),
};

// Unlike in kSendRequest, attachments has no default here, so an object without that key is
// refused even when the inner message has no parts.
constexpr FieldRule kInnerEmail[] = {
    field<&InnerEmail::subject>("subject"),
    field<&InnerEmail::from>("from"),
    field<&InnerEmail::to>("to"),
    field<&InnerEmail::cc>("cc"),
    field<&InnerEmail::date>("date"),
    field<&InnerEmail::html_body>("html_body"),
    field<&InnerEmail::text_body>("text_body"),
    field<&InnerEmail::attachments>("attachments"),
};

// Label and value are both required; an entry without a label must still carry the key.
constexpr FieldRule kTypedValue[] = {
    field<&TypedValue::label>("label"),
    field<&TypedValue::value>("value"),
};

// All six parts are required, so a partly known address has to send its unknown parts too rather
// than omit their keys.
constexpr FieldRule kPostalAddress[] = {
    field<&PostalAddress::label>("label"),
    field<&PostalAddress::street>("street"),
    field<&PostalAddress::city>("city"),
    field<&PostalAddress::region>("region"),
    field<&PostalAddress::postal_code>("postal_code"),
    field<&PostalAddress::country>("country"),
};

// `birthday` must have its array element (null allowed); `anniversary` may be
// left off with the fields after it.
constexpr FieldRule kContact[] = {
    field<&Contact::uid>("uid"),
    field<&Contact::addressbook_id>("addressbook_id"),
    field<&Contact::full_name>("full_name"),
    field<&Contact::first_name>("first_name"),
    field<&Contact::last_name>("last_name"),
    field<&Contact::middle_name>("middle_name", kDefault),
    field<&Contact::name_prefix>("name_prefix", kDefault),
    field<&Contact::name_suffix>("name_suffix", kDefault),
    field<&Contact::nickname>("nickname", kDefault),
    field<&Contact::emails>("emails"),
    field<&Contact::phones>("phones"),
    field<&Contact::urls>("urls", kDefault),
    field<&Contact::impps>("impps", kDefault),
    field<&Contact::organization>("organization"),
    field<&Contact::department>("department", kDefault),
    field<&Contact::title>("title"),
    field<&Contact::addresses>("addresses"),
    field<&Contact::birthday>("birthday", kOptional),
    field<&Contact::anniversary>("anniversary", kDefault),
    field<&Contact::notes>("notes"),
    field<&Contact::categories>("categories", kDefault),
    field<&Contact::x509_base64>("x509_base64", kDefault),
    field<&Contact::photo>("photo", kDefault),
    field<&Contact::vcard_raw>("vcard_raw"),
};

// The three defaults stand at the end, so the shortest array form has 2 elements, filename and
// mime_type. Position still counts: an array that gives size, the fifth element, must also give
// url and inline_base64 before it.
constexpr FieldRule kEventAttachment[] = {
    field<&EventAttachment::filename>("filename"),
    field<&EventAttachment::mime_type>("mime_type"),
    field<&EventAttachment::url>("url", kDefault),
    field<&EventAttachment::inline_base64>("inline_base64", kDefault),
    field<&EventAttachment::size>("size", kDefault),
};

// color and attachments may be missing from an object, but not from an array: the required
// ical_raw follows them, so the array form needs all 15 elements. A new defaulted row placed
// before ical_raw would lengthen that minimum to 16.
constexpr FieldRule kCalendarEvent[] = {
    field<&CalendarEvent::uid>("uid"),
    field<&CalendarEvent::calendar_id>("calendar_id"),
    field<&CalendarEvent::summary>("summary"),
    field<&CalendarEvent::description>("description"),
    field<&CalendarEvent::location>("location"),
    field<&CalendarEvent::start>("start"),
    field<&CalendarEvent::end>("end"),
    field<&CalendarEvent::all_day>("all_day"),
    field<&CalendarEvent::recurrence>("recurrence", kOptional),
    field<&CalendarEvent::attendees>("attendees"),
    field<&CalendarEvent::organizer>("organizer", kOptional),
    field<&CalendarEvent::status>("status"),
    field<&CalendarEvent::color>("color", kDefault),
    field<&CalendarEvent::attachments>("attachments", kDefault),
    field<&CalendarEvent::ical_raw>("ical_raw"),
};

// Every position of the array form must be present.
constexpr FieldRule kNotifyItem[] = {
    field<&NotifyItem::id>("id"),
    field<&NotifyItem::kind>("kind"),
    field<&NotifyItem::title>("title"),
    field<&NotifyItem::body>("body", kOptional),
    field<&NotifyItem::meta>("meta", kOptional),
    field<&NotifyItem::avatar_id>("avatar_id", kOptional),
    field<&NotifyItem::persistent>("persistent", kOptional),
    field<&NotifyItem::auto_dismiss_ms>("auto_dismiss_ms", kOptional),
    field<&NotifyItem::actions>("actions", kOptional),
    field<&NotifyItem::route>("route", kOptional),
    field<&NotifyItem::join_url>("join_url", kOptional),
    field<&NotifyItem::starts_at>("starts_at", kOptional),
    field<&NotifyItem::accent>("accent", kOptional),
};

// The seen-field set of the reader is one 64-bit word.
static_assert(std::size(kContact) <= 64 && std::size(kAccountConfig) <= 64);

}  // namespace

// Defines the specialization that record_schemas.hpp declares for Type; the declaration must be
// visible wherever the schema is used, so a new record needs a table, a line below and a line in
// that header. The schema is a static local, which keeps the returned reference valid for the
// whole program. #Type turns the type's name into text, so Address is registered as "Address", and
// renaming a struct changes that text.
#define VELTO_RECORD_SCHEMA(Type, table)              \
  template <>                                         \
  const RecordSchema& record_schema<Type>() {         \
    static constexpr RecordSchema schema{#Type, table}; \
    return schema;                                    \
  }

// Every table is an array of the same FieldRule type, so the compiler accepts any table beside any
// record. Pairing each type with the table built from its own members is up to whoever edits these
// lines.
VELTO_RECORD_SCHEMA(AccountConfig, kAccountConfig)
VELTO_RECORD_SCHEMA(Address, kAddress)
VELTO_RECORD_SCHEMA(AttachmentData, kAttachmentData)
VELTO_RECORD_SCHEMA(SendRequest, kSendRequest)
VELTO_RECORD_SCHEMA(AttachmentInfo, kAttachmentInfo)
VELTO_RECORD_SCHEMA(InnerEmail, kInnerEmail)
VELTO_RECORD_SCHEMA(TypedValue, kTypedValue)
VELTO_RECORD_SCHEMA(PostalAddress, kPostalAddress)
VELTO_RECORD_SCHEMA(Contact, kContact)
VELTO_RECORD_SCHEMA(EventAttachment, kEventAttachment)
VELTO_RECORD_SCHEMA(CalendarEvent, kCalendarEvent)
VELTO_RECORD_SCHEMA(NotifyItem, kNotifyItem)

#undef VELTO_RECORD_SCHEMA

}  // namespace velto::records::json_read
