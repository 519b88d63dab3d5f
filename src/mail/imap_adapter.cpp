// Construction of the IMAP mail adapter; its operations live in the
// imap_adapter_*.cpp files by area.
#include "mail/imap_adapter.hpp"

namespace velto::mail {

ImapAdapter new_imap_adapter(const records::AccountConfig& config) {
  ImapAdapter a;
  a.account_id = config.id;
  a.imap_host = config.imap_host.value_or(std::string());
  a.username = config.username;
  a.password = config.password;
  a.smtp_host = config.smtp_host.value_or(std::string());
  a.smtp_username = config.username;
  a.smtp_password = config.password;
  a.imap_port = config.imap_port.value_or(kDefaultImapPort);
  a.smtp_port = config.smtp_port.value_or(kDefaultSmtpPort);
  a.move_support = std::make_shared<std::atomic<std::int8_t>>(static_cast<std::int8_t>(MoveSupport::unknown));
  a.trash_folder = std::make_shared<TrashFolderCell>();
  a.smtp_transport = std::make_shared<SmtpTransportSlot>();
  return a;
}

}  // namespace velto::mail
