// Fuzzes the parser of the cloud's schedule items ("time", "loops", "date", "dps", "id").
#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cloud/dp/timer_task_internal.h"
#include "cloud/port/sdk_port.h"

// Parses the text as JSON and runs the item parser over either a list of schedule items or a
// single one.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text((const char*)data, size);
  cJSON* root = cJSON_Parse(text.c_str());
  if (!root) return 0;
  cJSON* timers = cJSON_GetObjectItem(root, "timers");
  // Without a "timers" array the root itself is the one item, and the nullptr step ends the loop
  // after it.
  for (cJSON* it = cJSON_IsArray(timers) ? timers->child : root; it;
       it = cJSON_IsArray(timers) ? it->next : nullptr) {
    TIMER_TASK_S t{};
    if (timer_task_from_cloud_item(it, &t) == 0) {
      free(t.dps);
      free(t.id);
    }
  }
  cJSON_Delete(root);
  return 0;
}
