// The card's file and directory calls in one table, so that tests can make them fail the way a
// card does (EIO, a full card, a card that fails its write test, a read-only card: tests run as
// root, which permission bits do not stop). Paths are device paths, mapped onto the board's root.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>
#include <string>
#include <vector>

namespace camera::ss {

struct FileOps {
  int (*stat)(const char* path, struct stat* st);
  int (*mkdir)(const char* path, mode_t mode);
  int (*remove)(const char* path);  // a file or an empty directory
  int (*rename)(const char* from, const char* to);
  DIR* (*opendir)(const char* path);
  struct dirent* (*readdir)(DIR* dir);
  int (*closedir)(DIR* dir);
  FILE* (*fopen)(const char* path, const char* mode);
  size_t (*fwrite)(const void* data, size_t size, size_t count, FILE* file);
  int (*fsync)(FILE* file);  // fflush, then the descriptor to the card
};

// The calls in use; the real ones unless a test installed others.
const FileOps& file_ops();
// Installs a table (kept by pointer); nullptr restores the real calls.
void set_file_ops(const FileOps* ops);
// The real calls, for a test's table to fall back to.
const FileOps& real_file_ops();

// printf into a path buffer; false when the text did not fit (the buffer then holds a cut text).
bool path_printf(char* out, size_t size, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// The path exists (stat through the table).
bool path_exists(const char* path);

struct DirEntry {
  std::string name;
  bool is_dir = false;
  bool is_reg = false;
};
// Lists a directory without "." and "..", typed by d_type or, where the file system leaves it
// unknown, by stat. false when the directory cannot be opened.
bool list_dir(const char* path, std::vector<DirEntry>* out);

}  // namespace camera::ss
