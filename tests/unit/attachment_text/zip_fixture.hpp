// Assembles small ZIP archives in memory from (name, content) pairs with
// libzip, for the container extractor tests, the fuzz seeds and the benchmark.
#pragma once

#include <zip.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velto::testing {

struct ZipMember {
  std::string name;
  std::string content;
  bool deflate = true;
  const char* password = nullptr;  // traditional PKWARE encryption when set
};

inline std::string make_zip(const std::vector<ZipMember>& members) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* target = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (target == nullptr) throw std::runtime_error("zip source");
  zip_source_keep(target);  // the archive's close must not free it: we read it back
  zip_t* archive = zip_open_from_source(target, ZIP_TRUNCATE, &error);
  if (archive == nullptr) throw std::runtime_error("zip open for writing");
  for (const ZipMember& member : members) {
    // libzip copies nothing here; the members outlive zip_close below.
    zip_source_t* data = zip_source_buffer(archive, member.content.data(), member.content.size(), 0);
    const zip_int64_t index = zip_file_add(archive, member.name.c_str(), data, ZIP_FL_ENC_UTF_8);
    if (index < 0) throw std::runtime_error("zip add");
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), member.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE,
                             0);
    if (member.password != nullptr &&
        zip_file_set_encryption(archive, static_cast<zip_uint64_t>(index), ZIP_EM_TRAD_PKWARE, member.password) != 0) {
      throw std::runtime_error("zip encryption");
    }
  }
  if (zip_close(archive) != 0) throw std::runtime_error("zip close");
  zip_stat_t stat;
  zip_source_open(target);
  zip_source_stat(target, &stat);
  std::string bytes(stat.size, '\0');
  zip_source_read(target, bytes.data(), stat.size);
  zip_source_close(target);
  zip_source_free(target);
  zip_error_fini(&error);
  return bytes;
}

}  // namespace velto::testing
