// The SDK side's levelled log call and its named output sinks.
#include "base/log/log.h"

#include <stdarg.h>
#include <string.h>

#include <atomic>

#include "base/mem/mem_pool.h"
#include "base/mem/str_util.h"
#include "base/os/list.h"
#include "base/os/mutex.h"
#include "base/time/service_time.h"

namespace {

// Formats levelled log lines into one shared buffer and hands each finished line to every
// registered sink. A single manager record holds the default threshold, the module thresholds, the
// sinks and the buffer; log_mng_init publishes it through an atomic pointer, and until then the
// calls that need it return -2 or do nothing. A print call takes the log mutex, picks the
// threshold, builds the line and runs the sinks before unlocking, so lines from different threads
// never mix in the buffer. log_mng_release withdraws the pointer first and then frees the sinks,
// the modules and the record.
constexpr const char* kLevelNames[] = {"Err", "Warn", "Notice", "Info", "Debug", "Trace"};
// Also the last valid index into kLevelNames, so a new level needs a name at the same position.
constexpr uint32_t kMaxLevel = LOG_LEVEL_TRACE;
// Room the line end needs: '\r', '\n' and the NUL.
constexpr int32_t kLineEnd = 3;

// A module's own threshold, used instead of the manager's. The name is a private copy, freed with
// the entry.
struct LOG_MODULE_S {
  LIST_NODE_S node;
  int32_t level;
  char* name;
};

struct LOG_OUTPUT_S {
  LIST_NODE_S node;
  char* name;
  LOG_OUTPUT_CB output;
  LOG_USR_OUTPUT_CB usr_output;  // only the "usr_output" sink: called with the user file
};

// The mutex guards both lists, usr_file and buf. The two atomics are also read or written without
// it, by the level and time-flag calls and by the early filter in log_print.
struct LOG_MANAGE_S {
  std::atomic<int32_t> level;
  LIST_NODE_S modules;
  LIST_NODE_S outputs;
  MUTEX_HANDLE mutex;
  FILE* usr_file;
  int32_t buf_size;
  std::atomic<int32_t> ms_flag;
  char* buf;  // buf_size + 1 chars, right behind the record in the same allocation
};

// The one manager; absent until log_mng_init has succeeded. Registration, removal and the
// setters take the log mutex too, so no walk ever sees a sink that is being freed.
std::atomic<LOG_MANAGE_S*> g_mng{nullptr};

// The cast folds both range checks into one: -1 becomes 4294967295, which is above 5 and so is
// rejected.
bool bad_level(int32_t level) {
  return static_cast<uint32_t>(level) > kMaxLevel;
}

// Serves both entry types because each has a node and a name. The head is a bare list node, not an
// entry, so reaching it again ends the walk. Once the manager is published, callers hold the log
// mutex, and the result is valid only while they do.
template <typename T>
T* find_by_name(LIST_NODE_S* head, const char* name) {
  for (LIST_NODE_S* n = head->next; n != head; n = n->next) {
    T* e = LIST_ENTRY_OF(n, T, node);
    if (strcmp(e->name, name) == 0) return e;
  }
  return nullptr;
}

// Backslashes count only when the path has no '/': "src/log.cpp" gives "log.cpp", and "a/b\c.c"
// gives "b\c.c".
const char* base_name(const char* path) {
  if (!path) return "Null";
  if (const char* s = strrchr(path, '/')) return s + 1;
  if (const char* s = strrchr(path, '\\')) return s + 1;
  return path;
}

// Adds or replaces a sink; the caller holds the log mutex.
int32_t add_output_locked(LOG_MANAGE_S* m, const char* name, LOG_OUTPUT_CB out,
                          LOG_USR_OUTPUT_CB usr) {
  // Replacing sets both callbacks, so a sink never keeps one left over from its earlier
  // registration.
  if (LOG_OUTPUT_S* e = find_by_name<LOG_OUTPUT_S>(&m->outputs, name)) {
    e->output = out;
    e->usr_output = usr;
    return 0;
  }
  auto* e = static_cast<LOG_OUTPUT_S*>(Malloc(sizeof(LOG_OUTPUT_S)));
  if (!e) return -3;
  e->name = uni_strdup(name);
  if (!e->name) {
    Free(e);
    return -3;
  }
  e->output = out;
  e->usr_output = usr;
  // Linked only after both allocations have succeeded, so a failure leaves the list unchanged.
  list_add_head(&e->node, &m->outputs);
  return 0;
}

void send_to_sinks(LOG_MANAGE_S* m) {
  for (LIST_NODE_S* n = m->outputs.next; n != &m->outputs; n = n->next) {
    LOG_OUTPUT_S* e = LIST_ENTRY_OF(n, LOG_OUTPUT_S, node);
    // A "usr_output" sink registered through log_add_output has no usr_output callback and falls
    // through to the plain one.
    if (strcmp(e->name, LOG_USR_OUTPUT_NAME) == 0 && e->usr_output) {
      e->usr_output(m->buf, m->usr_file);
    } else if (e->output) {
      e->output(m->buf);
    }
  }
}

// Takes the first entry until each list is empty, so no pointer into a freed entry is ever
// followed. The manager must be either locked or not yet published.
void free_lists(LOG_MANAGE_S* m) {
  while (!list_is_empty(&m->modules)) {
    LOG_MODULE_S* e = LIST_ENTRY_OF(m->modules.next, LOG_MODULE_S, node);
    list_del(&e->node);
    Free(e->name);
    Free(e);
  }
  while (!list_is_empty(&m->outputs)) {
    LOG_OUTPUT_S* e = LIST_ENTRY_OF(m->outputs.next, LOG_OUTPUT_S, node);
    list_del(&e->node);
    Free(e->name);
    Free(e);
  }
}

// Runs fn(manager) under the log mutex; -2 without a manager.
template <typename Fn>
int32_t with_manager(Fn fn) {
  LOG_MANAGE_S* m = g_mng.load(std::memory_order_acquire);
  if (!m) return -2;
  LockMutex(m->mutex);
  int32_t ret = fn(m);
  UnlockMutex(m->mutex);
  return ret;
}

}  // namespace

// Calling it again while a manager exists changes only the level; the new buffer size and sink are
// ignored.
extern "C" int32_t log_mng_init(LOG_LEVEL_E level, int32_t buf_size, LOG_OUTPUT_CB def_output) {
  if (bad_level(level) || buf_size < kLineEnd + 1 || !def_output) return -2;
  if (LOG_MANAGE_S* m = g_mng.load(std::memory_order_acquire)) {
    m->level.store(level);
    return 0;
  }
  // One block holds the record, then the text: a buf_size of 256 adds 257 chars.
  void* mem = Malloc(sizeof(LOG_MANAGE_S) + static_cast<size_t>(buf_size) + 1);
  if (!mem) return -3;
  // Malloc returns raw memory, so placement new starts the record's lifetime; each path that frees
  // it runs the destructor first.
  auto* m = new (mem) LOG_MANAGE_S;
  m->buf = reinterpret_cast<char*>(m + 1);
  list_init(&m->modules);
  list_init(&m->outputs);
  m->usr_file = nullptr;
  m->buf_size = buf_size;
  m->ms_flag.store(0);
  m->level.store(level);
  int32_t ret = CreateMutexAndInit(&m->mutex);
  if (ret != 0) {
    m->~LOG_MANAGE_S();
    Free(mem);
    return ret;
  }
  // No lock is needed yet, since no other thread can see this record before the exchange below.
  ret = add_output_locked(m, LOG_DEF_OUTPUT_NAME, def_output, nullptr);
  if (ret != 0) {
    ReleaseMutex(m->mutex);
    m->~LOG_MANAGE_S();
    Free(mem);
    return ret;
  }
  LOG_MANAGE_S* expected = nullptr;
  // On failure the exchange stores the winner's pointer in expected, which is how the level
  // reaches that manager.
  if (!g_mng.compare_exchange_strong(expected, m)) {
    // Another thread made the manager first: keep that one and only set its level.
    free_lists(m);
    ReleaseMutex(m->mutex);
    m->~LOG_MANAGE_S();
    Free(mem);
    expected->level.store(level);
  }
  return 0;
}

extern "C" int32_t log_add_output(const char* name, LOG_OUTPUT_CB output) {
  if (!name || !output) return -2;
  return with_manager([&](LOG_MANAGE_S* m) { return add_output_locked(m, name, output, nullptr); });
}

extern "C" int32_t log_set_usr_output(LOG_USR_OUTPUT_CB output) {
  if (!output) return -2;
  return with_manager(
      [&](LOG_MANAGE_S* m) { return add_output_locked(m, LOG_USR_OUTPUT_NAME, nullptr, output); });
}

extern "C" void log_del_output(const char* name) {
  if (!name) return;
  with_manager([&](LOG_MANAGE_S* m) {
    if (LOG_OUTPUT_S* e = find_by_name<LOG_OUTPUT_S>(&m->outputs, name)) {
      list_del(&e->node);
      Free(e->name);
      Free(e);
    }
    return 0;
  });
}

extern "C" int32_t log_set_level(LOG_LEVEL_E level) {
  LOG_MANAGE_S* m = g_mng.load(std::memory_order_acquire);
  if (!m || bad_level(level)) return -2;
  m->level.store(level);
  return 0;
}

extern "C" int32_t log_get_level(int32_t* level) {
  LOG_MANAGE_S* m = g_mng.load(std::memory_order_acquire);
  if (!m || !level) return -2;
  *level = m->level.load();
  return 0;
}

// Also installs uni_usr_log_output, replacing a callback set earlier with log_set_usr_output; to
// combine a file with a custom callback, set the callback second. The stream stays the caller's:
// nothing here closes it.
extern "C" int32_t log_set_usr_file(FILE* file) {
  return with_manager([&](LOG_MANAGE_S* m) {
    m->usr_file = file;
    return add_output_locked(m, LOG_USR_OUTPUT_NAME, nullptr, uni_usr_log_output);
  });
}

extern "C" int32_t log_set_ms_time(int32_t flag) {
  LOG_MANAGE_S* m = g_mng.load(std::memory_order_acquire);
  if (!m) return -2;
  m->ms_flag.store(flag);
  return 0;
}

// For a name already registered, only its level changes.
extern "C" int32_t log_add_module(const char* name, LOG_LEVEL_E level) {
  if (!name || bad_level(level)) return -2;
  return with_manager([&](LOG_MANAGE_S* m) -> int32_t {
    if (LOG_MODULE_S* e = find_by_name<LOG_MODULE_S>(&m->modules, name)) {
      e->level = level;
      return 0;
    }
    auto* e = static_cast<LOG_MODULE_S*>(Malloc(sizeof(LOG_MODULE_S)));
    if (!e) return -3;
    e->name = uni_strdup(name);
    if (!e->name) {
      Free(e);
      return -3;
    }
    e->level = level;
    list_add_head(&e->node, &m->modules);
    return 0;
  });
}

extern "C" int32_t log_set_module_level(const char* name, LOG_LEVEL_E level) {
  if (!name) return -2;
  return with_manager([&](LOG_MANAGE_S* m) -> int32_t {
    LOG_MODULE_S* e = find_by_name<LOG_MODULE_S>(&m->modules, name);
    if (!e) return LOG_ERR_NO_MODULE;
    e->level = level;
    return 0;
  });
}

extern "C" int32_t log_get_module_level(const char* name, int32_t* level) {
  if (!name || !level) return -2;
  return with_manager([&](LOG_MANAGE_S* m) -> int32_t {
    LOG_MODULE_S* e = find_by_name<LOG_MODULE_S>(&m->modules, name);
    if (!e) return LOG_ERR_NO_MODULE;
    *level = e->level;
    return 0;
  });
}

// Later lines that name this module use the manager's threshold and the default module name.
extern "C" int32_t log_del_module(const char* name) {
  if (!name) return -2;
  return with_manager([&](LOG_MANAGE_S* m) -> int32_t {
    LOG_MODULE_S* e = find_by_name<LOG_MODULE_S>(&m->modules, name);
    if (!e) return LOG_ERR_NO_MODULE;
    list_del(&e->node);
    Free(e->name);
    Free(e);
    return 0;
  });
}

extern "C" int32_t log_print(const char* module, LOG_LEVEL_E level, const char* file, int32_t line,
                             const char* func, const char* fmt, ...) {
  (void)func;  // callers that want it put it in their format
  LOG_MANAGE_S* m = g_mng.load(std::memory_order_acquire);
  if (!m) return -2;
  if (bad_level(level)) return -2;
  if (!fmt) return LOG_ERR_FORMAT;
  // Lines of the default module that its threshold filters cost no clock reading.
  if (!module && level > m->level.load(std::memory_order_relaxed)) return LOG_ERR_FILTERED;

  // Read the clock before taking the log mutex: the time functions hold their own mutex,
  // and a time function that logs must never wait on a thread that waits on the time.
  const uint64_t now_ms = uni_get_posix_time_ms();
  UNI_TM_S tm{};
  uni_get_local_tm_of(static_cast<uint32_t>(now_ms / 1000), &tm);

  LockMutex(m->mutex);
  // Read again under the mutex, as the level may have changed since the early check. An
  // unregistered module name keeps this threshold and the default name.
  int32_t threshold = m->level.load();
  const char* mod_text = LOG_DEF_MODULE_NAME;
  if (module) {
    if (LOG_MODULE_S* e = find_by_name<LOG_MODULE_S>(&m->modules, module)) {
      threshold = e->level;
      mod_text = module;
    }
  }
  int32_t ret = 0;
  // Higher numbers are more detailed: with threshold 3, levels 0 to 3 pass and 4 and 5 are
  // dropped.
  if (level > threshold) {
    ret = LOG_ERR_FILTERED;
  } else {
    const int32_t size = m->buf_size;
    int hdr;
    if (m->ms_flag.load()) {
      hdr = snprintf(m->buf, static_cast<size_t>(size),
                     "[%02d-%02d %02d:%02d:%02d:%d %s %s][%s:%d] ", tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(now_ms % 1000), mod_text,
                     kLevelNames[level], base_name(file), line);
    } else {
      hdr =
          snprintf(m->buf, static_cast<size_t>(size), "[%02d-%02d %02d:%02d:%02d-- %s %s][%s:%d] ",
                   tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, mod_text,
                   kLevelNames[level], base_name(file), line);
    }
    // snprintf returns the length the full header would have had, so hdr can exceed the buffer and
    // must be cut before it serves as an offset.
    if (hdr <= 0) {
      ret = LOG_ERR_FORMAT;
    } else {
      // A header that fills the buffer is cut so that the line end still fits.
      if (hdr > size - kLineEnd) hdr = size - kLineEnd;
      va_list ap;
      va_start(ap, fmt);
      int msg = vsnprintf(m->buf + hdr, static_cast<size_t>(size - hdr), fmt, ap);
      va_end(ap);
      // An empty message counts as a format error too, so a header is never sent alone.
      if (msg <= 0) {
        ret = LOG_ERR_FORMAT;
      } else {
        int64_t total = static_cast<int64_t>(hdr) + msg;
        // With size 128, hdr 40 and msg 100, total is 140, at least 126, so it becomes 125: '\r'
        // goes to 125, '\n' to 126 and the NUL to 127. The sum is 64-bit so that a huge msg cannot
        // overflow it.
        if (total >= size - 2) total = size - kLineEnd;
        m->buf[total] = '\r';
        m->buf[total + 1] = '\n';
        m->buf[total + 2] = '\0';
        send_to_sinks(m);
      }
    }
  }
  UnlockMutex(m->mutex);
  return ret;
}

extern "C" int32_t log_print_raw(const char* fmt, ...) {
  LOG_MANAGE_S* m = g_mng.load(std::memory_order_acquire);
  if (!m) return -2;
  if (!fmt) return LOG_ERR_FORMAT;
  LockMutex(m->mutex);
  va_list ap;
  va_start(ap, fmt);
  // Text longer than buf_size - 1 characters is cut, and a line end beyond that point is lost with
  // it.
  int n = vsnprintf(m->buf, static_cast<size_t>(m->buf_size), fmt, ap);
  va_end(ap);
  int32_t ret = 0;
  if (n <= 0) {
    ret = LOG_ERR_FORMAT;
  } else {
    send_to_sinks(m);
  }
  UnlockMutex(m->mutex);
  return ret;
}

extern "C" void log_mng_release(void) {
  // Only for a process (or a test) in which no other thread logs any more.
  LOG_MANAGE_S* m = g_mng.exchange(nullptr);
  if (!m) return;
  LockMutex(m->mutex);
  free_lists(m);
  UnlockMutex(m->mutex);
  ReleaseMutex(m->mutex);
  m->~LOG_MANAGE_S();
  Free(m);
}

extern "C" void uni_log_output(const char* line) {
  // The line goes through "%s" so that percent signs in a message are not read as conversions.
  printf("%s", line);
  fflush(stdout);
}

extern "C" void uni_usr_log_output(const char* line, FILE* file) {
  if (file) fputs(line, file);
}
