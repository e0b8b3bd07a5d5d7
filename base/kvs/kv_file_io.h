// File steps of the key-value store: positioned reads and writes, flush to disk, copies.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
// Opens for reading and writing; create makes (or truncates) the file with mode 0600.
FILE* kv_fopen(const char* path, bool create);
// Writes all len bytes at off and flushes the stream; 0, or -1 on a short write.
int kv_write_at(FILE* fp, uint64_t off, const void* data, size_t len);
// Writes len copies of byte at off (flushed); 0 or -1.
int kv_fill_at(FILE* fp, uint64_t off, uint8_t byte, size_t len);
// Reads up to len bytes at off; the count read, or -1.
long kv_read_at(FILE* fp, uint64_t off, void* data, size_t len);
// Flushes the stream and the file to disk; 0 or -1.
int kv_sync(FILE* fp);
// Size of the file behind the stream, or -1.
long kv_file_size(FILE* fp);
// Copies src over dst from offset 0 in 1024-byte pieces (dst is not shortened); 0 or -1.
int kv_copy_stream(FILE* src, FILE* dst);
// Replaces path by a file holding data, through a synced temporary and a rename, so that a
// power cut leaves either the old or the new file; mode 0600. 0 or -1.
int kv_replace_file(const char* path, const void* data, size_t len);
// Replaces path by a synced copy of src the same way. 0 or -1.
int kv_replace_with_copy(const char* path, FILE* src);
#endif
