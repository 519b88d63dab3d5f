// Builds tiny PDF files in memory for the extractor tests and the benchmark:
// text pages in a standard font, a page without a text layer, and a document
// encrypted with the standard RC4 security handler (revision 2).
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

namespace velto::testing {

// RC4, as the standard security handler uses it.
inline std::string rc4(std::string_view key, std::string_view data) {
  std::array<unsigned char, 256> s{};
  for (int i = 0; i < 256; ++i) s[i] = static_cast<unsigned char>(i);
  for (int i = 0, j = 0; i < 256; ++i) {
    j = (j + s[i] + static_cast<unsigned char>(key[i % key.size()])) & 0xFF;
    std::swap(s[i], s[j]);
  }
  std::string out(data);
  for (std::size_t k = 0, i = 0, j = 0; k < out.size(); ++k) {
    i = (i + 1) & 0xFF;
    j = (j + s[i]) & 0xFF;
    std::swap(s[i], s[j]);
    out[k] = static_cast<char>(static_cast<unsigned char>(out[k]) ^ s[(s[i] + s[j]) & 0xFF]);
  }
  return out;
}

inline std::string md5(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), len);
}

inline std::string hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// PDF text-string escaping for the literal strings of the content streams.
inline std::string pdf_literal(std::string_view text) {
  std::string out = "(";
  for (char c : text) {
    if (c == '(' || c == ')' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back(')');
  return out;
}

struct PdfOptions {
  // When set, the document is encrypted with this user password (owner "owner").
  std::optional<std::string> user_password;
};

// One page per entry; each entry is a page's content stream. Objects: 1 catalog,
// 2 page tree, 3 font, then per page a page object and its content stream.
inline std::string make_pdf(const std::vector<std::string>& page_contents, const PdfOptions& options = {}) {
  // The padding string holds NUL bytes, so its length is given explicitly.
  static constexpr std::string_view kPad(
      "\x28\xBF\x4E\x5E\x4E\x75\x8A\x41\x64\x00\x4E\x56\xFF\xFA\x01\x08"
      "\x2E\x2E\x00\xB6\xD0\x68\x3E\x80\x2F\x0C\xA9\xFE\x64\x53\x69\x7A",
      32);
  const std::string file_id = "0123456789abcdef";
  std::string key;  // RC4 file key (40-bit) when encrypting
  std::string owner_entry, user_entry;
  constexpr std::int32_t permissions = -44;
  if (options.user_password) {
    auto padded = [&](std::string_view pw) {
      std::string p(pw.substr(0, 32));
      p.append(kPad.substr(0, 32 - p.size()));
      return p;
    };
    const std::string owner_key = md5(padded("owner")).substr(0, 5);
    owner_entry = rc4(owner_key, padded(*options.user_password));
    std::string seed = padded(*options.user_password) + owner_entry;
    const auto p = static_cast<std::uint32_t>(permissions);
    for (int i = 0; i < 4; ++i) seed.push_back(static_cast<char>((p >> (8 * i)) & 0xFF));
    seed += file_id;
    key = md5(seed).substr(0, 5);
    user_entry = rc4(key, kPad);
  }
  auto encrypt_stream = [&](int object, std::string_view data) -> std::string {
    if (key.empty()) return std::string(data);
    std::string object_key = key;
    object_key.push_back(static_cast<char>(object & 0xFF));
    object_key.push_back(static_cast<char>((object >> 8) & 0xFF));
    object_key.push_back(static_cast<char>((object >> 16) & 0xFF));
    object_key.append(2, '\0');
    return rc4(md5(object_key).substr(0, 10), data);
  };

  std::vector<std::string> objects;
  const int pages = static_cast<int>(page_contents.size());
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (int i = 0; i < pages; ++i) kids += fmt::format("{} 0 R ", 4 + 2 * i);
  objects.push_back(fmt::format("<< /Type /Pages /Kids [ {}] /Count {} >>", kids, pages));
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  for (int i = 0; i < pages; ++i) {
    const int page_object = 4 + 2 * i;
    objects.push_back(fmt::format(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
        "/Contents {} 0 R >>",
        page_object + 1));
    const std::string data = encrypt_stream(page_object + 1, page_contents[i]);
    objects.push_back(fmt::format("<< /Length {} >>\nstream\n", data.size()) + data + "\nendstream");
  }
  int encrypt_object = 0;
  if (!key.empty()) {
    objects.push_back(fmt::format("<< /Filter /Standard /V 1 /R 2 /O <{}> /U <{}> /P {} >>", hex(owner_entry),
                                  hex(user_entry), permissions));
    encrypt_object = static_cast<int>(objects.size());
  }

  std::string pdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += fmt::format("{} 0 obj\n", i + 1) + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  pdf += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  for (std::size_t offset : offsets) pdf += fmt::format("{:010} 00000 n \n", offset);
  pdf += fmt::format("trailer\n<< /Size {} /Root 1 0 R /ID [<{}> <{}>]", objects.size() + 1, hex(file_id),
                     hex(file_id));
  if (encrypt_object != 0) pdf += fmt::format(" /Encrypt {} 0 R", encrypt_object);
  pdf += fmt::format(" >>\nstartxref\n{}\n%%EOF\n", xref);
  return pdf;
}

// A content stream that shows each line of `lines` in Helvetica, top to bottom.
inline std::string text_page(const std::vector<std::string>& lines) {
  std::string content = "BT /F1 12 Tf 14 TL 72 740 Td\n";
  for (const std::string& line : lines) content += pdf_literal(line) + " Tj T*\n";
  content += "ET";
  return content;
}

// A page that only paints shapes: no text layer at all.
inline std::string shapes_page() { return "0.2 0.4 0.8 rg 72 72 200 300 re f 0 0 0 RG 2 w 72 72 m 300 500 l S"; }

}  // namespace velto::testing
