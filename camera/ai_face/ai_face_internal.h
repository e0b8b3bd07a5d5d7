// Between the face store and the reports.
#pragma once

#include <cstdint>

// Whether the store holds a feature file for a numeric face id.
bool ai_face_db_has(uint32_t face_id);
void ai_face_db_reset(void);
