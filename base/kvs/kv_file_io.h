// File steps of the key-value store, over a replaceable table of file operations (the
// system's by default; tests put a model of a disk that loses power behind it).
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// Every file call of the store. POSIX meaning and results (-1 with errno set on failure).
typedef struct {
  int (*open)(const char* path, int flags, mode_t mode);
  int (*close)(int fd);
  ssize_t (*pread)(int fd, void* buf, size_t len, off_t off);
  ssize_t (*pwrite)(int fd, const void* buf, size_t len, off_t off);
  int (*fsync)(int fd);
  int (*ftruncate)(int fd, off_t len);
  off_t (*size)(int fd);
  int (*rename)(const char* from, const char* to);
  int (*unlink)(const char* path);
  // Makes the folder's entries (created, renamed, removed names) durable.
  int (*sync_dir)(const char* dir);
  int (*access)(const char* path, int mode);
} KV_FILE_OPS_S;

// Installs a table for the store's next calls (NULL: the system's); returns the one it replaces.
const KV_FILE_OPS_S* kv_set_file_ops(const KV_FILE_OPS_S* ops);
// The system's calls with syncing left out: for fuzzing, where durability means nothing.
const KV_FILE_OPS_S* kv_file_ops_no_sync(void);

#ifdef __cplusplus
}

// The table in force.
const KV_FILE_OPS_S& kv_ops();
// Failed file calls so far (a missing file is not one): opening tells a disk that failed
// to answer from a file that is damaged, and gives up rather than fall back.
uint32_t kv_io_errors();

// Opens for reading and writing (create: made or emptied, mode 0600); fd or -1.
int kv_open(const char* path, bool create);
void kv_close(int fd);
// Writes all len bytes at off; 0, or -1 on a short or failed write.
int kv_write_at(int fd, uint64_t off, const void* data, size_t len);
// Writes len copies of byte at off; 0 or -1.
int kv_fill_at(int fd, uint64_t off, uint8_t byte, size_t len);
// Reads up to len bytes at off; the count read, or -1.
long kv_read_at(int fd, uint64_t off, void* data, size_t len);
// Flushes the file to disk; 0 or -1.
int kv_sync(int fd);
// Size of the file, or -1.
long kv_file_size(int fd);
bool kv_exists(const char* path, int mode);
// Copies the whole of src over dst from offset 0 (dst is not shortened); 0 or -1.
int kv_copy_file(int src, int dst);
// Replaces path by a file holding data, through a synced temporary, a rename and a synced
// folder, so that a power cut leaves either the old or the new file; mode 0600. 0 or -1.
int kv_replace_file(const char* path, const void* data, size_t len);
// Replaces path by a synced copy of the whole of src the same way. 0 or -1.
int kv_replace_with_copy(const char* path, int src);
// Renames and makes that durable; 0 or -1.
int kv_rename(const char* from, const char* to);
// Removes path and makes that durable; 0, or -1 (also when it was not there).
int kv_remove(const char* path);
#endif
