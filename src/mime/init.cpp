// GMime is set up once and never shut down: parsed objects may live in any
// thread until the process ends.
#include "mime/init.hpp"

#include <mutex>

#include <gmime/gmime.h>

namespace velto::mime {

void ensure_initialized() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

}  // namespace velto::mime
