// Uploads in pieces: one piece appended to an object (OSS append, or an S3 object per part), and
// a whole file sent piece by piece.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cloud/upload/cloud_storage.h"

// One piece: for "oss" appended at position to the object file_name + "1" (a POST the store
// checks against the object's length); for "s3" the object file_name + part number. Path kind 0
// media, 1 log, any other detect. 0; -2 bad input or another provider; -1 the store refused.
int cloud_append_post_data_to_file(CLOUD_STORAGE_CFG_S* cfg, const char* scheme, int path_kind,
                                   const char* file_name, const char* content_type,
                                   const uint8_t* data, uint32_t size, int32_t position,
                                   uint32_t part_no);
// The file at file_path in pieces of 100 KiB (files under 1 MiB) or 500 KiB, parts numbered from
// 1, over "https" (https 1) or "http" (0). parts gets the part numbers sent ("1,2,3"; "1" for
// "oss", whose pieces make one object; left alone for an empty file of another provider).
// 0; -1 bad input or a parts list that would not fit; -2 no such file; -3 unreadable; -5 a piece
// failed.
int post_file_to_oss(CLOUD_STORAGE_CFG_S* cfg, int https, int path_kind, const char* file_path,
                     const char* object_name, const char* content_type, char* parts,
                     size_t parts_size);
