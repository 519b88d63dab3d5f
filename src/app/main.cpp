// The program's entry: start-up runs here on the main thread.
#include "app/app_log.hpp"

int main() {
  velto::app::write_app_log("SYSTEM", "velto-all Desktop starting");
  return 0;
}
